/*
 * The registration ID, the identity files, the certificate's lifetime and
 * the clock
 */

#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tcti_device.h>

#include <bounded_file.h>
#include <credential_paths.h>
#include <registration_id.h>
#include <identity/damage.h>

#include "local_checks.h"

using namespace Gateway_check;

namespace {

	// Judges the device's identity files, the TPM, the certificate's dates and the clock, and
	// hands the verdicts to a Report with a hint on what to do. check_identity reads the
	// registration ID, then lets the generator's kind choose between generator_damage and
	// key_and_certificate_damage; both return a text that is empty when nothing is wrong. Only
	// after both steps succeed is the ID stored in the Gateway, where the later MQTT check finds
	// it. check_expiry and check_clock take a parsed certificate and the time from their caller
	// and compare plain seconds since 1970.
	enum { DAY = 24 * 3600, WARN_DAYS = 30 };

	/* a clock before this has never been set: no certificate of ours is older */
	time_t const CLOCK_PLAUSIBLE_FROM = 1704067200;   /* 2024-01-01 */

	// The text is 23 characters long, as in "2024-01-01 00:00:00 UTC", so it fits the buffer with
	// its closing zero.
	std::string utc(time_t t)
	{
		tm parts { };
		gmtime_r(&t, &parts);
		char text[32] { };
		std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
		return text;
	}

	// The broken-down fields are in UTC, so timegm turns them back; mktime would shift the result
	// by the host's time zone.
	time_t to_time(ASN1_TIME const *time)
	{
		tm parts { };
		ASN1_TIME_to_tm(time, &parts);
		return timegm(&parts);
	}

	// With a buffer of its own OpenSSL allocates nothing that would have to be freed; a subject
	// longer than 255 characters is cut off.
	std::string subject(X509 *cert)
	{
		char text[256] { };
		X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof(text));
		return text;
	}

	struct Pkey_deleter { void operator () (EVP_PKEY *k) { EVP_PKEY_free(k); } };
	struct Bio_deleter  { void operator () (BIO *b) { BIO_free(b); } };

	using Bio = std::unique_ptr<BIO, Bio_deleter>;

	// The BIO reads straight from the string and copies nothing, so 'content' must outlive it. The
	// callers here keep the file in a local variable and use the BIO as a temporary within one
	// expression.
	Bio memory_bio(std::string const &content) {
		return Bio(BIO_new_mem_buf(content.data(), int(content.size()))); }

	/* why a file of the agent cannot be read, "" when it can or is missing */
	std::string read_problem(Gateway const &gateway, std::string const &path)
	{
		// A missing file gives "" on purpose: the callers find out about it in their next step and
		// word it themselves.
		Init::Bounded_file const file { gateway.host_path(path) };
		return file.read() || file.missing() ? "" : path + ": " + file.problem;
	}

	/* without a generator: only the agent's key and certificate */
	std::string key_and_certificate_damage(Gateway const &gateway)
	{
		// Works from the key to the certificate and stops at the first fault, so that the final
		// comparison has two parsed objects. The result is empty when the two belong together.
		Init::Bounded_file const file { gateway.host_path(Azure::key_path) };
		if (!file.read())
			return std::string(Azure::key_path) + ": " + file.problem;
		std::unique_ptr<EVP_PKEY, Pkey_deleter> const key(
			PEM_read_bio_PrivateKey(memory_bio(file.content).get(), nullptr, nullptr, nullptr));
		if (!key)
			return std::string(Azure::key_path) + ": not a private key in PEM";

		std::string const unreadable = read_problem(gateway, Azure::cert_path);
		if (!unreadable.empty())
			return unreadable;
		// read_problem let a missing file through, so a null certificate here means either missing
		// or not parseable, and the message names both.
		Certificate const cert = device_certificate(gateway);
		if (!cert)
			return std::string(Azure::cert_path) + ": missing or not a certificate in PEM";
		// Compares the public part of the key with the one in the certificate: two intact files
		// from different issues fail here.
		if (X509_check_private_key(cert.get(), key.get()) != 1)
			return std::string(Azure::key_path) + ": not the key of the certificate " + Azure::cert_path;
		return "";
	}

	std::string generator_damage(Gateway const &gateway)
	{
		Generator const &g = gateway.generator;
		// The paths are compared before any file is opened. If they differ, a sound pair written
		// by the generator would say nothing about the files the agent reads.
		if (g.private_key != Azure::key_path || g.certificate != Azure::cert_path)
			return "the identity generator writes " + g.private_key + " and " + g.certificate
			     + ", the agent reads " + Azure::key_path + " and " + Azure::cert_path;

		/* a FIFO or a link to a device is no damage to mend, and not to be read further */
		for (std::string const &path : { g.private_key, g.certificate, g.identity }) {
			std::string const unreadable = read_problem(gateway, path);
			if (!unreadable.empty())
				return unreadable;
		}

		Identity::Identity_files const files {
			Identity::Path(gateway.host_path(g.private_key).c_str()),
			Identity::Path(gateway.host_path(g.certificate).c_str()),
			Identity::Path(gateway.host_path(g.identity).c_str()) };

		// What the identity file must hold depends on the generator: a thumbprint for SOFT, the
		// common name otherwise. Kind NONE does not get here, as check_identity sends it to
		// key_and_certificate_damage.
		Identity::Damage const damage = Identity::find_damage(files,
			g.kind == Generator::Kind::SOFT ? Identity::Identity_content::THUMBPRINT
			                                : Identity::Identity_content::COMMON_NAME);
		if (!damage.found())
			return "";

		/* name the files as the gateway knows them, not their place on this host */
		std::string text = std::string(damage.file.string()) + ": " + damage.reason.string();
		for (size_t at; (at = text.find(gateway.agent.root)) != std::string::npos; )
			text.erase(at, gateway.agent.root.size());
		return text;
	}

	// The advice follows the generator's kind, because the wrong one would not help: files of SOFT
	// must be removed first, TPM renews at a start, and without a generator the operator has to
	// supply the files. check_identity and check_expiry share it.
	std::string renew_hint(Gateway const &gateway)
	{
		switch (gateway.generator.kind) {
		case Generator::Kind::SOFT:
			return "remove " + std::string(Azure::key_path) + ", " + Azure::cert_path + " and "
			     + gateway.generator.identity + " under " + gateway.agent.root
			     + " and start the gateway: soft_identity makes a new identity (enrol its certificate)";
		case Generator::Kind::TPM:
			return "start the gateway again: tpm_identity issues a new key and certificate at every start";
		case Generator::Kind::NONE: break;
		}
		return "put the device's key and certificate at " + std::string(Azure::key_path) + " and "
		     + Azure::cert_path + " under " + gateway.agent.root;
	}
}


