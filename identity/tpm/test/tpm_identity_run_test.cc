/*
 * tpm_identity as a program on the run back end, with a software TPM
 */

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <component_run.h>
#include <disk.h>
#include <pcr_policy.h>
#include <x509_util.h>

using namespace Identity_test;

namespace {

	// Runs the tpm_identity program against a software TPM and judges it by exit status, files,
	// reports and log. The fixture gives each test its own TPM and root directory, links the two,
	// makes a CA whose key the TPM holds and sets the config ROM. The test then sets the identity
	// ROM, starts the program and waits for it. Afterwards a new connection checks that no object
	// or session stayed in the TPM.
	char const *CONFIG =
		"<config intermediate_ca_private_key=\"/etc/ca/ca.key\""
		" intermediate_ca_certificate=\"/etc/ca/ca.pem\""
		" private_key=\"/etc/azure/private/key.pem\""
		" certificate=\"/etc/azure/certificate.pem\""
		" identity=\"/etc/azure/identity\"/>";

	bool any_starts_with(std::vector<std::string> const &lines, std::string const &prefix)
	{
		return std::any_of(lines.begin(), lines.end(), [&] (std::string const &l) {
			// Searching backwards from position 0 can match only at the start of the line, which
			// makes this a prefix test.
			return l.rfind(prefix, 0) == 0; });
	}

	struct Tpm_identity_run : testing::Test
	{
		Swtpm         tpm { Swtpm::Startup::DONE };
		Component_run run { };

		void SetUp() override
		{
			tpm.link_into(run.root);
			// A fatal failure in SetUp skips the test body, so no test runs without its CA.
			ASSERT_TRUE(make_tpm_ca(tpm, run.host("/etc/ca"), "test-intermediate-ca"));
			run.set_rom("config", CONFIG);
		}

		void TearDown() override
		{
			// Without a TPM process there is nothing to connect to, so the count of leftovers is
			// skipped.
			if (!tpm.running())
				return;
			Esys_connection esys(tpm);
			EXPECT_EQ(esys.objects_and_sessions(), 0u) << "TPM objects or sessions left";
		}

		std::string file(char const *path) const { return read_file(run.host(path)); }
		bool exists(char const *path) const { return std::filesystem::exists(run.host(path)); }
	};
}


