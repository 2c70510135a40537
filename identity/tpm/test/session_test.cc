/*
 * Policy-session callbacks and TPM start-up against a software TPM
 */

#include <cstring>
#include <gtest/gtest.h>
#include <tpm2-openssl-callback.h>

#include <session.h>
#include <tpm.h>
#include <tpm2_exception.h>

#include <pcr_policy.h>
#include <swtpm.h>
#include <test_env.h>

using namespace Identity_test;
using namespace Tpm_identity;

namespace {

	struct Session : testing::Test
	{
		Test_root       root { };
		Swtpm           tpm  { };
		// Declared after the TPM it talks to, so the connection is closed before the TPM process
		// is killed.
		Esys_connection esys { tpm };

		void SetUp() override
		{
			register_session_callbacks();

			/* a PCR 16 value of its own, so the policy is not the one of zeros */
			ASSERT_TRUE(extend_pcr16(esys.context(), 0x5a));
		}

		void TearDown() override
		{
			// Tests may end with a session of their own; it is dropped here before the count. A
			// failing flush throws and so fails the test.
			flush_session();
			EXPECT_EQ(esys.objects_and_sessions(), 0u) << "TPM objects or sessions left";
		}
	};
}


TEST_F(Session, create_session_starts_policy_session)
{
	EXPECT_EQ(tpm2_callback_get_session_handle(), (ESYS_TR)ESYS_TR_NONE);

	ESYS_TR session = ESYS_TR_NONE;
	ASSERT_EQ(tpm2_callback_create_session(esys.context(), &session), TSS2_RC_SUCCESS);
	ASSERT_NE(session, (ESYS_TR)ESYS_TR_NONE);
	EXPECT_EQ(tpm2_callback_get_session_handle(), session);

	TPM2_HANDLE handle = 0;
	ASSERT_EQ(Esys_TR_GetTpmHandle(esys.context(), session, &handle), TSS2_RC_SUCCESS);
	// The top byte of a TPM handle is its type, so 0x03000000 shifted by 24 bits gives 3, a policy
	// session.
	EXPECT_EQ(handle >> TPM2_HR_SHIFT, (TPM2_HANDLE)TPM2_HT_POLICY_SESSION);

	/* the salt key is gone, only the session stays */
	EXPECT_EQ(esys.handles(TPM2_TRANSIENT_FIRST), 0u);
	EXPECT_EQ(esys.handles(TPM2_LOADED_SESSION_FIRST), 1u);
}


TEST_F(Session, session_auth_is_the_pcr_policy_digest)
{
	ESYS_TR session = ESYS_TR_NONE;
	ASSERT_EQ(tpm2_callback_create_session(esys.context(), &session), TSS2_RC_SUCCESS);
	root.clear_log();

	TPM2B_DIGEST *digest = nullptr;
	ASSERT_EQ(tpm2_callback_get_session_auth(esys.context(), &digest), TSS2_RC_SUCCESS);
	ASSERT_TRUE(digest);
	std::string const text = hex_unpadded(*digest);
	Esys_Free(digest);

	EXPECT_EQ(text, expected_pcr16_policy(esys.context()));
	EXPECT_EQ(root.log_lines(), std::vector<std::string> { "Policy: " + text });

	/* set_policy restarts the policy, so a second run gives the same digest */
	root.clear_log();
	ASSERT_EQ(tpm2_callback_set_policy(esys.context(), ESYS_TR_NONE), TSS2_RC_SUCCESS);
	EXPECT_EQ(root.log_lines(), std::vector<std::string> { "Policy: " + text });
}


