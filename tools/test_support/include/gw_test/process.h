/*
 * Running helper programs (openssl) from tests
 */

#pragma once

#include <string>
#include <vector>

namespace Gw_test {

	/**
	 * Run a program without a shell and wait for it
	 *
	 * \param output  receives stdout and stderr of the program if not null
	 * \return        exit status, or -1 if the program died by a signal
	 */
	int run_process(std::vector<std::string> const &argv, std::string *output = nullptr);

	/**
	 * Run a program, raise std::runtime_error with its output if it fails
	 */
	void run_checked(std::vector<std::string> const &argv);

	std::string read_file(std::string const &path);
	void write_file(std::string const &path, std::string const &content, unsigned mode = 0644);
}
