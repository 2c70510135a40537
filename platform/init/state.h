/*
 * Preparing the state directory of a system configuration
 */

#pragma once

#include "config.h"

#include <map>
#include <string>
#include <vector>

namespace Init {

	/* listening sockets of the services, by server and client */
	struct Listeners
	{
		struct Listener { std::string server, client; int fd; };

		std::vector<Listener> all { };

		void close_all();

		~Listeners() { close_all(); }
	};

	/*
	 * Create the directories, the inline ROM files, the host tables and the
	 * service sockets; stale reports and sockets of an earlier run go
	 *
	 * \throw Config_error
	 */
	void prepare_state(Config const &, Listeners &);

	/*
	 * Listen anew at the sockets of 'server', one per client whose reports
	 * go there; a restarted server gets fresh ones
	 *
	 * \throw Config_error
	 */
	void listen_for(Config const &, Start const &server, Listeners &);

	/* command line of one component */
	std::vector<std::string> command_line(Start const &, Listeners const &,
	                                      std::vector<int> &keep_fds);
}
