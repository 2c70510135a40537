/*
 * Client side of a cross-process Report session (see report_wire.h)
 */

#pragma once

#include <genode/exception.h>
#include <cstddef>

namespace Session_transport {

	/* the service could not be reached or refused the session */
	using Session_failed = Genode::Service_denied;

	/* the server went away while the session was open */
	using Peer_gone = Genode::Ipc_error;

	class Report_client;
}


class Session_transport::Report_client
{
	private:

		int    _socket = -1;
		char  *_buffer = nullptr;
		size_t _size   = 0;

		Report_client(Report_client const &) = delete;
		Report_client &operator = (Report_client const &) = delete;

	public:

		/* replies later than this count as a dead server */
		enum { REPLY_TIMEOUT_MS = 10000 };

		/*
		 * Open a session at the service listening on 'socket_path'
		 *
		 * \throw Session_failed
		 */
		Report_client(char const *socket_path, char const *label, size_t buffer_size);

		~Report_client();

		/* readable only when the server hung up: it never speaks unasked */
		int    socket_fd() const { return _socket; }

		char  *buffer() { return _buffer; }
		size_t size() const { return _size; }

		/*
		 * Tell the server that the first 'length' bytes of the buffer are
		 * the current report; returns when the server has handled it
		 *
		 * \throw Peer_gone
		 */
		void submit(size_t length);
};
