/*
 * tpm_identity on the test back end, with a software TPM
 */

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>

#include <identity/exception.h>
#include <main.h>
#include <session.h>
#include <tpm2_exception.h>

#include <pcr_policy.h>
#include <swtpm.h>
#include <test_env.h>

using namespace Identity_test;

namespace {

	// The tests put the ROMs "config" and "identity" into a test root, build Tpm_identity::Main on
	// it and judge the run by exit value, log lines, reports and files. Once "identity" carries a
	// value, the constructor of Main does the whole job, so failures surface as exceptions from
	// construction. One fixture adds a software TPM with a CA, a second one derived from it also
	// holds an open session, and the test of a missing TPM uses neither.
	char const *CONFIG =
		"<config intermediate_ca_private_key=\"/ca/ca.key\""
		" intermediate_ca_certificate=\"/ca/ca.pem\""
		" private_key=\"/out/key.pem\" certificate=\"/out/cert.pem\""
		" identity=\"/out/identity\"/>";

	struct Tpm_identity_component : testing::Test
	{
		Test_root root { };
		Swtpm     tpm  { };
		Ca_key    ca_key { Ca_key::PCR16_POLICY };

		void SetUp() override
		{
			/* the component keeps a TCTI already set, and an earlier test in this process set one */
			unsetenv("TPM2OPENSSL_TCTI");
			tpm.link_into(root.path());
			ASSERT_TRUE(make_tpm_ca(tpm, root.host("/ca"), "ca", ca_key));
			root.env().rom("config", CONFIG);
		}

		void TearDown() override
		{
			// The body's Main is gone by now, while the fixture's members still exist. A fresh
			// connection therefore sees what the component left in the TPM.
			Esys_connection esys(tpm);
			EXPECT_EQ(esys.objects_and_sessions(), 0u) << "TPM objects or sessions left";
		}
	};

	/* while one exists, random bytes from the TPM end in 0x00, as one draw in 256 does */
	struct Zero_ended_randoms;
	Zero_ended_randoms *zero_ended_randoms = nullptr;

	struct Zero_ended_randoms
	{
		unsigned count = 0;

		Zero_ended_randoms()  { zero_ended_randoms = this; }
		~Zero_ended_randoms() { zero_ended_randoms = nullptr; }
	};
}


/* takes the place of ESAPI's in this program, which the component calls */
TSS2_RC Esys_GetRandom(ESYS_CONTEXT *context, ESYS_TR shandle1, ESYS_TR shandle2,
                       ESYS_TR shandle3, UINT16 bytes, TPM2B_DIGEST **random)
{
	using Fn = TSS2_RC (*)(ESYS_CONTEXT *, ESYS_TR, ESYS_TR, ESYS_TR, UINT16, TPM2B_DIGEST **);
	static Fn const esys_get_random = (Fn)dlsym(RTLD_NEXT, "Esys_GetRandom");

	TSS2_RC const rc = esys_get_random(context, shandle1, shandle2, shandle3, bytes, random);
	if (rc == TSS2_RC_SUCCESS && zero_ended_randoms && (*random)->size > 0) {
		(*random)->buffer[(*random)->size - 1] = 0;
		zero_ended_randoms->count++;
	}
	return rc;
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

	std::string policy;
	{
		Esys_connection esys(tpm);
		policy = expected_pcr16_policy(esys.context());
	}

	auto const lines = root.log_lines();
	ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
	EXPECT_EQ(lines[0], "Policy: " + policy);
	EXPECT_EQ(lines[1].rfind("Certificate valid from ", 0), 0u) << lines[1];
	EXPECT_NE(lines[1].find(" GMT to "), std::string::npos) << lines[1];
	EXPECT_EQ(lines[2], "Private key written to /out/key.pem");
	EXPECT_EQ(lines[3], "Certificate written to /out/cert.pem");
	EXPECT_EQ(lines[4], "Identity written to /out/identity");
	EXPECT_EQ(lines[5], "Reported certificate");
	EXPECT_EQ(lines[6], "Reported private_key");
	EXPECT_EQ(lines[7], "Reported identity");

	/* signed by the TPM-held key: verifies against the CA certificate alone */
	EXPECT_EQ(shell("openssl verify -partial_chain -CAfile " + root.host("/ca/ca.pem") + " "
	              + root.host("/out/cert.pem") + " >/dev/null"), 0);

	ASSERT_EQ(env.reports("identity").size(), 1u);
	EXPECT_EQ(env.last_report("identity"), std::string("dev-7", 6) + std::string(4096 - 6, '\0'));

	/* the provider was pointed at the component's own TPM device */
	char const *tcti = getenv("TPM2OPENSSL_TCTI");
	ASSERT_TRUE(tcti);
	EXPECT_EQ(std::string(tcti), "device:" + root.host("/dev/tpm0"));
}


