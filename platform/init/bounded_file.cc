/*
 * A configuration file read whole, within bounds
 */

#include "bounded_file.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Init;

namespace {

	// Called only after S_ISREG has failed, so the last return covers types that none of the tests
	// above it knows.
	char const *kind(mode_t mode)
	{
		if (S_ISDIR(mode))  return "a directory";
		if (S_ISFIFO(mode)) return "a FIFO";
		if (S_ISCHR(mode))  return "a character device";
		if (S_ISBLK(mode))  return "a block device";
		if (S_ISSOCK(mode)) return "a socket";
		return "no regular file";
	}

	// Closes the descriptor on each way out of the constructor below, early returns and exceptions
	// included.
	struct Fd
	{
		int const fd;
		~Fd() { if (fd >= 0) ::close(fd); }
	};
}


Bounded_file::Bounded_file(std::string const &path, std::size_t max_bytes)
{
	// Sets both members, as read() goes by 'problem' and missing() by 'error'.
	auto const failed = [&] (int e) { error = e; problem = std::strerror(e); };

	/* without blocking: opening a FIFO waits for a writer otherwise */
	Fd const file { ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) };
	if (file.fd < 0) { failed(errno); return; }

	struct stat st { };
	if (::fstat(file.fd, &st) != 0) { failed(errno); return; }

	if (!S_ISREG(st.st_mode)) {
		problem = std::string(kind(st.st_mode)) + ", not a regular file";
		return;
	}

	auto const too_large = [&] {
		problem = "larger than " + std::to_string(max_bytes) + " bytes"; };

	if (std::size_t(st.st_size) > max_bytes) { too_large(); return; }

	/* one byte beyond the bound tells a file that grew meanwhile */
	std::string data(std::size_t(st.st_size) + 1, '\0');
	std::size_t length = 0;
	for (;;) {
		// A file of 10 bytes gets a buffer of 11: one read fills 10, the next returns 0 and ends
		// the loop. If the file grew, the full buffer doubles to 22, capped at max_bytes + 1;
		// filling even that proves the file too large.
		if (length == data.size()) {
			if (data.size() > max_bytes) { too_large(); return; }
			data.resize(std::min(max_bytes + 1, data.size() * 2));
		}
		ssize_t const n = ::read(file.fd, data.data() + length, data.size() - length);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) { failed(errno); return; }
		if (n == 0) break;
		length += std::size_t(n);
	}
	data.resize(length);
	// Assigned last, so 'content' stays empty on every failure.
	content = std::move(data);
}
