/*
 * Sizes the IoT Hub refuses (its quotas), counted as the hub counts them
 *
 * Twin properties: every key and every simple value at every depth, the
 * top-level "$version" and "$metadata" aside. A string counts the bytes of
 * its UTF-8 encoding without control characters (C0 and C1): the hub's
 * rule says characters, and the bytes are never fewer. A number counts 8,
 * a boolean 4, null nothing. A device-to-cloud message counts its topic,
 * which carries the message's properties, and its payload.
 */

#pragma once

#include <cloudlink/json.h>

namespace Azure_iot_agent::Hub_limits {

	enum : Genode::size_t {
		MESSAGE_BYTES         = 256 * 1024,
		TWIN_PROPERTIES_BYTES =  32 * 1024,
	};

	/* a string holding a zero byte counts up to it (XML, the ROMs' form, has none) */
	Genode::size_t text_size(char const *text);

	/* size of a whole document of twin properties */
	Genode::size_t twin_size(JSON::Object const &properties);

	/* size of a member 'name' holding 'value' within them */
	Genode::size_t member_size(char const *name, JSON::Object const &value);
}
