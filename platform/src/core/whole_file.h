/*
 * Reading a whole file without the C++ streams
 *
 * A stream constructs the standard library's locale, whose set-up alone keeps
 * some 600 KB of libstdc++ resident in every component that reads a file.
 */
#pragma once

#include <string>

namespace Platform {

	/* false if the file cannot be opened or read */
	bool read_whole_file(char const *path, std::string &content);
}
