/*
 * Text form of the board's six-byte serial number
 */

#pragma once

#include <genode/string.h>

namespace Platform_inventory {

	enum { SERIAL_BYTES = 6 };

	using Serial_number = Genode::String<16>;

	inline Serial_number serial_number(unsigned char const (&b)[SERIAL_BYTES]);
}


/*
 * Lower-case hex without leading zeros, most significant byte first, with
 * a dash between the two nibbles of byte 2: b5 b4 b3 b2.hi '-' b2.lo b1 b0
 */
Platform_inventory::Serial_number
Platform_inventory::serial_number(unsigned char const (&b)[SERIAL_BYTES])
{
	using Genode::Hex;

	auto hex = [] (unsigned v) { return Hex(v, Hex::OMIT_PREFIX, Hex::NO_PAD); };

	return Serial_number(hex(b[5]), hex(b[4]), hex(b[3]), hex(b[2] >> 4u), "-",
	                     hex(b[2] & 0xfu), hex(b[1]), hex(b[0]));
}
