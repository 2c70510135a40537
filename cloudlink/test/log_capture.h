/*
 * Assertions on the log lines captured by the test environment
 */

#pragma once

#include <platform/test_env.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Cloudlink_test {

	using Platform::Log_level;
	using Strings = std::vector<std::string>;

	/* Keeps the order of logging, so comparing the result with a Strings list also reveals extra,
	   missing or swapped lines. */
	inline std::vector<std::string> lines(Platform::Test::Env const &env, Log_level level)
	{
		std::vector<std::string> result;
		for (Platform::Test::Log_line const &line : env.log())
			if (line.level == level)
				result.push_back(line.text);
		return result;
	}

	inline std::vector<std::string> errors(Platform::Test::Env const &env)
	{
		return lines(env, Log_level::ERROR);
	}

	/* Compares the complete text, not a part of it: a line logged twice as an error counts 2 for
	   ERROR and 0 for WARNING. */
	inline unsigned count(Platform::Test::Env const &env, Log_level level, std::string const &text)
	{
		unsigned n = 0;
		for (Platform::Test::Log_line const &line : env.log())
			if (line.level == level && line.text == text)
				n++;
		return n;
	}
}
