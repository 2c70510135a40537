/*
 * Host table of the platform's name service
 */
#pragma once

#include <string>

namespace Platform {

	/*
	 * Replaces the host table with 'text' in the format of /etc/hosts.
	 * An address or a name may carry a port ("127.0.0.1:8443
	 * hub.example:443"), mapping that name and port to the address and
	 * its port. Returns false and sets 'error' for a malformed line.
	 */
	bool set_host_table(std::string const &text, std::string &error);

	/* checks 'text' as 'set_host_table' does, leaving the table as it is */
	bool check_host_table(std::string const &text, std::string &error);

	/* reads the table from a file; false with 'error' on failure */
	bool load_host_table(char const *path, std::string &error);

	void clear_host_table();
}
