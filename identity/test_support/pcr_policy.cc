/*
 * PolicyPCR digests and PCR 16 of a software TPM, for tests
 */

#include <cstdio>
#include <cstring>
#include <openssl/evp.h>

#include "pcr_policy.h"

using namespace Identity_test;


// Computes in software the digest a TPM reaches by PolicyPCR over PCR 16, so tests can hold it
// against what a component logs, and extends that PCR to make the policy change.
// expected_pcr16_policy() reads the PCR through ESAPI, rebuilds the policy hash from it and
// returns it through hex_unpadded(). Without padding the byte 0x0a becomes "a", so the text can be
// shorter than 64 characters and cannot be split back into bytes.
std::string Identity_test::hex_unpadded(TPM2B_DIGEST const &d)
{
	std::string text;
	char buf[4];
	for (unsigned i = 0; i < d.size; i++) {
		snprintf(buf, sizeof(buf), "%x", d.buffer[i]);
		text += buf;
	}
	return text;
}


std::string Identity_test::expected_pcr16_policy(ESYS_CONTEXT *ctx)
{
	TPML_PCR_SELECTION sel { };
	sel.count = 1;
	sel.pcrSelections[0].hash = TPM2_ALG_SHA256;
	sel.pcrSelections[0].sizeofSelect = 3;
	// The selection is a bit map with PCR 0 in the lowest bit of byte 0, so bit 0 of byte 2 is PCR
	// 2 * 8 + 0 = 16.
	sel.pcrSelections[0].pcrSelect[2] = 0x01;

	UINT32 counter = 0;
	TPML_PCR_SELECTION *out_sel = nullptr;
	TPML_DIGEST *values = nullptr;
	if (Esys_PCR_Read(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &sel,
	                  &counter, &out_sel, &values) != TSS2_RC_SUCCESS)
		return "(PCR 16 unreadable)";
	unsigned char pcr_digest[32];
	unsigned len = 0;
	EVP_Digest(values->digests[0].buffer, values->digests[0].size, pcr_digest, &len,
	           EVP_sha256(), nullptr);
	Esys_Free(out_sel);
	Esys_Free(values);

	/* H(zero digest || TPM_CC_PolicyPCR || TPML_PCR_SELECTION || H(PCR values)) */
	std::string data(32, '\0');
	// The length is passed explicitly, because the literal starts with a zero byte and would
	// otherwise end there.
	data += std::string("\x00\x00\x01\x7f", 4);
	// The selection from above in the TPM's big-endian wire form: count 1, algorithm 0x000b, 3
	// selection bytes, bit map. Both must change together, or the digest no longer belongs to the
	// PCR that was read.
	data += std::string("\x00\x00\x00\x01" "\x00\x0b" "\x03" "\x00\x00\x01", 10);
	data += std::string((char *)pcr_digest, 32);

	TPM2B_DIGEST policy { };
	EVP_Digest(data.data(), data.size(), policy.buffer, &len, EVP_sha256(), nullptr);
	policy.size = (UINT16)len;
	return hex_unpadded(policy);
}


bool Identity_test::extend_pcr16(ESYS_CONTEXT *context, unsigned char byte)
{
	TPML_DIGEST_VALUES values { };
	values.count = 1;
	values.digests[0].hashAlg = TPM2_ALG_SHA256;
	// An extend hashes the old PCR value together with these bytes, so repeating the same byte
	// still changes the PCR.
	memset(values.digests[0].digest.sha256, byte, 32);
	return Esys_PCR_Extend(context, ESYS_TR_PCR16, ESYS_TR_PASSWORD,
	                       ESYS_TR_NONE, ESYS_TR_NONE, &values) == TSS2_RC_SUCCESS;
}
