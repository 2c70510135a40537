/*
 * Current UTC time as text
 */

#include <genode/component.h>
#include <genode/log.h>

#include <ctime>

#include "timestamp.h"

Genode::String<33> Cloudlink::timestamp(char const *pattern)
{
	Genode::String<33> result { "unknown_time" };

	Libc::with_libc([&] {
		std::time_t const now = std::time(nullptr);
		std::tm utc { };
		if (now == (std::time_t)-1 || !gmtime_r(&now, &utc)) {
			Genode::error("failed to produce timestamp");
			return;
		}
		/* a text that does not fit leaves the buffer undefined, it counts as empty */
		char buffer[33] { };
		size_t const length = std::strftime(buffer, sizeof(buffer), pattern, &utc);
		result = Genode::String<33>(Genode::Cstring(buffer, length));
	});
	return result;
}
