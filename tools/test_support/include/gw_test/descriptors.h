/*
 * A process without file descriptors left (or only a few), for the time
 * of a test step
 */

#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Gw_test { struct No_descriptors_left; }


struct Gw_test::No_descriptors_left
{
	std::vector<int> taken { };

	/* 'spare' descriptors are left for what has to come first */
	No_descriptors_left(unsigned spare = 0)
	{
		for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0; )
			taken.push_back(fd);
		for (; spare && !taken.empty(); spare--) {
			::close(taken.back());
			taken.pop_back();
		}
	}

	~No_descriptors_left() { release(); }

	void release()
	{
		for (int fd : taken)
			::close(fd);
		taken.clear();
	}

	No_descriptors_left(No_descriptors_left const &) = delete;
	No_descriptors_left &operator = (No_descriptors_left const &) = delete;
};
