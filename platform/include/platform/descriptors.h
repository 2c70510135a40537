/*
 * Whether the process has run out of file descriptors
 *
 * Libraries report a lack of descriptors as something else (a name lookup
 * finds nothing when /etc/hosts cannot be opened); the error line then
 * says what the library could not.
 */
#pragma once

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Platform {

	inline bool out_of_descriptors()
	{
		int const saved = errno;
		int const fd = eventfd(0, EFD_CLOEXEC);
		bool const out = fd < 0 && (errno == EMFILE || errno == ENFILE);
		if (fd >= 0)
			::close(fd);
		errno = saved;
		return out;
	}
}