TEST_F(Session, flush_session_with_and_without_session)
{
	// No session exists yet, so this returns without sending the TPM a command.
	EXPECT_NO_THROW(flush_session());

	ESYS_TR session = ESYS_TR_NONE;
	ASSERT_EQ(tpm2_callback_create_session(esys.context(), &session), TSS2_RC_SUCCESS);
	ASSERT_EQ(esys.handles(TPM2_LOADED_SESSION_FIRST), 1u);

	flush_session();
	// Both sides are checked: the TPM has freed the slot, and the module has forgotten the handle.
	EXPECT_EQ(esys.handles(TPM2_LOADED_SESSION_FIRST), 0u);
	EXPECT_EQ(get_session_handle(), (ESYS_TR)ESYS_TR_NONE);
	EXPECT_NO_THROW(flush_session());

	/* without a session the policy commands fail and are passed on */
	EXPECT_NE(set_policy(esys.context(), ESYS_TR_NONE), TSS2_RC_SUCCESS);

	/* release forgets the session even when the TPM no longer knows it */
	ASSERT_EQ(tpm2_callback_create_session(esys.context(), &session), TSS2_RC_SUCCESS);
	// The session is flushed behind the module's back, which leaves it with a stale handle. Its
	// own flush must now fail, and release_session has to ignore that.
	ASSERT_EQ(Esys_FlushContext(esys.context(), session), TSS2_RC_SUCCESS);
	EXPECT_NO_THROW(release_session());
	EXPECT_EQ(get_session_handle(), (ESYS_TR)ESYS_TR_NONE);
	// With the handle forgotten there is nothing left to flush; with the stale one this call would
	// throw.
	EXPECT_NO_THROW(flush_session());
}


TEST(Policy_text, bytes_in_hex_without_padding)
{
	TPM2B_DIGEST digest { };
	unsigned char const bytes[] = { 0x05, 0xab, 0x00, 0x10, 0xff };
	digest.size = sizeof(bytes);
	memcpy(digest.buffer, bytes, sizeof(bytes));
	// The bytes become "5", "ab", "0", "10" and "ff", so a zero byte shows as a single digit.
	EXPECT_STREQ(policy_text(digest).string(), "5ab010ff");

	// The buffer still holds the five bytes; only the size decides what is printed.
	digest.size = 0;
	EXPECT_STREQ(policy_text(digest).string(), "");
}


/* init_tpm on a TPM that needs start-up and on one already started */
TEST(Init_tpm, starts_tpm_only_when_needed_and_registers_callbacks)
{
	for (auto startup : { Swtpm::Startup::NEEDED, Swtpm::Startup::DONE }) {
		Test_root root { };
		Swtpm tpm(startup);
		// init_tpm opens the device node below the component's root, so the link must exist before
		// the call.
		tpm.link_into(root.path());

		// Removes a registration left by an earlier test, so the check of create_session below
		// proves that init_tpm made it.
		set_create_session_callback(nullptr);

		Genode::Heap heap { root.env().ram(), root.env().rm() };
		EXPECT_NO_THROW(init_tpm(heap));
		EXPECT_EQ(heap.consumed(), 0u) << "TCTI buffer released";

		/*
		 * The TPM answers now. A fresh TPM has no saved state, so only a
		 * start-up with TPM2_SU_CLEAR could have succeeded.
		 */
		Esys_connection esys(tpm);
		TPMS_CAPABILITY_DATA *data = nullptr;
		EXPECT_EQ(Esys_GetCapability(esys.context(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
		                             TPM2_CAP_TPM_PROPERTIES, 0, 1, nullptr, &data),
		          TSS2_RC_SUCCESS);
		Esys_Free(data);

		// Each setter returns the callback it replaces. Reading them this way also clears all
		// four, so the next round starts with none registered.
		EXPECT_EQ(set_create_session_callback(nullptr), &create_session);
		EXPECT_EQ(set_set_policy_callback(nullptr), &set_policy);
		EXPECT_EQ(set_get_session_handle_callback(nullptr), &get_session_handle);
		EXPECT_EQ(set_get_session_auth_callback(nullptr), &get_session_auth);
	}
}


TEST(Init_tpm, missing_device_raises)
{
	Test_root root { };
	Genode::Heap heap { root.env().ram(), root.env().rm() };
	// Nothing is linked at the device path of this new root, so opening the TPM fails.
	EXPECT_THROW(init_tpm(heap), Tss2_Tcti_Device_Init_Exception);
	// The heap must be empty on the error path as well.
	EXPECT_EQ(heap.consumed(), 0u);
}
