/*
 * A component binary run on the run back end, for tests
 */

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "swtpm.h"

namespace Identity_test {

	class Component_run;

	inline bool contains(std::vector<std::string> const &lines, std::string const &line)
	{
		for (auto const &l : lines)
			if (l == line)
				return true;
		return false;
	}
}

/*
 * Directories <tmp>/rom, <tmp>/report and <tmp>/root; the process is
 * killed by the destructor when still running.
 */
class Identity_test::Component_run
{
	private:

		Temp_dir    _dir { };
		int         _pid = -1;
		std::vector<std::string> _env { };
		bool        _file_permissions_bind = false;

	public:

		std::string const rom    = _dir.path + "/rom";
		std::string const report = _dir.path + "/report";
		std::string const root   = _dir.path + "/root";
		std::string const log    = _dir.path + "/log";

		Component_run();
		~Component_run();

		Component_run(Component_run const &) = delete;
		Component_run &operator = (Component_run const &) = delete;

		/* extra environment variable "NAME=value" for the process */
		void environment(std::string const &assignment) { _env.push_back(assignment); }

		/*
		 * Run the process without the capabilities that let root pass over
		 * file permissions, so a file of mode 000 cannot be read by it
		 */
		void bind_to_file_permissions() { _file_permissions_bind = true; }

		void set_rom(std::string const &label, std::string const &content);

		/* host path of a component path */
		std::string host(std::string const &path) const { return root + path; }

		void start(std::string const &binary);

		/* exit value, nothing when still running after 'timeout_ms' */
		std::optional<int> wait_exit(unsigned timeout_ms);

		/* start, wait at most 'timeout_ms', -1 when it did not end */
		int run(std::string const &binary, unsigned timeout_ms = 20000);

		std::string log_text() const { return read_file(log); }

		/* log lines without the "[component] " prefix */
		std::vector<std::string> log_lines() const;

		std::string report_content(std::string const &label) const {
			return read_file(report + "/" + label); }
};
