/*
 * tpm_identity on the test back end, with a software TPM
 */

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include <identity/exception.h>
#include <main.h>

#include <swtpm.h>
#include <test_env.h>

using namespace Identity_test;

namespace {

	char const *CONFIG =
		"<config intermediate_ca_private_key=\"/ca/ca.key\""
		" intermediate_ca_certificate=\"/ca/ca.pem\""
		" private_key=\"/out/key.pem\" certificate=\"/out/cert.pem\""
		" identity=\"/out/identity\"/>";

	struct Tpm_identity_component : testing::Test
	{
		Test_root root { };
		Swtpm     tpm  { };

		void SetUp() override
		{
			/* the component keeps a TCTI already set, and an earlier test in this process set one */
			unsetenv("TPM2OPENSSL_TCTI");
			tpm.link_into(root.path());
			std::string const env = "TPM2OPENSSL_TCTI=" + tpm.tcti() + " ";
			std::string const ca  = root.host("/ca");
			std::filesystem::create_directories(ca);
			ASSERT_EQ(shell(env + "openssl genpkey -provider tpm2 -algorithm EC -pkeyopt"
			                " group:P-256 -out " + ca + "/ca.key 2>/dev/null"), 0);
			ASSERT_EQ(shell(env + "openssl req -new -x509 -provider tpm2 -provider default"
			                " -key " + ca + "/ca.key -subj /CN=ca -days 2 -out " + ca + "/ca.pem"), 0);
			root.env().rom("config", CONFIG);
		}

		void TearDown() override
		{
			Esys_connection esys(tpm);
			EXPECT_EQ(esys.objects_and_sessions(), 0u) << "TPM objects or sessions left";
		}
	};
}


TEST_F(Tpm_identity_component, waits_for_value_then_logs_and_exits)
{
	auto &env = root.env();
	env.rom("identity", "<identity/>");

	Tpm_identity::Main main(env);
	env.run();
	EXPECT_FALSE(env.exit_value());
	EXPECT_TRUE(env.report_labels().empty());
	EXPECT_FALSE(std::filesystem::exists(root.host("/out")));

	env.rom("identity", "<identity value=\"dev-7\"/>");
	env.run();
	ASSERT_EQ(env.exit_value(), std::optional<int>(0));

	auto const lines = root.log_lines();
	ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
	EXPECT_EQ(lines[0], "Private key written to /out/key.pem");
	EXPECT_EQ(lines[1].rfind("Certificate valid from ", 0), 0u) << lines[1];
	EXPECT_NE(lines[1].find(" GMT to "), std::string::npos) << lines[1];
	EXPECT_EQ(lines[2], "Certificate written to /out/cert.pem");
	EXPECT_EQ(lines[3], "Identity written to /out/identity");
	EXPECT_EQ(lines[4], "Reported certificate");
	EXPECT_EQ(lines[5], "Reported private_key");
	EXPECT_EQ(lines[6], "Reported identity");

	ASSERT_EQ(env.reports("identity").size(), 1u);
	EXPECT_EQ(env.last_report("identity"), std::string("dev-7", 6) + std::string(4096 - 6, '\0'));
}


TEST_F(Tpm_identity_component, missing_ca_key_raises_after_private_key_was_written)
{
	auto &env = root.env();
	std::filesystem::remove(root.host("/ca/ca.key"));
	env.rom("identity", "<identity value=\"dev-8\"/>");

	EXPECT_THROW(Tpm_identity::Main main(env), Identity::Bio_file_exception);
	EXPECT_TRUE(std::filesystem::exists(root.host("/out/key.pem")));
	EXPECT_FALSE(std::filesystem::exists(root.host("/out/cert.pem")));
	EXPECT_FALSE(env.exit_value());
	EXPECT_TRUE(env.report_labels().empty());
}
