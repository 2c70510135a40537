/*
 * Policy session for the TPM-held CA key
 */

#include <cstdio>
#include <cstring>

#include <genode/log.h>
#include <tpm2-openssl-callback.h>

#include "session.h"
#include "tpm2_exception.h"

using namespace Tpm_identity;


/* context of the last created session and the session itself */
static ESYS_CONTEXT *_session_context = nullptr;
// ESYS_TR_NONE stands for no session: the flush functions then do nothing, and get_session_handle
// passes it on to the caller.
static ESYS_TR       _session         = ESYS_TR_NONE;


// Both are cleared together, so a handle is never left paired with a context that is gone.
static void _forget_session()
{
	_session_context = nullptr;
	_session         = ESYS_TR_NONE;
}


static TPMT_SYM_DEF aes_128_cfb()
{
	TPMT_SYM_DEF sym { };
	sym.algorithm   = TPM2_ALG_AES;
	sym.keyBits.aes = 128;
	sym.mode.aes    = TPM2_ALG_CFB;
	return sym;
}


TSS2_RC Tpm_identity::create_session(ESYS_CONTEXT *context, ESYS_TR *session_out)
{
	_session_context = context;

	TPM2B_DIGEST *random = nullptr;
	TSS2_RC rc = Esys_GetRandom(context, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
	                            20, &random);
	if (rc != TSS2_RC_SUCCESS)
		return rc;

	/* salt key for the session, its auth value never leaves this function */
	TPM2B_SENSITIVE_CREATE sensitive { };
	sensitive.sensitive.userAuth.size = random->size;
	memcpy(sensitive.sensitive.userAuth.buffer, random->buffer, random->size);
	Esys_Free(random);

	/*
	 * The TPM drops trailing zero bytes of an auth value, ESAPI keeps them
	 * for the bind secret of the session key: a random value ending in 0x00
	 * (one in 256) would make every HMAC of the session fail. Dropped here,
	 * both sides hold the same value.
	 */
	TPM2B_AUTH &auth = sensitive.sensitive.userAuth;
	while (auth.size > 0 && auth.buffer[auth.size - 1] == 0)
		auth.size--;

	TPM2B_PUBLIC public_template { };
	TPMT_PUBLIC &pub = public_template.publicArea;
	pub.type             = TPM2_ALG_ECC;
	pub.nameAlg          = TPM2_ALG_SHA256;
	pub.objectAttributes = 0x30472; /* fixedTPM fixedParent sensitiveDataOrigin userWithAuth noDA restricted decrypt */
	pub.parameters.eccDetail.symmetric.algorithm   = TPM2_ALG_AES;
	pub.parameters.eccDetail.symmetric.keyBits.aes = 128;
	pub.parameters.eccDetail.symmetric.mode.aes    = TPM2_ALG_CFB;
	pub.parameters.eccDetail.scheme.scheme         = TPM2_ALG_NULL;
	pub.parameters.eccDetail.curveID               = TPM2_ECC_NIST_P256;
	pub.parameters.eccDetail.kdf.scheme            = TPM2_ALG_NULL;

	TPM2B_DATA         outside_info { };
	TPML_PCR_SELECTION creation_pcr { };

	ESYS_TR primary = ESYS_TR_NONE;
	rc = Esys_CreatePrimary(context, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD,
	                        ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &public_template,
	                        &outside_info, &creation_pcr, &primary,
	                        nullptr, nullptr, nullptr, nullptr);
	if (rc != TSS2_RC_SUCCESS)
		return rc;

	/* salted and bound policy session with parameter encryption */
	TPMT_SYM_DEF const sym = aes_128_cfb();
	ESYS_TR session = ESYS_TR_NONE;
	rc = Esys_StartAuthSession(context, primary, primary, ESYS_TR_NONE,
	                           ESYS_TR_NONE, ESYS_TR_NONE, nullptr, TPM2_SE_POLICY,
	                           &sym, TPM2_ALG_SHA256, &session);

	/*
	 * The session keeps its salt and bind secret, the primary is no longer
	 * needed. Left loaded it would take one of the TPM's few object slots
	 * at every session until CreatePrimary fails.
	 */
	(void)Esys_FlushContext(context, primary);

	if (rc != TSS2_RC_SUCCESS)
		return rc;

	_session     = session;
	*session_out = session;
	return TSS2_RC_SUCCESS;
}


