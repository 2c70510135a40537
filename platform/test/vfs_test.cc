/*
 * VFS built from a configuration node, directories and read-only files
 */

#include <gtest/gtest.h>
#include <genode/file.h>
#include <genode/heap.h>
#include <genode/rom.h>
#include <platform/test_env.h>

namespace {

	// Checks a VFS assembled from a config ROM through directory and file objects, then the
	// mapping of component paths to host paths. The first test writes the host files and the
	// config before it constructs the VFS on top of them. Its helper reads whole files by explicit
	// offset in chunks of a chosen size, so short and long files take the same route, while the
	// end of the test covers reads that keep their own position.
	std::string read_all(Genode::Directory const &dir, char const *path, size_t chunk)
	{
		Genode::Readonly_file file(dir, path);
		std::string result;
		std::vector<char> buf(chunk);
		// The offset grows by what each read returned, and a read of 0 bytes ends the loop. With
		// chunk 3 the 7 bytes of product_name arrive as 3, 3 and 1.
		for (size_t at = 0; ; ) {
			size_t n = file.read(Genode::Readonly_file::At { at }, Genode::Byte_range_ptr(buf.data(), buf.size()));
			if (!n) break;
			result.append(buf.data(), n);
			at += n;
		}
		return result;
	}
}

TEST(Vfs, dir_inline_and_host_nodes)
{
	Platform::Test::Env env;
	env.write_file("/board/serialno", std::string("\x12\x34\x56\x78\x9a\xbc", 6));
	env.write_file("/board/sub/deep", "deep file");
	env.rom("config",
		"<config><vfs>"
		"  <dir name=\"dev\">"
		"    <dir name=\"baseboard\"><host path=\"/board\"/></dir>"
		"    <inline name=\"product_name\">GW-100\n</inline>"
		"  </dir>"
		"  <ram/>"
		"</vfs></config>");
	Genode::Attached_rom_dataspace config(env, "config");
	Genode::Heap heap(env.ram(), env.rm());
	Vfs::Simple_env vfs(env, heap, config.xml().sub_node("vfs"));
	Genode::Directory root(vfs);

	// The refused node costs only an error message: the VFS is still constructed and the checks
	// below use its other nodes.
	EXPECT_TRUE(env.logged(Platform::Log_level::ERROR, "failed to create <ram> VFS node"));

	EXPECT_EQ(read_all(root, "/dev/product_name", 3), "GW-100\n");
	EXPECT_EQ(read_all(root, "/dev/baseboard/serialno", 4), std::string("\x12\x34\x56\x78\x9a\xbc", 6));
	EXPECT_EQ(read_all(root, "dev/baseboard/sub/deep", 100), "deep file");
	EXPECT_EQ(root.file_size("/dev/product_name"), 7u);
	EXPECT_TRUE(root.directory_exists("/dev/baseboard/sub"));
	EXPECT_FALSE(root.file_exists("/dev/baseboard/sub"));

	EXPECT_THROW(Genode::Readonly_file(root, "/dev/baseboard/options"), Genode::Readonly_file::Open_failed);
	// A directory fails to open as a file with the same exception as a missing path.
	EXPECT_THROW(Genode::Readonly_file(root, "/dev"), Genode::Readonly_file::Open_failed);
	EXPECT_THROW(Genode::Readonly_file(root, "/nowhere/x"), Genode::Readonly_file::Open_failed);

	Genode::Directory dev(root, "dev");
	EXPECT_EQ(read_all(dev, "product_name", 100), "GW-100\n");
	std::vector<std::string> entries;
	Genode::Directory(root, "/dev/baseboard").for_each_entry([&] (Genode::Directory::Entry const &e) {
		entries.push_back(std::string(e.name.string()) + (e.dir ? "/" : "")); });
	EXPECT_EQ(entries, (std::vector<std::string> { "serialno", "sub/" }));
	EXPECT_THROW(Genode::Directory(root, "missing"), Genode::Directory::Nonexistent_directory);

	/* sequential reads continue where the last one ended */
	Genode::Readonly_file f(root, "/dev/product_name");
	char buf[4];
	EXPECT_EQ(f.read(buf, 4), 4u);
	EXPECT_EQ(f.read(buf, 4), 3u);
	EXPECT_EQ(f.read(buf, 4), 0u);
}

TEST(Host_path, inside_the_component_root)
{
	Platform::Test::Env env;
	EXPECT_EQ(env.host_path("/etc/azure/key"), env.root() + "/etc/azure/key");
	EXPECT_EQ(env.host_path("/"), env.root());
	// A ".." at the root has no effect: "/a" goes back to "/", the second ".." stays there, and
	// "b" follows.
	EXPECT_EQ(env.host_path("/a/../../b"), env.root() + "/b");   /* cannot leave the root */
	env.write_file("/etc/x", "1");
	EXPECT_EQ(env.read_file("/etc/x"), "1");
}