TEST_F(Tpm_identity_component, signs_when_the_session_secret_ends_in_zero)
{
	auto &env = root.env();
	env.rom("identity", "<identity value=\"dev-14\"/>");

	Zero_ended_randoms const randoms { };
	ASSERT_NO_THROW(Tpm_identity::Main main(env)) << ::testing::PrintToString(root.log_lines());
	ASSERT_GT(randoms.count, 0u) << "the session secret came from elsewhere";
	ASSERT_EQ(env.exit_value(), std::optional<int>(0));
	EXPECT_EQ(shell("openssl verify -partial_chain -CAfile " + root.host("/ca/ca.pem") + " "
	              + root.host("/out/cert.pem") + " >/dev/null"), 0);
}


TEST_F(Tpm_identity_component, provider_keeps_a_tcti_already_set)
{
	auto &env = root.env();
	std::string const preset = "device:" + root.host("/dev/no-tpm");
	// Set after SetUp has cleared the variable and before Main reads it. init_tpm opens TPM_DEVICE
	// regardless of it, so the start-up check passes and the failure comes from the provider.
	setenv("TPM2OPENSSL_TCTI", preset.c_str(), 1);
	env.rom("identity", "<identity value=\"dev-9\"/>");

	EXPECT_THROW(Tpm_identity::Main main(env), Tpm_identity::Tpm2_provider_creation_exception);
	EXPECT_EQ(std::string(getenv("TPM2OPENSSL_TCTI")), preset);
	EXPECT_FALSE(std::filesystem::exists(root.host("/out/key.pem")));
	EXPECT_FALSE(env.exit_value());
}


TEST_F(Tpm_identity_component, pcr16_changed_before_the_start_issues_no_certificate)
{
	auto &env = root.env();
	{
		/* as a changed boot measurement does */
		Esys_connection esys(tpm);
		ASSERT_TRUE(extend_pcr16(esys.context(), 0x17));
	}
	env.rom("identity", "<identity value=\"dev-13\"/>");

	EXPECT_THROW(Tpm_identity::Main main(env), Tpm_identity::Policy_signature_exception);

	auto const lines = root.log_lines();
	ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
	EXPECT_EQ(lines[0].rfind("Policy: ", 0), 0u) << lines[0];
	EXPECT_EQ(lines[1].rfind("Error: Esys_Sign with the CA key under its PCR 16 policy failed: ", 0), 0u)
		<< lines[1];
	EXPECT_NE(lines[1].find("policy check failed"), std::string::npos) << lines[1];
	EXPECT_NE(lines[1].find("(PCR 16 gives policy '" + lines[0].substr(8) + "', the key requires '"),
	          std::string::npos) << lines[1];

	/* no key without its certificate */
	EXPECT_FALSE(std::filesystem::exists(root.host("/out/key.pem")));
	EXPECT_FALSE(std::filesystem::exists(root.host("/out/cert.pem")));
	EXPECT_FALSE(std::filesystem::exists(root.host("/out/identity")));
	EXPECT_FALSE(env.exit_value());
	EXPECT_TRUE(env.report_labels().empty());
}


/*
 * A session handed out through the callbacks, in the test's own ESAPI
 * context, while the provider signs with a plain CA key
 */
