/*
 * A TPM-held key as its PEM file stores it ("TSS2 PRIVATE KEY")
 *
 * The tpm2 provider loads these files itself; a key behind a policy is
 * loaded a second time by us, which needs the parent and both blobs.
 */

#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <identity/noncopyable.h>

namespace Tpm_identity { struct Tpm_key; }

struct Tpm_identity::Tpm_key : Identity::Noncopyable
{
	TPM2_HANDLE  parent     { 0 };
	TPM2B_PUBLIC public_    { };
	TPM2B_PRIVATE private_  { };

	/* throws Keypair_exception, logged, when the file holds no such key */
	explicit Tpm_key(char const *path);

	/* the key signs only under a policy session */
	bool policy_bound() const { return public_.publicArea.authPolicy.size > 0; }
};
