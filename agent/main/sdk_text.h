/*
 * Texts that the Azure SDK writes into a caller's buffer
 */

#pragma once

#include <genode/string.h>

#include "azure.h"

namespace Azure {

	/*
	 * Result of an SDK call 'fn(char *buffer, size_t size)' that writes a
	 * zero-terminated text: a topic, a client ID or a user name
	 *
	 * \throw Azure::Exception  the SDK call failed, logged with 'what'
	 */
	template <typename TEXT, typename FN>
	TEXT sdk_text(char const *what, FN const &fn)
	{
		char buffer[TEXT::capacity()] { };
		check(fn(buffer, sizeof(buffer)), what);
		return TEXT(Genode::Cstring(buffer));
	}
}
