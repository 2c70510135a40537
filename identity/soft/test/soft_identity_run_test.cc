/*
 * soft_identity as a program on the run back end
 */

#include <algorithm>
#include <functional>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <component_run.h>
#include <disk.h>
#include <x509_util.h>

using namespace Identity_test;

namespace {

	// Default configuration. The key sits one directory below the other two files, so a first
	// start has to create nested directories.
	char const *CONFIG =
		"<config private_key=\"/etc/azure/private/key.pem\""
		" certificate=\"/etc/azure/certificate.pem\""
		" identity=\"/etc/azure/identity\""
		" common_name=\"device-4711\"/>";

	// Compares a report with the file it publishes. The report is larger than the file, so the
	// file is padded with zeros before comparing: the 41-byte identity file is expected as a
	// 4096-byte report. The label is added to a failure, because one test calls this for several
	// files.
	void expect_file_report(Component_run const &run, std::string const &label,
	                        std::string const &file)
	{
		EXPECT_EQ(run.report_content(label), zero_padded(read_file(run.host(file)))) << label;
	}

	struct Soft_identity_run : testing::Test
	{
		// gtest builds a new fixture for each test, so tests share no Component_run, whereas the
		// starts within one test do.
		Component_run run { };

		// Set before the test body runs; a test that needs other paths sets the config again
		// before its first start.
		Soft_identity_run() { run.set_rom("config", CONFIG); }

		// Can be called repeatedly in a test: a later start works on the files the earlier one
		// left, after whatever the test did to them in between. The result is 0 only for a
		// successful run.
		int start() { return run.run(SOFT_IDENTITY_BINARY); }

		// Each call reads the file again and returns a copy, so a value saved before a second
		// start can be compared with the content after it.
		std::string cert_pem() const { return read_file(run.host("/etc/azure/certificate.pem")); }
		std::string key_pem()  const { return read_file(run.host("/etc/azure/private/key.pem")); }
		std::string identity() const { return read_file(run.host("/etc/azure/identity")); }
	};
}


TEST_F(Soft_identity_run, generates_key_certificate_and_identity)
{
	ASSERT_EQ(start(), 0) << run.log_text();

	auto const certs = certificates(cert_pem());
	// Fatal, because certs[0] is accessed next. The raw pointer taken from it is borrowed and
	// stays valid only while certs lives.
	ASSERT_EQ(certs.size(), 1u);
	X509 *cert = certs[0].get();

	/* identity: 40 hex digits of the SHA-1 of the DER, one zero byte */
	std::string const id = identity();
	// Checked fatally before indexing byte 40. The program writes thumbprint.length() bytes, and
	// that length counts the terminating zero: 20 bytes of SHA-1 make 40 digits, plus one.
	ASSERT_EQ(id.size(), 41u);
	EXPECT_EQ(id[40], '\0');
	std::string const fingerprint = id.substr(0, 40);
	// Computed here from the certificate itself, so the program's own thumbprint code is not
	// compared with itself.
	EXPECT_EQ(fingerprint, sha1_of_der(cert));

	/* key: secp521r1, named curve, owner-only, matching the certificate */
	auto const key = private_key(key_pem());
	ASSERT_TRUE(key);
	char group[64] { }, encoding[64] { };
	ASSERT_TRUE(EVP_PKEY_get_group_name(key.get(), group, sizeof(group), nullptr));
	EXPECT_STREQ(group, "secp521r1");
	// An EC key can also carry its curve as explicit parameters; it would then still work, but
	// fail this comparison.
	ASSERT_TRUE(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
	                                           encoding, sizeof(encoding), nullptr));
	EXPECT_STREQ(encoding, OSSL_PKEY_EC_ENCODING_GROUP);
	// Compares the public parts of both; 1 means they match.
	EXPECT_EQ(X509_check_private_key(cert, key.get()), 1);

	struct stat st { };
	ASSERT_EQ(stat(run.host("/etc/azure/private/key.pem").c_str(), &st), 0);
	// st_mode also holds the file type, so only the permission bits are compared.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	ASSERT_EQ(stat(run.host("/etc/azure/private").c_str(), &st), 0);
	// Only the owner's bits are checked; what group and others get is left open.
	EXPECT_EQ(st.st_mode & 0700, 0700u) << "owner must be able to use created directories";

	/* certificate: self-issued, one year exactly, no extensions, self-signed */
	EXPECT_EQ(name_text(X509_get_subject_name(cert)), "CN=device-4711");
	// Equal to the subject, since the certificate is signed with its own key pair and no other
	// issuer exists.
	EXPECT_EQ(name_text(X509_get_issuer_name(cert)),  "CN=device-4711");
	// 365 * 24 * 3600 = 31536000 seconds.
	EXPECT_EQ(validity_seconds(cert), 31536000);
	EXPECT_EQ(X509_get_ext_count(cert), 0);
	EXPECT_EQ(serial_bits(cert), 64);
	// Verifying with the certificate's own public key proves the self-signature. X509_verify can
	// also return a negative value on errors, so it is compared with 1 and not taken as a truth
	// value.
	EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
	EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);

	/* reports */
	EXPECT_EQ(run.report_content("report"),
	          "<certificate fingerprint=\"" + fingerprint + "\"/>\n");
	expect_file_report(run, "certificate", "/etc/azure/certificate.pem");
	expect_file_report(run, "private_key", "/etc/azure/private/key.pem");
	expect_file_report(run, "identity",    "/etc/azure/identity");
	EXPECT_EQ(run.report_content("identity").size(), 4096u);

	auto const lines = run.log_lines();
	std::vector<std::string> const expected {
		"Certificate thumbprint: " + fingerprint,
		"Private key written to /etc/azure/private/key.pem",
		"Certificate written to /etc/azure/certificate.pem",
		"Identity written to /etc/azure/identity",
		"Reported certificate",
		"Reported private_key",
		"Reported identity" };
	// Each line is looked up on its own, so neither the order nor further lines matter.
	for (auto const &line : expected)
		EXPECT_TRUE(contains(lines, line)) << line << "\nlog:\n" << run.log_text();
	// This message belongs to the branches that keep the key pair, so it must be absent when a new
	// one is made.
	EXPECT_FALSE(contains(lines, "Key pair already present"));
}


