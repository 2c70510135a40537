/*
 * A configuration file read whole, within bounds
 *
 * Only a regular file of sane size is read: a link to /dev/zero would
 * fill the memory, a FIFO would block the reader forever.
 */

#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

namespace Init {

	struct Bounded_file;

	/* far beyond any configuration, host table, ROM or key of a gateway */
	enum : std::size_t { MAX_FILE_BYTES = 1024*1024 };
}


struct Init::Bounded_file
{
	std::string content { };

	/* empty when read, else why not in words: "a FIFO, not a regular file" */
	std::string problem { };

	/* of the C library, 0 when the file is of the wrong kind or size */
	int error = 0;

	Bounded_file(std::string const &path, std::size_t max_bytes = MAX_FILE_BYTES);

	bool read()    const { return problem.empty(); }
	bool missing() const { return error == ENOENT; }
};
