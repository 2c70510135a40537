/*
 * Signature of the CA key under its PCR 16 policy
 *
 * The tpm2 provider authorizes keys with their password only, so a key
 * bound to a policy signs through our own ESAPI context: loaded under its
 * parent, authorized by the session that the registered callbacks create
 * and put the PCR policy on.
 */

#pragma once

#include <identity/tbs_signer.h>

#include "tpm_connection.h"
#include "tpm_key.h"

namespace Tpm_identity { class Policy_signer; }


class Tpm_identity::Policy_signer : public Identity::Tbs_signer, Identity::Noncopyable
{
	private:

		Tpm_key const &_key;
		Tpm_connection _tpm;

	public:

		/* throws what Tpm_connection throws, or Policy_signature_exception */
		Policy_signer(Genode::Allocator &alloc, Tpm_key const &key);

		/*
		 * The session outlives the signature (it is flushed after the files
		 * are written) but not our context: one left by a failure goes here.
		 */
		~Policy_signer();

		int signature_nid() const override;

		/* ECDSA with SHA-256; throws Policy_signature_exception, logged */
		std::vector<unsigned char> sign(unsigned char const *tbs, std::size_t length) override;
};
