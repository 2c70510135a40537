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
	};

	std::string usage(char const *prog);

	/* false with 'error' set for bad arguments */
	bool parse_args(int argc, char **argv, Args &args, std::string &error);
}
