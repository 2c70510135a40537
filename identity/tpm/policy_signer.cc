/*
 * Signature of the CA key under its PCR 16 policy
 */

#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <tss2/tss2_rc.h>
#include <tpm2-openssl-callback.h>

#include <genode/log.h>

#include "policy_signer.h"
#include "session.h"
#include "tpm2_exception.h"

using namespace Tpm_identity;


namespace {

	// Signs with a CA key that the TPM lets act only while PCR 16 matches the key's policy. sign()
	// hashes the data in software, opens a policy session, loads the key under its persistent
	// parent, has the TPM sign the digest and re-encodes the result as DER. Failures of TPM calls
	// are logged and end as Policy_signature_exception. The session stays open after sign() and is
	// released by the destructor at the latest.
	[[noreturn]] void fail(char const *what, TSS2_RC rc)
	{
		Genode::error(what, " failed: ", Tss2_RC_Decode(rc));
		throw Policy_signature_exception();
	}

	/*
	 * ESAPI computes salts, HMACs and digests with OpenSSL in the thread's
	 * default library context. Loading the CA key made that our own context,
	 * whose only provider would hand this work back to the TPM.
	 */
	struct Global_default_context
	{
		// The call returns the context in force until now, which is kept to be put back.
		OSSL_LIB_CTX *previous = OSSL_LIB_CTX_set0_default(OSSL_LIB_CTX_get0_global_default());

		// Runs on an exception too, so the code after sign() finds the earlier default context
		// again.
		~Global_default_context() { OSSL_LIB_CTX_set0_default(previous); }
	};

	/* an object loaded for one signature, flushed again when it goes */
	struct Loaded_key
	{
		ESYS_CONTEXT *context;
		ESYS_TR       handle = ESYS_TR_NONE;

		Loaded_key(ESYS_CONTEXT *context, Tpm_key const &key) : context(context)
		{
			ESYS_TR parent = ESYS_TR_NONE;
			// Makes an ESAPI object for the persistent handle by reading its public part from the
			// TPM. Closing it later frees only that object; the parent key stays in the TPM.
			TSS2_RC rc = Esys_TR_FromTPMPublic(context, key.parent, ESYS_TR_NONE,
			                                   ESYS_TR_NONE, ESYS_TR_NONE, &parent);
			if (rc != TSS2_RC_SUCCESS) {
				Genode::error("parent ", Genode::Hex(key.parent), " of the CA key is",
				              " no persistent key of this TPM: ", Tss2_RC_Decode(rc));
				throw Policy_signature_exception();
			}

			/* the parent's authorization is empty, as for the provider by default */
			rc = Esys_Load(context, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
			               &key.private_, &key.public_, &handle);
			(void)Esys_TR_Close(context, &parent);
			// When the constructor throws, the destructor does not run, so no flush is tried for a
			// key that was not loaded.
			if (rc != TSS2_RC_SUCCESS)
				fail("Esys_Load of the CA key", rc);
		}

		~Loaded_key() { (void)Esys_FlushContext(context, handle); }
	};

	// The TPM returns r and s as two separate big-endian numbers, while a certificate carries them
	// as one DER sequence.
	std::vector<unsigned char> ecdsa_der(TPMS_SIGNATURE_ECDSA const &signature)
	{
		ECDSA_SIG *sig = ECDSA_SIG_new();
		BIGNUM *r = BN_bin2bn(signature.signatureR.buffer, signature.signatureR.size, nullptr);
		BIGNUM *s = BN_bin2bn(signature.signatureS.buffer, signature.signatureS.size, nullptr);
		// On success the signature object owns r and s, and freeing it frees them. On failure they
		// are still ours; the free functions accept null for whatever was not allocated.
		if (!sig || !r || !s || !ECDSA_SIG_set0(sig, r, s)) {
			BN_free(r); BN_free(s); ECDSA_SIG_free(sig);
			throw Policy_signature_exception();
		}

		// The first call only measures. The second one writes and moves its pointer forward, hence
		// the separate variable.
		int const size = i2d_ECDSA_SIG(sig, nullptr);
		std::vector<unsigned char> der(size > 0 ? (size_t)size : 0);
		unsigned char *out = der.data();
		int const length = size > 0 ? i2d_ECDSA_SIG(sig, &out) : 0;
		ECDSA_SIG_free(sig);
		if (length <= 0)
			throw Policy_signature_exception();
		der.resize((size_t)length);
		return der;
	}
}


