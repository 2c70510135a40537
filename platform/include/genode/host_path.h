/*
 * Paths of the component's file system on the host
 */
#pragma once

#include <concepts>
#include <genode/string.h>

namespace Platform {

	/*
	 * The host path of the absolute component path 'path' inside the
	 * component's root directory. Component code passes every path it
	 * hands to the C library or a dependency through this.
	 */
	Genode::String<4096> host_path(char const *path);

	/* String or Path */
	template <typename T>
	requires requires (T const &t) { { t.string() } -> std::convertible_to<char const *>; }
	Genode::String<4096> host_path(T const &path) { return host_path(path.string()); }
}
