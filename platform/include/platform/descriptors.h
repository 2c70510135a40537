/*
 * Whether the process has run out of file descriptors
 *
 * Libraries report a lack of descriptors as something else (a name lookup
 * finds nothing when /etc/hosts cannot be opened); the error line then
 * says what the library could not.
 */
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/resource.h>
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

	/*
	 * Why a descriptor could not be had, for 'error' of a failed call:
	 * the per-process limit named with its value
	 */
	inline std::string descriptor_problem(int error)
	{
		if (error == EMFILE) {
			rlimit limit { };
			getrlimit(RLIMIT_NOFILE, &limit);
			return "too many open files: the limit is " + std::to_string(limit.rlim_cur)
			     + " descriptors per process (ulimit -n)";
		}
		if (error == ENFILE)
			return "too many open files in the system (fs.file-max)";
		return std::strerror(error);
	}
}