struct Tpm_identity_session : Tpm_identity_component
{
	Esys_connection esys { tpm };
	ESYS_TR         session = ESYS_TR_NONE;

	Tpm_identity_session() { ca_key = Ca_key::PLAIN; }

	void SetUp() override
	{
		Tpm_identity_component::SetUp();
		ASSERT_EQ(Tpm_identity::create_session(esys.context(), &session), TSS2_RC_SUCCESS);
		// Exactly one loaded session at the start gives the later checks for zero their meaning.
		ASSERT_EQ(esys.handles(TPM2_LOADED_SESSION_FIRST), 1u);
	}
};


TEST_F(Tpm_identity_session, is_flushed_after_the_files_are_written)
{
	auto &env = root.env();
	env.rom("identity", "<identity value=\"dev-10\"/>");

	Tpm_identity::Main main(env);
	EXPECT_EQ(env.exit_value(), std::optional<int>(0));
	// Main is still in scope, so the session was flushed by the work itself and not by Main's
	// destructor.
	EXPECT_EQ(esys.handles(TPM2_LOADED_SESSION_FIRST), 0u);
	EXPECT_EQ(Tpm_identity::get_session_handle(), (ESYS_TR)ESYS_TR_NONE);
}


TEST_F(Tpm_identity_session, is_released_with_the_provider_after_a_failure)
{
	auto &env = root.env();
	// Without the CA key the run breaks off midway. The constructor throws, ~Main never runs, and
	// the session must still be gone once the exception arrives here.
	std::filesystem::remove(root.host("/ca/ca.key"));
	env.rom("identity", "<identity value=\"dev-11\"/>");

	EXPECT_THROW(Tpm_identity::Main main(env), Identity::Bio_file_exception);
	EXPECT_EQ(esys.handles(TPM2_LOADED_SESSION_FIRST), 0u);
	EXPECT_EQ(Tpm_identity::get_session_handle(), (ESYS_TR)ESYS_TR_NONE);
}


TEST(Tpm_identity_tpm_failure, is_logged_and_passed_on)
{
	Test_root root { };
	auto &env = root.env();
	env.rom("config", CONFIG);
	env.rom("identity", "<identity value=\"dev-12\"/>");

	/* no TPM device in the component's root */
	EXPECT_THROW(Tpm_identity::Main main(env), Tpm_identity::Tss2_Tcti_Device_Init_Exception);
	// The whole log is compared, so the failure must be logged exactly once and nothing may
	// precede it.
	EXPECT_EQ(root.log_lines(), std::vector<std::string> { "Error: Tss2_Tcti_Device_Init failed" });
	EXPECT_FALSE(std::filesystem::exists(root.host("/out")));
	EXPECT_TRUE(env.report_labels().empty());
}


/* a run that fails before the new set is complete leaves the last run's set */
TEST_F(Tpm_identity_component, missing_ca_key_raises_and_keeps_the_files_of_the_last_run)
{
	auto &env = root.env();
	std::filesystem::create_directories(root.host("/out"));
	write_file(root.host("/out/key.pem"),  "key of the last run");
	write_file(root.host("/out/cert.pem"), "certificate of the last run");
	write_file(root.host("/out/identity"), std::string("dev-8", 6));
	std::filesystem::remove(root.host("/ca/ca.key"));
	env.rom("identity", "<identity value=\"dev-8\"/>");

	EXPECT_THROW(Tpm_identity::Main main(env), Identity::Bio_file_exception);
	EXPECT_EQ(root.log_lines().back(), "Error: BIO_new_file failed for /ca/ca.key");
	EXPECT_EQ(read_file(root.host("/out/key.pem")),  "key of the last run");
	EXPECT_EQ(read_file(root.host("/out/cert.pem")), "certificate of the last run");
	EXPECT_EQ(read_file(root.host("/out/identity")), std::string("dev-8", 6));
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.host("/out")),
	                        std::filesystem::directory_iterator()), 3) << "nothing left beside them";
	EXPECT_FALSE(env.exit_value());
	EXPECT_TRUE(env.report_labels().empty());
}