TEST_F(Soft_identity_run, second_run_keeps_all_three_files)
{
	ASSERT_EQ(start(), 0) << run.log_text();
	std::string const cert = cert_pem(), key = key_pem(), id = identity();
	// A rewrite with identical bytes would pass the content comparison, so the modification time
	// is recorded too.
	auto const cert_time = std::filesystem::last_write_time(run.host("/etc/azure/certificate.pem"));

	// With the old log and report gone, whatever is checked below must come from the second start.
	std::filesystem::remove(run.log);
	std::filesystem::remove(run.report + "/report");
	ASSERT_EQ(start(), 0) << run.log_text();

	EXPECT_EQ(cert_pem(), cert);
	EXPECT_EQ(key_pem(),  key);
	EXPECT_EQ(identity(), id);
	EXPECT_EQ(std::filesystem::last_write_time(run.host("/etc/azure/certificate.pem")), cert_time);

	auto const lines = run.log_lines();
	EXPECT_TRUE(contains(lines, "Key pair already present")) << run.log_text();
	for (auto const &line : lines)
		EXPECT_EQ(line.find("written to"), std::string::npos) << line;

	/* the existing certificate's thumbprint, not a new one */
	EXPECT_EQ(run.report_content("report"),
	          "<certificate fingerprint=\"" + id.substr(0, 40) + "\"/>\n");
	expect_file_report(run, "private_key", "/etc/azure/private/key.pem");
}


TEST_F(Soft_identity_run, missing_identity_file_regenerates_key_and_certificate)
{
	ASSERT_EQ(start(), 0) << run.log_text();
	std::string const cert = cert_pem(), key = key_pem();

	// A missing file is handled differently from a damaged one: present becomes false, the damage
	// check is skipped, and a whole new set is made although the key and the certificate still fit
	// each other.
	std::filesystem::remove(run.host("/etc/azure/identity"));
	ASSERT_EQ(start(), 0) << run.log_text();

	EXPECT_NE(cert_pem(), cert);
	EXPECT_NE(key_pem(),  key);
	auto const certs = certificates(cert_pem());
	ASSERT_EQ(certs.size(), 1u);
	EXPECT_EQ(identity().substr(0, 40), sha1_of_der(certs[0].get()));
}