Certificate Gateway_check::read_certificate(std::string const &host_path)
{
	Init::Bounded_file const file { host_path };
	if (!file.read())
		return nullptr;
	// Only the first certificate is taken; a chain that follows it in the file is left unread.
	Certificate cert(PEM_read_bio_X509(memory_bio(file.content).get(), nullptr, nullptr, nullptr));
	// A failed parse leaves entries in OpenSSL's error queue, which a later call in this thread
	// could take for its own.
	ERR_clear_error();
	return cert;
}


bool Gateway_check::check_identity(Report &report, Gateway &gateway)
{
	char const *first_run = "run the identity generator first (start the gateway, or"
	                        " run/gateway.py identity CONFIG), then check again";

	// Both are filled by rom_content: the bytes of the ROM and the place to name in the message.
	std::string content, where;
	bool const present = rom_content(gateway, "identity", content, where);

	/* up to the first zero byte, used as it is */
	std::string const id = content.substr(0, content.find('\0'));
	// Bytes such as "dev-1" followed by zeros give "dev-1"; without a zero byte the whole content
	// counts. Nothing is trimmed, so a line end stays part of the ID that is validated.
	if (!present || !Azure::valid_registration_id(id.c_str())) {
		report.fail("identity: " + where + (present ? " holds no valid registration ID" : ""),
		            gateway.generator.kind == Generator::Kind::NONE
		            ? "write the registration ID (1 to 128 of a-z A-Z 0-9 - . _ :, no line end) there"
		            : first_run);
		return false;
	}

	std::string const damage = gateway.generator.kind == Generator::Kind::NONE
	                         ? key_and_certificate_damage(gateway) : generator_damage(gateway);
	if (!damage.empty()) {
		// With a generator, a missing file means that it has yet to run, so the hint is to run it.
		// Other damage needs the identity renewed, and without a generator renew_hint tells where
		// to put the files.
		bool const missing = damage.ends_with(": missing");
		report.fail("identity: " + damage, missing && gateway.generator.kind != Generator::Kind::NONE
		                                   ? first_run : renew_hint(gateway));
		return false;
	}

	// Set only now, so that a registration ID in the Gateway implies that the key and certificate
	// passed as well.
	gateway.registration_id = id;
	Certificate const cert = device_certificate(gateway);
	report.pass("identity: registration ID '" + id + "', key and certificate "
	            + subject(cert.get()) + " belong together");
	return true;
}


