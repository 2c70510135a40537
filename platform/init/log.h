/*
 * init's own output: one line at a time, never interleaved
 */

#pragma once

#include <string>
#include <unistd.h>

namespace Init {

	inline void log_line(std::string line)
	{
		line += '\n';
		for (size_t done = 0; done < line.size(); ) {
			ssize_t const n = ::write(2, line.data() + done, line.size() - done);
			if (n <= 0) return;
			done += n;
		}
	}

	inline void error_line(std::string const &what) { log_line("[init] Error: " + what); }
}