Genode::String<160> Tpm_identity::policy_text(TPM2B_DIGEST const &digest)
{
	/* like Genode::Hex without prefix and padding: 0x05 shows as "5" */
	char text[160] { };
	size_t used = 0;
	// At two digits a byte, the 64 bytes of a full digest buffer need 128 characters and fit in
	// the text with its final zero.
	for (unsigned i = 0; i < digest.size && i < sizeof(digest.buffer); i++)
		used += snprintf(text + used, sizeof(text) - used, "%x", digest.buffer[i]);
	return Genode::String<160>((char const *)text);
}


TSS2_RC Tpm_identity::set_policy(ESYS_CONTEXT *context, ESYS_TR)
{
	// Policy commands extend the digest that the session already holds. Without the restart, a
	// second run would add PolicyPCR on top of the first and end in a different digest.
	TSS2_RC rc = Esys_PolicyRestart(context, _session, ESYS_TR_NONE, ESYS_TR_NONE,
	                                ESYS_TR_NONE);
	if (rc != TSS2_RC_SUCCESS)
		return rc;

	/* PCR 16 of the SHA-256 bank at its current value */
	TPML_PCR_SELECTION pcrs { };
	pcrs.count = 1;
	pcrs.pcrSelections[0].hash         = TPM2_ALG_SHA256;
	pcrs.pcrSelections[0].sizeofSelect = 3;
	pcrs.pcrSelections[0].pcrSelect[0] = 0x00;
	pcrs.pcrSelections[0].pcrSelect[1] = 0x00;
	// PCR n is bit n % 8 of byte n / 8, so PCR 16 is bit 0 of byte 2.
	pcrs.pcrSelections[0].pcrSelect[2] = 0x01;

	// With no expected PCR digest given, the TPM puts the present PCR value into the policy.
	rc = Esys_PolicyPCR(context, _session, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
	                    nullptr, &pcrs);
	if (rc != TSS2_RC_SUCCESS)
		return rc;

	// The digest is read back only for the log line, yet a failure here still fails the callback.
	TPM2B_DIGEST *digest = nullptr;
	rc = Esys_PolicyGetDigest(context, _session, ESYS_TR_NONE, ESYS_TR_NONE,
	                          ESYS_TR_NONE, &digest);
	if (rc != TSS2_RC_SUCCESS)
		return rc;

	Genode::log("Policy: ", policy_text(*digest));
	Esys_Free(digest);
	return TSS2_RC_SUCCESS;
}


ESYS_TR Tpm_identity::get_session_handle()
{
	return _session;
}


// Runs the policy afresh before reading, so the digest does not depend on earlier calls. The
// caller receives a buffer allocated by ESYS and releases it with Esys_Free.
TSS2_RC Tpm_identity::get_session_auth(ESYS_CONTEXT *context, TPM2B_DIGEST **digest_out)
{
	TSS2_RC const rc = set_policy(context, ESYS_TR_NONE);
	if (rc != TSS2_RC_SUCCESS)
		return rc;

	return Esys_PolicyGetDigest(context, _session, ESYS_TR_NONE, ESYS_TR_NONE,
	                            ESYS_TR_NONE, digest_out);
}


void Tpm_identity::flush_session()
{
	if (_session == ESYS_TR_NONE)
		return;

	// On failure the session is not forgotten, so release_session can still try to flush it.
	if (Esys_FlushContext(_session_context, _session) != TSS2_RC_SUCCESS)
		throw Esys_FlushSession_Exception();

	_forget_session();
}


void Tpm_identity::release_session() noexcept
{
	if (_session == ESYS_TR_NONE)
		return;

	(void)Esys_FlushContext(_session_context, _session);
	_forget_session();
}


void Tpm_identity::register_session_callbacks()
{
	set_create_session_callback(create_session);
	set_set_policy_callback(set_policy);
	set_get_session_handle_callback(get_session_handle);
	set_get_session_auth_callback(get_session_auth);
}
