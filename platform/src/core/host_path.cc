/*
 * Component paths on the host
 */

#include <genode/host_path.h>
#include <genode/path.h>
#include <platform/backend.h>

// Places a component's path below the back end's root directory: root "/srv/" and path "/a/b" give
// "/srv/a/b", and path "/" gives "/srv". Without a back end, or with an empty root or "/", no
// prefix is added.
Genode::String<4096> Platform::host_path(char const *path)
{
	Backend const *b = current_backend();
	char const *root = b ? b->root_dir() : "/";

	Genode::Path<4096> const p(path);
	if (!root || !root[0] || (root[0] == '/' && !root[1]))
		return Genode::String<4096>(p.string());

	/* the root itself has no trailing slash */
	size_t len = Genode::strlen(root);
	while (len > 1 && root[len - 1] == '/') len--;
	if (p.equals("/")) return Genode::String<4096>(Genode::Cstring(root, len));
	return Genode::String<4096>(Genode::Cstring(root, len), p.string());
}
