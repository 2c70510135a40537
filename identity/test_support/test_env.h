/*
 * Test back end environment for the identity tests
 */

#pragma once

#include <platform/test_env.h>

namespace Identity_test { struct Test_root; }

/* component environment with its root directory and captured log */
struct Identity_test::Test_root
{
	Platform::Test::Env _env { };

	Platform::Test::Env &env() { return _env; }

	std::string path() const { return _env.root(); }
	std::string host(std::string const &path) const { return _env.host_path(path); }

	/* texts with "Error: " and "Warning: " before lines of those levels */
	std::vector<std::string> log_lines() const
	{
		std::vector<std::string> lines;
		for (auto const &line : _env.log()) {
			char const *prefix = line.level == Platform::Log_level::ERROR   ? "Error: "
			                   : line.level == Platform::Log_level::WARNING ? "Warning: " : "";
			lines.push_back(prefix + line.text);
		}
		return lines;
	}

	void clear_log() { _env.clear_log(); }
};
