/*
 * Whether the device's TLS files can be read before an MQTT client is built
 *
 * libmosquitto refuses a missing file only as "Invalid function arguments
 * provided", and a missing CA directory not at all until the handshake.
 */

#pragma once

#include <genode/string.h>

namespace Azure {

	using Credential_problem = Genode::String<160>;

	/* the file at fault and why, empty when all three can be read */
	Credential_problem credential_problem();
}
