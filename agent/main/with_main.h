/*
 * Reaching the one Main from plain library callbacks
 */

#pragma once

#include "contain.h"
#include "main.h"

namespace Azure_iot_agent {

	/* the libraries pass no context, so callbacks find Main through the pointer */
	template <typename FN>
	void with_main(char const *what, FN const &fn, Json_errors json = Json_errors::CONTAIN)
	{
		if (!main_object)
			return;
		Libc::with_libc([&] { contain(what, [&] { fn(*main_object); }, json); });
	}
}
