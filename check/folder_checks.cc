/*
 * The agent's CA folder and the folder that upload_log_files sends
 */

#include <cstdio>
#include <filesystem>
#include <regex>

#include <credential_paths.h>

#include "local_checks.h"

using namespace Gateway_check;
namespace fs = std::filesystem;

namespace {

	/* the folder whose regular files the agent uploads */
	char const *const log_path = "/etc/log";

	/* what 'openssl rehash' names a certificate: subject hash, '.', a number */
	std::regex const hashed_name { "[0-9a-f]{8}\\.[0-9]+" };

	// Lower-case hex, zero-padded to eight digits like the names in the folder: a hash of 0x1a2b3c
	// gives "001a2b3c". Without the padding the comparison with the first eight characters of a
	// file name would fail for small hashes.
	std::string subject_hash(X509 *cert)
	{
		char text[16];
		std::snprintf(text, sizeof(text), "%08lx", X509_subject_name_hash(cert));
		return text;
	}
}


// Reports one line and returns true only when at least one certificate sits under its own subject
// hash and no hashed name is wrong.
bool Gateway_check::check_ca_folder(Report &report, Gateway const &gateway)
{
	std::string const folder = gateway.host_path(Azure::ca_path);
	std::string const what = std::string("CA folder: ") + Azure::ca_path;
	std::string const rehash = "put the services' root certificates there and run 'openssl rehash "
	                           + folder + "'";

	std::error_code error;
	if (!fs::is_directory(folder, error)) {
		report.fail(what + " is missing (" + folder + ")", rehash);
		return false;
	}

	unsigned hashed = 0, certificates = 0;
	std::string stale;
	for (fs::directory_entry const &entry : fs::directory_iterator(folder, error)) {
		Certificate const cert = read_certificate(entry.path().string());
		if (!cert)
			continue;
		// Counted before the name is tested, so that the failure below can tell a folder never
		// rehashed from one without certificates.
		certificates++;
		std::string const name = entry.path().filename();
		if (!std::regex_match(name, hashed_name))
			continue;
		// For "1a2b3c4d.0" only "1a2b3c4d" is compared; the number after the dot merely separates
		// certificates with equal hashes.
		if (name.substr(0, 8) == subject_hash(cert.get()))
			hashed++;
		else
			stale = name;
	}

	// One misnamed certificate fails the folder even when others are right; with several, the last
	// one found is named.
	if (!stale.empty())
		report.fail(what + ": " + stale + " is not named by its certificate's subject hash", rehash);
	else if (hashed == 0)
		report.fail(what + (certificates ? " holds certificates, none under its hashed name"
		                                 : " holds no certificate"), rehash);
	else
		report.pass(what + ": " + std::to_string(hashed) + " hashed certificate"
		            + (hashed > 1 ? "s" : ""));
	return stale.empty() && hashed > 0;
}


void Gateway_check::check_log_folder(Report &report, Gateway const &gateway)
{
	std::string const folder = gateway.host_path(log_path);
	std::string const what = std::string("log folder: ") + log_path;

	std::error_code error;
	if (!fs::is_directory(folder, error)) {
		report.fail(what + " is missing (" + folder + "); upload_log_files would fail",
		            "create it (mkdir -p " + folder + ") and have the device's logs written there");
		return;
	}

	// Only the top level is counted, links to regular files included. An empty folder still
	// passes, with "0 files".
	unsigned files = 0;
	for (fs::directory_entry const &entry : fs::directory_iterator(folder, error))
		if (entry.is_regular_file(error))
			files++;
	report.pass(what + ": " + std::to_string(files) + " file" + (files == 1 ? "" : "s")
	            + " to upload");
}
