/*
 * Command line of a component running on the run back end
 */
#pragma once

#include <string>
#include "run_backend.h"

namespace Platform::Run {

	struct Args
	{
		Config      config;
		std::string hosts_file;
		bool        help    = false;   /* --help: print the help and exit */
		bool        version = false;   /* --version: print the version and exit */
	};

	/* usage line, then the program's text of platform/help.h */
	std::string help(char const *prog);

	std::string usage(char const *prog);

	/* false with 'error' set for bad arguments */
	bool parse_args(int argc, char **argv, Args &args, std::string &error);
}
