/*
 * PolicyPCR digests and PCR 16 of a software TPM, for tests
 */

#pragma once

#include <string>
#include <tss2/tss2_esys.h>

namespace Identity_test {

	/* bytes in hex, each without padding (as the "Policy: " log line shows them) */
	std::string hex_unpadded(TPM2B_DIGEST const &digest);

	/*
	 * PolicyPCR digest over PCR 16 of the SHA-256 bank at its current value,
	 * computed here from the PCR value rather than by the TPM
	 */
	std::string expected_pcr16_policy(ESYS_CONTEXT *context);

	/* extend PCR 16 of the SHA-256 bank with 32 bytes of 'byte' */
	bool extend_pcr16(ESYS_CONTEXT *context, unsigned char byte);
}
