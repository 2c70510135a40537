/*
 * File-system situations for tests: a small disk, snapshots of a tree
 */

#pragma once

#include <map>
#include <string>

namespace Identity_test {

	class Small_disk;

	/*
	 * Every entry below 'dir' by its relative path: the bytes of a file (the
	 * size of a filler), "-> target" of a link, "<dir>" of a directory, with
	 * the mode bits
	 */
	std::map<std::string, std::string> tree_of(std::string const &dir);
}


/*
 * A tmpfs of a few pages mounted at a directory, in a mount namespace of the
 * test process's own (made at the first use), unmounted by the destructor
 */
class Identity_test::Small_disk
{
	private:

		std::string const _dir;
		bool              _mounted = false;

	public:

		/* false where namespaces or tmpfs mounts are not allowed */
		static bool available();

		Small_disk(std::string const &dir, unsigned pages);
		~Small_disk();

		Small_disk(Small_disk const &) = delete;
		Small_disk &operator = (Small_disk const &) = delete;

		bool mounted() const { return _mounted; }

		/* a filler file leaves 'pages' of 4096 bytes free, false on failure */
		bool leave_free(unsigned pages);
};