void Gateway_check::check_tpm_device(Report &report, Gateway const &gateway)
{
	std::string const device = gateway.host_path("/dev/tpm0");
	std::string const what = "TPM device: /dev/tpm0";

	size_t size = 0;
	// Called without a context, the function only reports the size it needs; the second call below
	// initialises the memory allocated from that.
	Tss2_Tcti_Device_Init(nullptr, &size, nullptr);
	std::unique_ptr<char[]> memory(new char[size]());
	auto *tcti = (TSS2_TCTI_CONTEXT *)memory.get();

	if (Tss2_Tcti_Device_Init(tcti, &size, device.c_str()) != TSS2_RC_SUCCESS) {
		report.fail(what + " cannot be opened (" + device + ")",
		            "give the gateway the TPM: /dev/tpm0 in the agent's root (a link to /dev/tpmrm0)");
		return;
	}

	// The TCTI context is the caller's: Esys_Finalize does not end it, so it is finalised
	// separately, and only after the ESYS context that uses it.
	ESYS_CONTEXT *esys = nullptr;
	TSS2_RC rc = Esys_Initialize(&esys, tcti, nullptr);
	if (rc == TSS2_RC_SUCCESS) {
		TPMS_CAPABILITY_DATA *data = nullptr;
		// Asks for a single property, which needs no session and changes nothing in the TPM. On
		// failure 'data' stays null, which Esys_Free accepts.
		rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
		                        TPM2_CAP_TPM_PROPERTIES, TPM2_PT_MANUFACTURER, 1, nullptr, &data);
		Esys_Free(data);
		Esys_Finalize(&esys);
	}
	Tss2_Tcti_Finalize(tcti);

	/* a TPM not started yet answers too: tpm_identity starts it */
	if (rc == TSS2_RC_SUCCESS || rc == TPM2_RC_INITIALIZE)
		report.pass(what + " answers");
	else
		report.fail(what + " does not answer (" + Tss2_RC_Decode(rc) + ")",
		            "check that the TPM is enabled and no other program holds the device");
}


void Gateway_check::check_expiry(Report &report, Gateway const &gateway, X509 *cert, time_t now)
{
	time_t const not_after = to_time(X509_get0_notAfter(cert));
	std::string const what = "certificate expiry: valid until " + utc(not_after);

	// The second of notAfter itself already counts as expired here.
	if (not_after <= now) {
		report.fail("certificate expiry: expired " + utc(not_after), renew_hint(gateway));
		return;
	}

	/* tpm_identity's certificates live a day and are renewed at every start */
	long const days = long((not_after - now) / DAY);
	// The division drops the started day: 29 days and 23 hours give 29 and a warning, exactly 30
	// days give 30 and pass, and less than a day shows as 0.
	if (days < WARN_DAYS && gateway.generator.kind != Generator::Kind::TPM)
		report.warn(what + ", " + std::to_string(days) + " days from now",
		            "renew the identity before then: " + renew_hint(gateway));
	else
		report.pass(what);
}


void Gateway_check::check_clock(Report &report, X509 *cert, time_t now)
{
	// Looks only at the lower bound; a time past notAfter is left to check_expiry. The fixed date
	// is tested first, so a clock at 1970 is reported as not set and not as earlier than the
	// certificate.
	time_t const not_before = to_time(X509_get0_notBefore(cert));
	std::string const what = "clock: " + utc(now);

	char const *hint = "set the clock: enable time synchronisation (timedatectl set-ntp true)"
	                   " or set it by hand (date -s); TLS fails with a wrong clock";
	if (now < CLOCK_PLAUSIBLE_FROM)
		report.fail(what + ", not set", hint);
	else if (now < not_before)
		report.fail(what + ", before the certificate's notBefore " + utc(not_before), hint);
	else
		report.pass(what);
}
