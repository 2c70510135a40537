/*
 * Reading a whole file without the C++ streams
 */

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include "whole_file.h"

bool Platform::read_whole_file(char const *path, std::string &content, int *error)
{
	int err = 0;
	int const fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		if (error) *error = errno;
		return false;
	}
	std::string data;
	char buffer[4096];
	for (;;) {
		ssize_t const n = read(fd, buffer, sizeof(buffer));
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) err = errno;   /* a directory opens, but reads as EISDIR */
		if (n <= 0) break;
		data.append(buffer, size_t(n));
	}
	close(fd);
	if (error) *error = err;
	if (!err) content = std::move(data);
	return !err;
}
