/*
 * Reading a whole file without the C++ streams
 *
 * A stream constructs the standard library's locale, whose set-up alone keeps
 * some 450-600 KB more of libstdc++ resident in every component that reads a file.
 */
#pragma once

#include <string>

namespace Platform {

	/* false if the file cannot be opened or read, with the C library's cause in 'error' */
	bool read_whole_file(char const *path, std::string &content, int *error = nullptr);
}
