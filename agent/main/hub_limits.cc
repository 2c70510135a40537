/*
 * Sizes the IoT Hub refuses
 */

#include "hub_limits.h"

using Genode::size_t;


size_t Azure_iot_agent::Hub_limits::text_size(char const *text)
{
	size_t size = 0;
	for (unsigned char const *s = (unsigned char const *)text; *s; s++) {

		if (*s < 0x20)
			continue;

		/* U+0080 to U+009F, the C1 controls */
		if (s[0] == 0xc2 && s[1] >= 0x80 && s[1] <= 0x9f) {
			s++;
			continue;
		}
		size++;
	}
	return size;
}


namespace {

	using namespace Azure_iot_agent::Hub_limits;

	size_t size_of(JSON::Object const &value, bool top)
	{
		switch (value.type()) {

		case json_type_object:
		{
			size_t size = 0;
			value.for_each_member([&] (char const *key, JSON::Object const &member) {
				bool const hub_own = !Genode::strcmp(key, "$version")
				                  || !Genode::strcmp(key, "$metadata");
				if (!(top && hub_own))
					size += text_size(key) + size_of(member, false); });
			return size;
		}

		case json_type_array:
		{
			size_t size = 0;
			for (unsigned i = 0; i < value.length(); i++)
				size += size_of(value.at(i), false);
			return size;
		}

		case json_type_string:  return text_size(value.text());
		case json_type_int:
		case json_type_double:  return 8;
		case json_type_boolean: return 4;
		case json_type_null:    return 0;
		}
		return 0;
	}
}


size_t Azure_iot_agent::Hub_limits::twin_size(JSON::Object const &properties)
{
	return size_of(properties, true);
}


size_t Azure_iot_agent::Hub_limits::member_size(char const *name, JSON::Object const &value)
{
	return text_size(name) + size_of(value, false);
}
