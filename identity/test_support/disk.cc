/*
 * File-system situations for tests
 */

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "disk.h"
#include "swtpm.h"

using namespace Identity_test;
namespace fs = std::filesystem;


// Turns a directory tree into a map that tests can compare before and after an operation, and
// provides tmpfs mounts small enough to run full. The constructor of Small_disk and available()
// both go through own_mount_namespace(), which moves the process into a private mount namespace
// once and remembers the outcome. A process with several threads cannot unshare its user
// namespace, so the first use belongs before threads are started. A failed mount throws nothing;
// it shows in mounted().
std::map<std::string, std::string> Identity_test::tree_of(std::string const &dir)
{
	std::map<std::string, std::string> tree;
	for (auto const &entry : fs::recursive_directory_iterator(dir)) {
		std::string const path = entry.path().string();
		// The name keeps its leading slash: with dir "/tmp/x", the entry "/tmp/x/rom/a" is stored
		// as "/rom/a".
		std::string const name = path.substr(dir.size());

		struct stat st { };
		::lstat(path.c_str(), &st);
		// The mask drops the file type and keeps the permission, set-id and sticky bits.
		std::string const mode = " mode " + std::to_string(st.st_mode & 07777);

		// Links are tested first, because is_directory() follows them and would record a link to a
		// directory as "<dir>".
		if (entry.is_symlink()) tree[name] = "-> " + fs::read_symlink(entry.path()).string();
		else if (entry.is_directory()) tree[name] = "<dir>" + mode;
		else if (st.st_size > 8192) tree[name] = std::to_string(st.st_size) + " bytes" + mode;
		else tree[name] = read_file(path) + mode;
	}
	return tree;
}


// Succeeds only when the whole text goes out in one write(), since the kernel accepts a uid_map or
// gid_map just once and in a single write.
static bool write_text(char const *path, std::string const &text)
{
	int const fd = ::open(path, O_WRONLY);
	if (fd < 0) return false;
	bool const ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
	::close(fd);
	return ok;
}


/* once per process: mounts made here stay out of the machine's view */
static bool own_mount_namespace()
{
	// A failure is remembered as well, so later calls do not try again.
	static bool const done = [] {
		if (::unshare(CLONE_NEWNS) != 0) {
			/* without privileges: root in a user namespace of our own */
			uid_t const uid = ::getuid();
			// Both ids are read before unshare(), because inside a new user namespace they have no
			// valid value until the maps are written.
			gid_t const gid = ::getgid();
			if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
				return false;
			// An unprivileged process may write its gid_map only after setgroups is denied.
			write_text("/proc/self/setgroups", "deny");
			// With uid 1000 the text is "0 1000 1": root inside stands for user 1000 outside, for
			// a range of one id.
			if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
			 || !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
				return false;
		}
		// The new namespace inherits shared propagation from the old one, which would pass new
		// mounts on to it.
		return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
	}();
	return done;
}


bool Small_disk::available()
{
	if (!own_mount_namespace())
		return false;
	Temp_dir probe;
	// Declared after the probe directory, so the disk is unmounted before the directory is
	// removed.
	Small_disk disk(probe.path, 4);
	return disk.mounted();
}


Small_disk::Small_disk(std::string const &dir, unsigned pages) : _dir(dir)
{
	fs::create_directories(dir);
	if (!own_mount_namespace())
		return;
	std::string const options = "size=" + std::to_string(pages * 4096u) + ",mode=0755";
	_mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}


Small_disk::~Small_disk()
{
	// A lazy unmount succeeds even while a file on the disk is still open, where a plain one would
	// fail as busy.
	if (_mounted)
		::umount2(_dir.c_str(), MNT_DETACH);
}


bool Small_disk::leave_free(unsigned pages)
{
	struct statvfs st { };
	if (::statvfs(_dir.c_str(), &st) != 0)
		return false;

	unsigned long long const free  = (unsigned long long)st.f_bavail * st.f_frsize;
	unsigned long long const keep  = pages * 4096ull;
	if (free < keep)
		return false;

	std::string const filler = _dir + "/.filler";
	std::ofstream out(filler, std::ios::binary | std::ios::app);
	// With 10 pages free and 2 to keep, the filler grows by 40960 - 8192 = 32768 bytes.
	out << std::string(size_t(free - keep), 'f');
	out.close();

	// Measured again instead of assumed, so a short write or extra space taken by the file system
	// gives false.
	return ::statvfs(_dir.c_str(), &st) == 0
	    && (unsigned long long)st.f_bavail * st.f_frsize == keep;
}