Policy_signer::Policy_signer(Genode::Allocator &alloc, Tpm_key const &key)
: _key(key), _tpm(alloc)
{
	// Checked before any session or key is loaded, because sign() reads the result as an ECDSA
	// signature without looking at its type.
	if (_key.public_.publicArea.type != TPM2_ALG_ECC) {
		Genode::error("CA key is no ECC key, only ECDSA signatures are made under its policy");
		throw Policy_signature_exception();
	}
}


Policy_signer::~Policy_signer() { release_session(); }


// Must agree with the hash and scheme in sign(), or the certificate would name an algorithm its
// signature does not use.
int Policy_signer::signature_nid() const { return NID_ecdsa_with_SHA256; }


std::vector<unsigned char> Policy_signer::sign(unsigned char const *tbs, std::size_t length)
{
	// Declared first, so it covers the hashing and all TPM calls and is undone last, after the
	// loaded key has been flushed.
	Global_default_context const global_default { };
	ESYS_CONTEXT *context = _tpm.context();

	TPM2B_DIGEST digest { };
	unsigned digest_length = 0;
	if (!EVP_Digest(tbs, length, digest.buffer, &digest_length, EVP_sha256(), nullptr))
		throw Policy_signature_exception();
	digest.size = (UINT16)digest_length;

	/* the session first: its salt key is flushed before the CA key takes a slot */
	ESYS_TR session = ESYS_TR_NONE;
	TSS2_RC rc = tpm2_callback_create_session(context, &session);
	if (rc != TSS2_RC_SUCCESS)
		fail("policy session for the CA key", rc);

	/* logs the "Policy:" line */
	TPM2B_DIGEST *policy = nullptr;
	rc = tpm2_callback_get_session_auth(context, &policy);
	if (rc != TSS2_RC_SUCCESS)
		fail("PCR 16 policy on the CA key's session", rc);
	// Turned into text now, because the digest is freed next and the message for a failed
	// signature still needs it.
	Genode::String<160> const policy_now = policy_text(*policy);
	Esys_Free(policy);

	/* kept open for the flush after the files are written */
	session = tpm2_callback_get_session_handle();
	// Without this attribute the TPM would end the session with the signature. The second argument
	// is the mask, so the other attributes keep their values.
	rc = Esys_TRSess_SetAttributes(context, session, TPMA_SESSION_CONTINUESESSION,
	                               TPMA_SESSION_CONTINUESESSION);
	if (rc != TSS2_RC_SUCCESS)
		fail("Esys_TRSess_SetAttributes of the CA key's session", rc);

	// Flushed when sign() is left, also by an exception, so the key does not keep a slot in the
	// TPM.
	Loaded_key const key(context, _key);

	TPMT_SIG_SCHEME scheme { };
	scheme.scheme                = TPM2_ALG_ECDSA;
	scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
	TPMT_TK_HASHCHECK validation { };
	// An empty ticket: the digest was made outside the TPM, so there is no proof that the TPM
	// hashed the data.
	validation.tag       = TPM2_ST_HASHCHECK;
	validation.hierarchy = TPM2_RH_NULL;

	TPMT_SIGNATURE *signature = nullptr;
	// The policy session stands where a password would, as the authorization to use the key.
	rc = Esys_Sign(context, key.handle, session, ESYS_TR_NONE, ESYS_TR_NONE,
	               &digest, &scheme, &validation, &signature);
	if (rc != TSS2_RC_SUCCESS) {
		// Both policies are shown side by side: different texts point to a PCR 16 value other than
		// the one the key was bound to.
		Genode::error("Esys_Sign with the CA key under its PCR 16 policy failed: ",
		              Tss2_RC_Decode(rc), " (PCR 16 gives policy '", policy_now,
		              "', the key requires '", policy_text(_key.public_.publicArea.authPolicy), "')");
		throw Policy_signature_exception();
	}

	// The signature was allocated by ESAPI and is ours to free, also when the encoding throws.
	try {
		std::vector<unsigned char> der = ecdsa_der(signature->signature.ecdsa);
		Esys_Free(signature);
		return der;
	} catch (...) { Esys_Free(signature); throw; }
}