TEST_F(Soft_identity_run, unwritable_key_path_fails_without_exit_request)
{
	/* a file where the key's directory should be */
	write_file(run.host("/etc/azure/private"), "not a directory");

	// The exit with 0 is requested at the end of the constructor, which is not reached when
	// _generate() throws.
	int const result = start();
	EXPECT_NE(result, 0);
	auto const lines = run.log_lines();
	EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [] (std::string const &l) {
		return l.find("BIO_new_file failed for /etc/azure/private/key.pem") != std::string::npos; }))
		<< run.log_text();
	// _file_reports is constructed only after _generate() has returned, so a failed run publishes
	// no file.
	EXPECT_FALSE(std::filesystem::exists(run.report + "/certificate"));
}


/* a fresh device: empty root, each file in a directory of its own */
TEST_F(Soft_identity_run, fresh_start_creates_the_directory_of_each_file)
{
	// The presence checks stop at the missing key, so the directories of the other two files have
	// to come from the later steps. With a shared directory this test could not tell the
	// difference.
	run.set_rom("config", "<config private_key=\"/k/private/key.pem\" certificate=\"/c/cert.pem\""
	                      " identity=\"/var/id/identity\" common_name=\"device-4712\"/>");
	ASSERT_TRUE(std::filesystem::is_empty(run.root));

	ASSERT_EQ(start(), 0) << run.log_text();

	auto const certs = certificates(read_file(run.host("/c/cert.pem")));
	ASSERT_EQ(certs.size(), 1u);
	std::string const id = read_file(run.host("/var/id/identity"));
	ASSERT_EQ(id.size(), 41u);
	EXPECT_EQ(id.substr(0, 40), sha1_of_der(certs[0].get()));
	auto const key = private_key(read_file(run.host("/k/private/key.pem")));
	ASSERT_TRUE(key);
	EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);

	expect_file_report(run, "certificate", "/c/cert.pem");
	expect_file_report(run, "private_key", "/k/private/key.pem");
	expect_file_report(run, "identity",    "/var/id/identity");
	EXPECT_EQ(run.report_content("report"),
	          "<certificate fingerprint=\"" + id.substr(0, 40) + "\"/>\n");
	for (auto const &line : run.log_lines())
		EXPECT_EQ(line.find("Error"), std::string::npos) << line;

	/* the next start finds a complete identity */
	std::filesystem::remove(run.log);
	ASSERT_EQ(start(), 0) << run.log_text();
	EXPECT_TRUE(contains(run.log_lines(), "Key pair already present")) << run.log_text();
	EXPECT_EQ(read_file(run.host("/var/id/identity")), id);
}


/* nothing takes its place before every file of the set is written */
TEST_F(Soft_identity_run, unwritable_certificate_path_writes_none_of_the_files)
{
	run.set_rom("config", "<config private_key=\"/k/key.pem\" certificate=\"/c/cert.pem\""
	                      " identity=\"/i/identity\" common_name=\"device-4712\"/>");
	write_file(run.host("/c"), "not a directory");

	// The key can be prepared, but the certificate cannot, because its parent is a regular file.
	EXPECT_NE(start(), 0);
	// The directory itself must exist, as is_empty throws for a missing path; only its content has
	// to be gone.
	EXPECT_TRUE(std::filesystem::is_empty(run.host("/k"))) << "no key, no half-written file";
	EXPECT_FALSE(std::filesystem::exists(run.host("/i/identity")));
	EXPECT_TRUE(contains(run.log_lines(), "Error: BIO_new_file failed for /c/cert.pem"))
		<< run.log_text();
	EXPECT_FALSE(std::filesystem::exists(run.report + "/certificate"));
}


TEST_F(Soft_identity_run, without_common_name_subject_and_issuer_are_empty)
{
	run.set_rom("config", "<config private_key=\"/etc/azure/private/key.pem\""
	                      " certificate=\"/etc/azure/certificate.pem\""
	                      " identity=\"/etc/azure/identity\"/>");
	ASSERT_EQ(start(), 0) << run.log_text();

	auto const certs = certificates(cert_pem());
	ASSERT_EQ(certs.size(), 1u);
	X509 *cert = certs[0].get();
	// With the attribute missing, the name has no entry at all, rather than a CN entry without
	// text.
	EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
	EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert)),  0);
	EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
	EXPECT_EQ(identity().substr(0, 40), sha1_of_der(cert));
}


namespace {

