/*
 * Options registered by extensions (see platform/run.h)
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Platform {

	/* Ties an option's name and value description to the function that receives the value;
	   options() returns the shared, modifiable list. */
	struct Option
	{
		std::string                       name;
		std::string                       value_help;
		std::function<void(char const *)> fn;
	};

	std::vector<Option> &options();
}
