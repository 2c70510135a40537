/*
 * The lines gateway_check prints
 */

#include <cstdio>

#include "report.h"

using namespace Gateway_check;

// Prints a marked line per result, with an arrowed hint below unless it is empty, and flushes so
// that it shows before a slow check follows; only warn and fail raise the counts behind the exit
// status.
void Report::_line(char const *mark, std::string const &what, std::string const &hint)
{
	std::printf("%s %s\n", mark, what.c_str());
	if (!hint.empty())
		std::printf("    → %s\n", hint.c_str());
	std::fflush(stdout);
}

void Report::pass(std::string const &what) { _line("✓", what, ""); }

void Report::warn(std::string const &what, std::string const &hint)
{
	_warnings++;
	_line("‼", what, hint);
}

void Report::fail(std::string const &what, std::string const &hint)
{
	_failed++;
	_line("✗", what, hint);
}

void Report::skip(std::string const &what, std::string const &why)
{
	_line("–", what + ": not checked, " + why, "");
}
