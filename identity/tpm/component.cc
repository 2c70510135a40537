/*
 * Entry of the TPM identity generator
 */

#include "main.h"

void Libc::Component::construct(Libc::Env &env)
{
	static Tpm_identity::Main main(env);
}
