/*
 * Policy session for the TPM-held CA key
 *
 * The four callbacks are registered with tpm2-openssl-callback, which calls
 * them whenever the key needs an authorization session.
 */

#pragma once

#include <genode/string.h>
#include <tss2/tss2_esys.h>

namespace Tpm_identity {

	TSS2_RC create_session(ESYS_CONTEXT *context, ESYS_TR *session_out);
	TSS2_RC set_policy(ESYS_CONTEXT *context, ESYS_TR object);
	ESYS_TR get_session_handle();
	TSS2_RC get_session_auth(ESYS_CONTEXT *context, TPM2B_DIGEST **digest_out);

	/* flush the current session, if any; throws Esys_FlushSession_Exception */
	void flush_session();

	/*
	 * Flush a session left by a failed run and forget it, whatever the TPM
	 * answers. Called before the provider, which owns the session's ESYS
	 * context, goes away: later runs must neither use that context nor
	 * leave the TPM's few session slots taken.
	 */
	void release_session() noexcept;

	/* register the four callbacks with tpm2-openssl-callback */
	void register_session_callbacks();

	/* text of the "Policy: " log line, each byte in hex, unpadded */
	Genode::String<160> policy_text(TPM2B_DIGEST const &digest);
}
