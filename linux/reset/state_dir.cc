/*
 * The gateway's state directory as the reset sees it
 */

#include "state_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace Reset;

namespace {

	// Owns a descriptor, or holds a negative one from a failed open. Not copyable, as two owners
	// would close the same number twice.
	struct Fd
	{
		int const fd;
		Fd(int fd) : fd(fd) { }
		~Fd() { if (fd >= 0) ::close(fd); }
		Fd(Fd const &) = delete;
		Fd &operator = (Fd const &) = delete;
	};

	std::string reason() { return std::strerror(errno); }

	/* a directory below 'at', not through a link; -1 with errno ENOENT if missing */
	int open_dir(int at, char const *name)
	{
		return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	}
}


std::optional<std::string> State_dir::take_report(char const *component, char const *label)
{
	std::string const where = _path + "/report/" + component + "/" + label;

	// Opened folder by folder, each relative to the one before, because O_NOFOLLOW guards just the
	// last part of a path. With the whole path in one call, a link at 'report' would be followed.
	Fd state(open_dir(AT_FDCWD, _path.c_str()));
	if (state.fd < 0) throw State_dir_error("cannot open '" + _path + "': " + reason());

	Fd report(open_dir(state.fd, "report"));
	if (report.fd < 0 && errno == ENOENT) return std::nullopt;
	// If 'report' failed for a reason other than ENOENT, the -1 is passed on with errno untouched,
	// and the throw below reports it.
	Fd dir(report.fd < 0 ? -1 : open_dir(report.fd, component));
	if (dir.fd < 0 && errno == ENOENT) return std::nullopt;
	if (dir.fd < 0) throw State_dir_error("cannot open the folder of '" + where + "': " + reason());

	std::string text;
	bool folder = false;
	{
		// O_NONBLOCK keeps the open from hanging on a FIFO without a writer. A link fails to open,
		// so it yields an empty text and is itself unlinked below.
		Fd file(::openat(dir.fd, label, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
		if (file.fd < 0 && errno == ENOENT) return std::nullopt;

		struct stat st { };
		bool const regular = file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
		folder = file.fd >= 0 && S_ISDIR(st.st_mode);
		if (regular && size_t(st.st_size) <= MAX_REPORT) {
			// One byte above the limit: should the file grow after fstat, the read returns 4097
			// bytes and the text stays empty instead of being cut.
			char buffer[MAX_REPORT + 1];
			ssize_t const n = ::read(file.fd, buffer, sizeof(buffer));
			if (n < 0) throw State_dir_error("cannot read '" + where + "': " + reason());
			if (size_t(n) <= MAX_REPORT) text.assign(buffer, size_t(n));
		}
	}

	/* taken before anything acts on it: a left-over cannot act twice */
	if (::unlinkat(dir.fd, label, folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
		throw State_dir_error("cannot remove '" + where + "': " + reason());
	return text;
}


void State_dir::wipe()
{
	namespace fs = std::filesystem;

	std::error_code ec;
	fs::directory_iterator entries(_path, ec);
	if (ec) throw State_dir_error("cannot list '" + _path + "': " + ec.message());

	/* remove_all takes a link itself, never what it points to */
	for (fs::directory_entry const &entry : entries) {
		// The first entry that cannot be removed ends the loop; those already gone stay gone.
		fs::remove_all(entry.path(), ec);
		if (ec) throw State_dir_error("cannot remove '" + entry.path().string() + "': " + ec.message());
	}
}