	std::string pem_of_new_key()
	{
		// The same curve the program uses, so the key parses well and is rejected only for not
		// fitting the certificate.
		EVP_PKEY *key = EVP_EC_gen("P-521");
		BIO *bio = BIO_new(BIO_s_mem());
		PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
		char *data = nullptr;
		std::string const pem(data, size_t(BIO_get_mem_data(bio, &data)));
		BIO_free(bio);
		EVP_PKEY_free(key);
		return pem;
	}
}


/* what a power cut on flash leaves: replaced as on a first start, exit 0 */
TEST_F(Soft_identity_run, damaged_identity_files_are_made_anew)
{
	std::string const key_file  = "/etc/azure/private/key.pem";
	std::string const cert_file = "/etc/azure/certificate.pem";
	std::string const id_file   = "/etc/azure/identity";

	struct Case
	{
		char const *what;
		std::string file;
		// Takes the good content of the file and returns what is written in its place.
		std::function<std::string (std::string const &)> damage;
		char const *reason;
	};

	// Half a PEM file lacks its END line, so it cannot be parsed.
	auto const half = [] (std::string const &s) { return s.substr(0, s.size() / 2); };

	Case const cases[] {
		{ "truncated key",         key_file,  half, "not a private key in PEM" },
		{ "empty key",             key_file,  [] (auto &) { return ""; }, "empty" },
		{ "key of another",        key_file,  [] (auto &) { return pem_of_new_key(); },
		                                      "not the key of the certificate /etc/azure/certificate.pem" },
		{ "truncated certificate", cert_file, half, "not a certificate in PEM" },
		{ "empty certificate",     cert_file, [] (auto &) { return ""; }, "empty" },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);

		// Makes the set in the first case; in later cases it finds the set that the previous case
		// had made anew and keeps it.
		ASSERT_EQ(start(), 0) << run.log_text();
		std::string const old_cert = cert_pem();
		write_file(run.host(c.file), c.damage(read_file(run.host(c.file))));

		std::filesystem::remove(run.log);
		ASSERT_EQ(start(), 0) << run.log_text();

		auto const lines = run.log_lines();
		EXPECT_TRUE(contains(lines, "Warning: identity file '" + c.file + "' damaged (" + c.reason
		                            + "): making a new identity, whose new thumbprint must be enrolled again"))
			<< run.log_text();
		EXPECT_FALSE(contains(lines, "Key pair already present"));
		EXPECT_TRUE(contains(lines, "Identity written to " + id_file)) << run.log_text();

		/* a consistent new set, reported */
		auto const certs = certificates(cert_pem());
		ASSERT_EQ(certs.size(), 1u);
		// The certificate changes even where only the key was damaged, since a new key needs a new
		// certificate.
		EXPECT_NE(cert_pem(), old_cert);
		auto const key = private_key(key_pem());
		ASSERT_TRUE(key);
		EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);
		// The zero byte is added as a counted string, because appending the literal "\0" would add
		// nothing.
		EXPECT_EQ(identity(), sha1_of_der(certs[0].get()) + std::string(1, '\0'));
		EXPECT_EQ(run.report_content("report"),
		          "<certificate fingerprint=\"" + sha1_of_der(certs[0].get()) + "\"/>\n");
		expect_file_report(run, "private_key", key_file);

		/* and kept at the next start */
		std::filesystem::remove(run.log);
		ASSERT_EQ(start(), 0) << run.log_text();
		EXPECT_TRUE(contains(run.log_lines(), "Key pair already present")) << run.log_text();
	}
}


