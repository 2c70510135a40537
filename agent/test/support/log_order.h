/*
 * Log lines of the agent tests: those of one level, and those that carry a
 * behaviour, in the order they must appear
 *
 * Other lines may come between and around the latter, so a change of
 * wording elsewhere in the log leaves the test alone.
 */

#pragma once

#include <gtest/gtest.h>

#include <platform/test_env.h>

#include <string>
#include <vector>

namespace Agent_test {

	using Log_lines = std::vector<Platform::Test::Log_line>;

	/* texts of the lines logged at 'level', in their order */
	inline std::vector<std::string> log_lines(Platform::Test::Env const &env, Platform::Log_level level)
	{
		std::vector<std::string> lines;
		for (Platform::Test::Log_line const &line : env.log())
			if (line.level == level)
				lines.push_back(line.text);
		return lines;
	}

	/* each of 'lines' is logged after the one before it */
	inline testing::AssertionResult logged_in_order(Log_lines const &log, Log_lines const &lines)
	{
		size_t pos = 0;
		for (Platform::Test::Log_line const &line : lines) {
			while (pos < log.size() && !(log[pos] == line))
				pos++;
			if (pos++ >= log.size()) {
				testing::AssertionResult result = testing::AssertionFailure();
				result << "missing in order: '" << line.text << "'\nlog:";
				for (Platform::Test::Log_line const &logged : log)
					result << "\n  " << logged.text;
				return result;
			}
		}
		return testing::AssertionSuccess();
	}
}
