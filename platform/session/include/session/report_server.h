/*
 * Server side of cross-process Report sessions (see report_wire.h)
 *
 * The server never blocks on a client: sockets are non-blocking, replies
 * that do not fit the socket buffer end that client's session.
 */

#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace Session_transport {

	/* what a service does with the sessions the transport delivers */
	struct Report_backend
	{
		struct Opened { void *session; int fd; size_t size; };

		/*
		 * Create a session for the session arguments 'args'
		 *
		 * 'fd' is the buffer's memfd (owned by the backend, -1 if size is 0).
		 * Any exception denies the session.
		 */
		virtual Opened open(char const *args) = 0;
		virtual void   submit(void *session, size_t length) = 0;
		virtual void   close(void *session) = 0;

		virtual ~Report_backend() { }
	};

	/* how the server gets its fds watched by the caller's event loop */
	struct Fd_watcher
	{
		virtual void watch(int fd, std::function<void()> on_readable) = 0;
		virtual void unwatch(int fd) = 0;
		virtual ~Fd_watcher() { }
	};

	class Report_server;
}


class Session_transport::Report_server
{
	private:

		struct Connection
		{
			int   fd;
			void  *session = nullptr;
			size_t size    = 0;
			bool   opened  = false;
		};

		int                 _listen_fd;
		std::string   const _client_name;
		Report_backend     &_backend;
		Fd_watcher         &_watcher;

		std::list<std::unique_ptr<Connection>> _connections { };

		void _accept();
		void _readable(Connection &);
		void _drop(Connection &);
		bool _open(Connection &, char const *label, unsigned long long buffer_size);

		Report_server(Report_server const &) = delete;
		Report_server &operator = (Report_server const &) = delete;

	public:

		/*
		 * Serve the sessions of client 'client_name' arriving at 'listen_fd'
		 * (a listening SOCK_SEQPACKET socket, owned from now on)
		 */
		Report_server(int listen_fd, char const *client_name,
		              Report_backend &, Fd_watcher &);

		~Report_server();

		size_t connections() const { return _connections.size(); }
};