/* the key and the certificate fit each other: their enrolment is kept */
TEST_F(Soft_identity_run, damaged_identity_file_is_made_anew_from_the_certificate)
{
	std::string const id_file = "/etc/azure/identity";

	struct Case { char const *what; std::function<std::string (std::string const &)> damage; char const *reason; };
	// The first literal is split because a hex escape takes every hex digit that follows, so the E
	// would become part of it. The line end case keeps all 40 digits and differs only in the last
	// byte, which shows that the terminating zero counts as well.
	Case const cases[] {
		{ "garbage",   [] (auto &)   { return "\x7f" "ELF garbage"; }, "not the thumbprint of the certificate" },
		{ "line end",  [] (auto &s)  { return s.substr(0, 40) + "\n"; }, "not the thumbprint of the certificate" },
		{ "truncated", [] (auto &s)  { return s.substr(0, 17); },        "not the thumbprint of the certificate" },
		{ "empty",     [] (auto &)   { return ""; },                     "empty" },
	};

	// One start serves all cases, since each of them has to restore this very set; the damage is
	// always derived from the good id.
	ASSERT_EQ(start(), 0) << run.log_text();
	std::string const cert = cert_pem(), key = key_pem(), id = identity();

	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(run.host(id_file), c.damage(id));
		std::filesystem::remove(run.log);

		ASSERT_EQ(start(), 0) << run.log_text();

		EXPECT_EQ(cert_pem(), cert);
		EXPECT_EQ(key_pem(),  key);
		EXPECT_EQ(identity(), id);

		auto const lines = run.log_lines();
		EXPECT_TRUE(contains(lines, "Warning: identity file '" + id_file + "' damaged (" + c.reason
		                            + "): writing it anew from the certificate, whose enrolment is kept"))
			<< run.log_text();
		EXPECT_TRUE(contains(lines, "Identity written to " + id_file)) << run.log_text();
		// Only the identity file is staged on this path; the key and the certificate are read but
		// not replaced.
		EXPECT_FALSE(contains(lines, "Certificate written to /etc/azure/certificate.pem"));
		EXPECT_EQ(run.report_content("report"), "<certificate fingerprint=\"" + id.substr(0, 40) + "\"/>\n");
		expect_file_report(run, "identity", id_file);
	}
}


namespace {

	// Matches part of a line, so that "written to" can be ruled out for whatever file it names.
	bool any_contains(std::vector<std::string> const &lines, std::string const &part)
	{
		return std::any_of(lines.begin(), lines.end(), [&] (std::string const &l) {
			return l.find(part) != std::string::npos; });
	}
}


/* a full disk fails the run, and what was there stays as it was */
TEST_F(Soft_identity_run, full_disk_during_a_rewrite_leaves_the_files_untouched)
{
	if (!Small_disk::available())
		GTEST_SKIP() << "no mount namespace for a small disk";

	// free_pages decides which write fails, as the key, the certificate and the identity are
	// written in this order. With 1 page the key fits and the certificate fails; with 2 only the
	// identity file is left without room.
	struct Case { char const *damaged; unsigned free_pages; char const *failing; };
	Case const cases[] {
		/* a new set: key, certificate and identity file of a page each */
		{ "/etc/azure/certificate.pem", 0, "/etc/azure/private/key.pem" },
		{ "/etc/azure/certificate.pem", 1, "/etc/azure/certificate.pem" },
		{ "/etc/azure/private/key.pem", 2, "/etc/azure/identity" },
		/* the identity file alone */
		{ "/etc/azure/identity",        0, "/etc/azure/identity" },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(std::string(c.damaged) + ", " + std::to_string(c.free_pages) + " pages free");

		Small_disk disk(run.host("/etc/azure"), 32);
		ASSERT_TRUE(disk.mounted());
		ASSERT_EQ(start(), 0) << run.log_text();

		std::string const content = read_file(run.host(c.damaged));
		// Cutting the file in half is what makes the next start attempt a rewrite; an intact set
		// would be kept without writing.
		write_file(run.host(c.damaged), content.substr(0, content.size() / 2));
		ASSERT_TRUE(disk.leave_free(c.free_pages));
		// Taken after the damage and the filling, so the damaged file is part of what must stay
		// unchanged.
		auto const before = tree_of(run.root);

		std::filesystem::remove(run.log);
		std::filesystem::remove_all(run.report);
		// The directory is made again but empty, so a certificate report found later could only
		// come from the failing start.
		std::filesystem::create_directories(run.report);
		EXPECT_NE(start(), 0) << run.log_text();

		auto const lines = run.log_lines();
		EXPECT_TRUE(contains(lines, std::string("Error: cannot write '") + c.failing
		                            + "': No space left on device")) << run.log_text();
		EXPECT_FALSE(any_contains(lines, "written to")) << run.log_text();
		EXPECT_EQ(tree_of(run.root), before) << "files changed or left behind";
		EXPECT_FALSE(std::filesystem::exists(run.report + "/certificate"));

		/* with room again the next start mends the set */
		std::filesystem::remove(run.host("/etc/azure/.filler"));
		ASSERT_EQ(start(), 0) << run.log_text();
		auto const certs = certificates(cert_pem());
		ASSERT_EQ(certs.size(), 1u);
		auto const key = private_key(key_pem());
		ASSERT_TRUE(key);
		EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);
		EXPECT_EQ(identity(), sha1_of_der(certs[0].get()) + std::string(1, '\0'));

		std::filesystem::remove(run.log);
	}
}


