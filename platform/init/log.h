/*
 * init's own output: one line at a time, never interleaved
 */

#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace Init {

	/* whether each line starts with its time (option --timestamps) */
	inline bool &log_timestamps()
	{
		static bool on = false;
		return on;
	}

	/* "2026-05-01T12:00:00.123Z ": UTC, ISO 8601 with milliseconds */
	inline std::string timestamp()
	{
		timespec ts { };
		clock_gettime(CLOCK_REALTIME, &ts);
		tm t { };
		gmtime_r(&ts.tv_sec, &t);
		char buf[40];
		size_t const n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &t);
		snprintf(buf + n, sizeof(buf) - n, ".%03ldZ ", ts.tv_nsec / 1000000);
		return buf;
	}

	inline void log_line(std::string line)
	{
		if (log_timestamps()) line.insert(0, timestamp());
		line += '\n';
		for (size_t done = 0; done < line.size(); ) {
			ssize_t const n = ::write(2, line.data() + done, line.size() - done);
			if (n <= 0) return;
			done += n;
		}
	}

	inline void error_line(std::string const &what) { log_line("[init] Error: " + what); }
}
