/*
 * Wall-clock time as the agent's own code sees it
 *
 * Executables that link fixed_time.cc with '-Wl,--wrap=time' route every
 * 'time' call of their statically linked objects through here. Shared
 * libraries (OpenSSL, libcurl, libmosquitto) keep the real clock, so
 * certificates stay valid while the agent sees the fixed time.
 */

#pragma once

#include <ctime>

namespace Agent_test { struct Fixed_time; }


struct Agent_test::Fixed_time
{
	/* (std::time_t)-1 stands for a clock that cannot be read */
	explicit Fixed_time(std::time_t now);
	~Fixed_time();

	Fixed_time(Fixed_time const &) = delete;
	Fixed_time &operator = (Fixed_time const &) = delete;
};