/* not damage: the files may be perfectly good, nothing replaces them */
TEST_F(Soft_identity_run, unreadable_files_are_kept_and_fail_the_run)
{
	std::string const key_file  = "/etc/azure/private/key.pem";
	std::string const cert_file = "/etc/azure/certificate.pem";
	std::string const id_file   = "/etc/azure/identity";

	// make receives the path on the host and spoils the file in place.
	struct Case { char const *what; std::string file; std::function<void (std::string const &)> make; char const *reason; };
	Case const cases[] {
		{ "key without permission", key_file,
		  [] (auto &host) { ::chmod(host.c_str(), 0); }, "Permission denied" },
		{ "directory for the certificate", cert_file,
		  [] (auto &host) { std::filesystem::remove(host); std::filesystem::create_directory(host); },
		  "Is a directory" },
		{ "identity a loop of links", id_file,
		  [] (auto &host) {
			// Two links that point at each other, so resolving either never ends.
			std::filesystem::remove(host);
			std::filesystem::create_symlink(host + ".b", host);
			std::filesystem::create_symlink(host, host + ".b"); },
		  "Too many levels of symbolic links" },
		{ "key a loop of links", key_file,
		  [] (auto &host) {
			// The shortest loop, a link that points at itself.
			std::filesystem::remove(host);
			std::filesystem::create_symlink(host, host); },
		  "Too many levels of symbolic links" },
	};

	// Mode 0 does not stop a privileged user from reading, so this has to come before the first
	// case.
	run.bind_to_file_permissions();

	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);
		// The program refuses to mend these files, so each case needs an empty root to start from,
		// unlike the damage cases, where the set is whole again afterwards.
		std::filesystem::remove_all(run.root);
		std::filesystem::remove_all(run.report);
		std::filesystem::create_directories(run.root);
		std::filesystem::create_directories(run.report);
		std::filesystem::remove(run.log);
		ASSERT_EQ(start(), 0) << run.log_text();

		c.make(run.host(c.file));
		auto const before = tree_of(run.root);
		std::filesystem::remove(run.log);
		std::filesystem::remove_all(run.report);
		std::filesystem::create_directories(run.report);

		// The read check comes before the key's mode is narrowed and before anything is written,
		// and its exception ends the run.
		EXPECT_NE(start(), 0) << run.log_text();
		auto const lines = run.log_lines();
		EXPECT_TRUE(contains(lines, "Error: identity file '" + c.file + "' cannot be read ("
		                            + c.reason + "): keeping the identity files as they are"))
			<< run.log_text();
		EXPECT_FALSE(any_contains(lines, "written to")) << run.log_text();
		EXPECT_EQ(tree_of(run.root), before);
		EXPECT_FALSE(std::filesystem::exists(run.report + "/certificate"));
	}
}


TEST_F(Soft_identity_run, private_key_readable_by_others_is_made_owner_only)
{
	std::string const key_file = "/etc/azure/private/key.pem";
	ASSERT_EQ(start(), 0) << run.log_text();
	std::string const key = key_pem();

	// Others and group, group alone, others alone: the mask 077 leaves 044, 040 and 004, each
	// nonzero, while 0600 leaves 0.
	for (mode_t mode : { 0644, 0640, 0604 }) {
		// The mode is printed in decimal: 0644 shows as 420.
		SCOPED_TRACE(mode);
		::chmod(run.host(key_file).c_str(), mode);
		std::filesystem::remove(run.log);

		ASSERT_EQ(start(), 0) << run.log_text();

		struct stat st { };
		ASSERT_EQ(stat(run.host(key_file).c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0600u);
		// Only the mode is corrected; the key itself and its enrolment stay.
		EXPECT_EQ(key_pem(), key);
		auto const lines = run.log_lines();
		EXPECT_TRUE(contains(lines, "Warning: private key '" + key_file
		                            + "' was readable by others: made 0600")) << run.log_text();
		EXPECT_TRUE(contains(lines, "Key pair already present")) << run.log_text();
	}

	/* an owner-only key goes without a word */
	std::filesystem::remove(run.log);
	// The last pass of the loop has left the key at 0600.
	ASSERT_EQ(start(), 0) << run.log_text();
	EXPECT_FALSE(any_contains(run.log_lines(), "readable by others")) << run.log_text();
}
