/*
 * Signature over a certificate's to-be-signed part, made outside OpenSSL
 *
 * For a key that no OpenSSL provider can use, for example a TPM key that
 * signs only under a policy session.
 */

#pragma once

#include <cstddef>
#include <vector>

namespace Identity { struct Tbs_signer; }

struct Identity::Tbs_signer
{
	virtual ~Tbs_signer() = default;

	/* NID of the signature algorithm, without parameters (NID_ecdsa_with_SHA256) */
	virtual int signature_nid() const = 0;

	/* DER signature over 'tbs'; throws when the key refuses */
	virtual std::vector<unsigned char> sign(unsigned char const *tbs, std::size_t length) = 0;
};