TEST_F(Tpm_identity_run, waits_for_identity_value_then_issues_certificate)
{
	run.set_rom("identity", "<identity/>");
	run.start(TPM_IDENTITY_BINARY);

	/* no value: nothing is generated, the component keeps waiting */
	EXPECT_FALSE(run.wait_exit(1000));
	run.set_rom("identity", "<identity value=\"\"/>");
	EXPECT_FALSE(run.wait_exit(500));
	EXPECT_FALSE(exists("/etc/azure/private/key.pem"));
	EXPECT_FALSE(exists("/etc/azure/certificate.pem"));
	EXPECT_TRUE(std::filesystem::is_empty(run.report));

	run.set_rom("identity", "<identity value=\"device-42\"/>");
	auto const exit_value = run.wait_exit(20000);
	ASSERT_TRUE(exit_value) << run.log_text();
	EXPECT_EQ(*exit_value, 0) << run.log_text();

	/* device certificate, then the CA certificate unchanged */
	std::string const ca_pem   = file("/etc/ca/ca.pem");
	std::string const cert_pem = file("/etc/azure/certificate.pem");
	ASSERT_GT(cert_pem.size(), ca_pem.size());
	std::string const device_pem = cert_pem.substr(0, cert_pem.size() - ca_pem.size());
	EXPECT_EQ(cert_pem.substr(device_pem.size()), ca_pem);

	auto const certs = certificates(cert_pem);
	ASSERT_EQ(certs.size(), 2u);
	X509 *cert = certs[0].get();

	write_file(run.host("/device.pem"), device_pem);
	EXPECT_EQ(shell("openssl verify -partial_chain -CAfile " + run.host("/etc/ca/ca.pem") + " "
	              + run.host("/device.pem") + " >/dev/null"), 0);

	EXPECT_EQ(name_text(X509_get_subject_name(cert)), "CN=device-42");
	EXPECT_EQ(name_text(X509_get_issuer_name(cert)),  "CN=test-intermediate-ca");
	EXPECT_EQ(validity_seconds(cert), 86400 + 3600 + 300);
	EXPECT_EQ(serial_bits(cert), 64);

	EXPECT_EQ(sole_basic_constraints(cert), "critical, CA:FALSE");

	/* device key: P-256, owner only, belongs to the certificate */
	auto const key = private_key(file("/etc/azure/private/key.pem"));
	ASSERT_TRUE(key);
	char group[64] { };
	EVP_PKEY_get_group_name(key.get(), group, sizeof(group), nullptr);
	EXPECT_STREQ(group, "prime256v1");
	EXPECT_EQ(X509_check_private_key(cert, key.get()), 1);
	struct stat st { };
	ASSERT_EQ(stat(run.host("/etc/azure/private/key.pem").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	EXPECT_EQ(file("/etc/azure/identity"), std::string("device-42", 10));

	for (auto const &[label, path] : { std::pair { "certificate", "/etc/azure/certificate.pem" },
	                                   std::pair { "private_key", "/etc/azure/private/key.pem" },
	                                   std::pair { "identity",    "/etc/azure/identity" } })
		EXPECT_EQ(run.report_content(label), zero_padded(file(path))) << label;

	auto const lines = run.log_lines();
	{
		Esys_connection esys(tpm);
		EXPECT_TRUE(contains(lines, "Policy: " + expected_pcr16_policy(esys.context())))
			<< run.log_text();
	}
	for (auto const *line : { "Private key written to /etc/azure/private/key.pem",
	                          "Certificate written to /etc/azure/certificate.pem",
	                          "Identity written to /etc/azure/identity",
	                          "Reported certificate", "Reported private_key",
	                          "Reported identity" })
		EXPECT_TRUE(contains(lines, line)) << line << "\nlog:\n" << run.log_text();
	EXPECT_TRUE(any_starts_with(lines, "Certificate valid from ")) << run.log_text();
}


TEST_F(Tpm_identity_run, tpm_that_needs_startup_is_started)
{
	/* power cycle without start-up: the first command gets TPM2_RC_INITIALIZE */
	tpm.restart(Swtpm::Startup::NEEDED);
	{
		// The block closes this connection before the program opens the same device.
		Esys_connection esys(tpm);
		TPMS_CAPABILITY_DATA *data = nullptr;
		// Proves that the TPM really is waiting for start-up. Otherwise the run below could
		// succeed without the program having started it.
		ASSERT_EQ(Esys_GetCapability(esys.context(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
		                             TPM2_CAP_TPM_PROPERTIES, 0, 1, nullptr, &data),
		          (TSS2_RC)TPM2_RC_INITIALIZE);
	}

	run.set_rom("identity", "<identity value=\"device-43\"/>");
	ASSERT_EQ(run.run(TPM_IDENTITY_BINARY), 0) << run.log_text();
	// Two certificates, the device's and the CA's, show that the run went through to the
	// signature.
	EXPECT_EQ(certificates(file("/etc/azure/certificate.pem")).size(), 2u);
}


TEST_F(Tpm_identity_run, missing_ca_key_fails_before_any_file_is_written)
{
	std::filesystem::remove(run.host("/etc/ca/ca.key"));
	run.set_rom("identity", "<identity value=\"device-44\"/>");
	run.start(TPM_IDENTITY_BINARY);

	auto const exit_value = run.wait_exit(3000);
	EXPECT_NE(exit_value, std::optional<int>(0)) << run.log_text();

	EXPECT_FALSE(exists("/etc/azure/private/key.pem"));
	EXPECT_FALSE(exists("/etc/azure/certificate.pem"));
	EXPECT_FALSE(exists("/etc/azure/identity"));
	EXPECT_TRUE(contains(run.log_lines(), "Error: BIO_new_file failed for /etc/ca/ca.key"))
		<< run.log_text();
	EXPECT_FALSE(std::filesystem::exists(run.report + "/certificate"));
}


TEST_F(Tpm_identity_run, pcr16_changed_before_the_start_fails_naming_the_policy)
{
	{
		Esys_connection esys(tpm);
		ASSERT_TRUE(extend_pcr16(esys.context(), 0x17));
	}
	run.set_rom("identity", "<identity value=\"device-45\"/>");
	run.start(TPM_IDENTITY_BINARY);

	auto const exit_value = run.wait_exit(20000);
	ASSERT_TRUE(exit_value) << run.log_text();
	EXPECT_EQ(*exit_value, 1) << run.log_text();

	EXPECT_TRUE(any_starts_with(run.log_lines(),
		"Error: Esys_Sign with the CA key under its PCR 16 policy failed: ")) << run.log_text();
	EXPECT_FALSE(exists("/etc/azure/certificate.pem"));
	EXPECT_FALSE(exists("/etc/azure/identity"));
	EXPECT_FALSE(std::filesystem::exists(run.report + "/certificate"));
}


/* every start makes a new set, so what a power cut left behind cannot stop it */
TEST_F(Tpm_identity_run, damaged_files_of_an_earlier_run_are_replaced)
{
	struct Case { char const *what; char const *key, *cert, *identity; };

	Case const cases[] {
		{ "truncated",  "-----BEGIN PRIVATE KEY-----\nMIHuAgEAMBAGByqGSM49",
		                "-----BEGIN CERTIFICATE-----\nMIIB", "device" },
		{ "empty",      "", "", "" },
		{ "garbage",    "\x7f" "ELF", "\xff\xfe", "\x01\x02\x03" },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);
		std::filesystem::create_directories(run.host("/etc/azure/private"));
		write_file(run.host("/etc/azure/private/key.pem"), c.key);
		write_file(run.host("/etc/azure/certificate.pem"), c.cert);
		write_file(run.host("/etc/azure/identity"), c.identity);
		std::filesystem::remove(run.log);

		run.set_rom("identity", "<identity value=\"device-43\"/>");
		ASSERT_EQ(run.run(TPM_IDENTITY_BINARY), 0) << run.log_text();

		auto const certs = certificates(file("/etc/azure/certificate.pem"));
		ASSERT_EQ(certs.size(), 2u);
		auto const key = private_key(file("/etc/azure/private/key.pem"));
		ASSERT_TRUE(key);
		EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);
		EXPECT_EQ(file("/etc/azure/identity"), std::string("device-43", 10));
		EXPECT_TRUE(contains(run.log_lines(), "Reported identity")) << run.log_text();
	}
}


namespace {

	bool any_contains(std::vector<std::string> const &lines, std::string const &part)
	{
		return std::any_of(lines.begin(), lines.end(), [&] (std::string const &l) {
			return l.find(part) != std::string::npos; });
	}
}


/* the set of the last run stays in use until a whole new one is written */
TEST_F(Tpm_identity_run, full_disk_keeps_the_set_of_the_last_run)
{
	if (!Small_disk::available())
		GTEST_SKIP() << "no mount namespace for a small disk";

	/* key, certificate chain and identity file of a page each */
	struct Case { unsigned free_pages; char const *failing; };
	Case const cases[] {
		{ 0, "/etc/azure/private/key.pem" },
		{ 1, "/etc/azure/certificate.pem" },
		{ 2, "/etc/azure/identity" },
	};

	run.set_rom("identity", "<identity value=\"device-46\"/>");

	for (Case const &c : cases) {
		SCOPED_TRACE(std::to_string(c.free_pages) + " pages free");

		Small_disk disk(run.host("/etc/azure"), 32);
		ASSERT_TRUE(disk.mounted());
		ASSERT_EQ(run.run(TPM_IDENTITY_BINARY), 0) << run.log_text();
		ASSERT_TRUE(disk.leave_free(c.free_pages));
		auto const before = tree_of(run.root);

		std::filesystem::remove(run.log);
		std::filesystem::remove_all(run.report);
		std::filesystem::create_directories(run.report);
		EXPECT_EQ(run.run(TPM_IDENTITY_BINARY), 1) << run.log_text();

		auto const lines = run.log_lines();
		EXPECT_TRUE(contains(lines, std::string("Error: cannot write '") + c.failing
		                            + "': No space left on device")) << run.log_text();
		EXPECT_FALSE(any_contains(lines, "written to")) << run.log_text();
		EXPECT_EQ(tree_of(run.root), before) << "files changed or left behind";
		EXPECT_FALSE(std::filesystem::exists(run.report + "/certificate"));
		std::filesystem::remove(run.log);
	}
}


/* a rename that fails midway puts back the files renamed before it */
TEST_F(Tpm_identity_run, failed_rename_puts_the_old_key_back)
{
	run.set_rom("identity", "<identity value=\"device-47\"/>");
	ASSERT_EQ(run.run(TPM_IDENTITY_BINARY), 0) << run.log_text();

	/* the new certificate can be written beside it but not take its place */
	std::filesystem::remove(run.host("/etc/azure/certificate.pem"));
	std::filesystem::create_directory(run.host("/etc/azure/certificate.pem"));
	auto const before = tree_of(run.root);

	std::filesystem::remove(run.log);
	EXPECT_EQ(run.run(TPM_IDENTITY_BINARY), 1) << run.log_text();

	EXPECT_TRUE(contains(run.log_lines(),
	                     "Error: cannot write '/etc/azure/certificate.pem': Is a directory"))
		<< run.log_text();
	EXPECT_EQ(tree_of(run.root), before) << "the key of the last run must be back";
}
