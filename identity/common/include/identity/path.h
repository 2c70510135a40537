/*
 * Paths of the identity files
 */

#pragma once

#include <genode/path.h>
#include <genode/string.h>
#include <genode/xml_node.h>

namespace Identity {

	using Path = Genode::Path<1024>;

	/* attribute 'name' of 'node' as path, "/" when absent or empty */
	Path config_path(Genode::Xml_node const &node, char const *name);

	/* true when 'path' exists, otherwise its parent directory is prepared */
	bool file_exists(Path const &path);

	/* create the missing directories above 'path', outermost first */
	void create_parent_directories(Path const &path);
}
