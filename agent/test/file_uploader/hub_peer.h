/*
 * HTTPS peer of the upload tests: hub and blob storage in one server
 */

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace Agent_test {

	struct Request
	{
		std::string kind;        /* "sas", "put", "notify" */
		std::string method;
		std::string path;
		std::vector<std::pair<std::string, std::string>> headers;
		std::string body;        /* first 64 KiB */
		std::size_t body_length = 0;
		std::string body_sha256;
		std::string client_cn;   /* subject CN of the client certificate */

		/* value of the first header of that name, "" if absent */
		std::string header(std::string const &name) const;

		/* names of the headers in the order they were sent */
		std::vector<std::string> header_names() const;
	};

	class Hub_peer;
}


class Agent_test::Hub_peer
{
	public:

		struct Tls
		{
			std::string cert;  /* server certificate */
			std::string key;
			std::string ca;    /* CA the client certificate must chain to */
		};

	private:

		std::string   _dir;
		pid_t         _pid  = -1;
		std::uint16_t _port = 0;

		void _stop();

	public:

		/*
		 * Start the server on 127.0.0.1 with the JSON answer plan
		 *
		 * Throws std::runtime_error if it does not listen within 10 s.
		 */
		Hub_peer(std::string const &dir, Tls const &tls, std::string const &plan);

		~Hub_peer();

		Hub_peer(Hub_peer const &) = delete;
		Hub_peer &operator = (Hub_peer const &) = delete;

		std::uint16_t port() const { return _port; }

		/* every request received so far, in order */
		std::vector<Request> requests() const;
};
