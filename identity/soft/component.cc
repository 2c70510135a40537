/*
 * Entry of the software identity generator
 */

#include "main.h"

void Libc::Component::construct(Libc::Env &env)
{
	static Soft_identity::Main main(env);
}
