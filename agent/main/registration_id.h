/*
 * The provisioning service's rule for registration IDs, shared with gateway_check
 */

#pragma once

#include <cstring>

namespace Azure {

	/*
	 * 1 to 128 letters, digits, '-', '.', '_' or ':'. Anything else could
	 * never register, and would go raw into the log.
	 */
	inline bool valid_registration_id(char const *id)
	{
		auto allowed = [] (char c) {
			return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
			    || c == '-' || c == '.' || c == '_' || c == ':'; };

		std::size_t const length = std::strlen(id);
		if (length == 0 || length > 128)
			return false;

		for (char const *c = id; *c; c++)
			if (!allowed(*c))
				return false;
		return true;
	}
}
