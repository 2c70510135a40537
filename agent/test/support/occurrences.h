/*
 * Number of (possibly overlapping) occurrences of a text in a log
 */

#pragma once

#include <string>

namespace Agent_test {

	inline unsigned occurrences(std::string const &text, std::string const &needle)
	{
		unsigned n = 0;
		for (size_t pos = text.find(needle); pos != std::string::npos;
		     pos = text.find(needle, pos + 1))
			n++;
		return n;
	}
}
