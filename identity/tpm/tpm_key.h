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

	bool parsed { false };

	/*
	 * The provider has decoded the file already and stays its judge: a file
	 * not parsed here counts as a key without policy and is left to it.
	 */
	explicit Tpm_key(char const *path);

	/* the key signs only under a policy session */
	bool policy_bound() const { return parsed && public_.publicArea.authPolicy.size > 0; }
};
