/*
 * Azure SDK result check
 */

#include <genode/log.h>

#include "azure.h"

// Lets a successful result pass silently; a failed one is logged as a sign-extended 64-bit hex
// number before the throw.
void Azure::check(az_result result, char const *what)
{
	if (!az_result_failed(result))
		return;

	Genode::error("Azure: failed to ", what, ": error code ",
	              Genode::Hex((uint64_t)(int64_t)result, Genode::Hex::PREFIX,
	                          Genode::Hex::PAD));
	throw Exception();
}
