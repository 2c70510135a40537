/*
 * Current UTC time as text
 */

#pragma once

#include <genode/string.h>

namespace Cloudlink {

	/* UTC time formatted with the strftime 'pattern', "unknown_time" without a clock */
	Genode::String<33> timestamp(char const *pattern);
}
