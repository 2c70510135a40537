/*
 * Wire format of cross-process Report sessions
 *
 * One session is one SOCK_SEQPACKET connection on a Unix-domain socket, so
 * every message below is exactly one packet and nothing needs framing. A
 * packet of any other size ends the connection.
 *
 *   client -> server  OPEN      value = requested buffer_size, label = the
 *                               client's report label (NUL-terminated)
 *   server -> client  OPENED    value = size of the buffer the server
 *                               allocated; if value > 0 the packet carries
 *                               the buffer's memfd (SCM_RIGHTS), sealed
 *                               against shrinking and growing
 *                     DENIED    value = 0, the session was refused
 *   client -> server  SUBMIT    value = number of valid bytes (the server
 *                               clamps it to the buffer size)
 *   server -> client  SUBMITTED value = 0, the submission was handled
 *   closing the connection closes the session.
 *
 * The server, not the client, decides the client part of the session label:
 * init gives each client component its own listening socket, and the
 * server prefixes "<client> -> " to the label the client sent.
 */

#pragma once

#include <cstddef>
#include <cstdint>

namespace Session_transport {

	enum class Op : uint32_t { OPEN = 1, OPENED = 2, DENIED = 3, SUBMIT = 4, SUBMITTED = 5 };

	enum { LABEL_MAX = 160 };

	/* largest buffer a client may ask for */
	static constexpr uint64_t MAX_BUFFER_SIZE = 64ull << 20;

	struct Message
	{
		uint32_t magic = MAGIC;
		Op       op    = Op::OPEN;
		uint64_t value = 0;
		char     label[LABEL_MAX] { };

		static constexpr uint32_t MAGIC = 0x31525747; /* "GWR1" */
	};

	/* send one message, with an optional fd; false if the peer is gone */
	bool send_message(int socket, Message const &, int fd = -1, bool nonblocking = false);

	enum class Receive_result { OK, CLOSED, MALFORMED, AGAIN };

	/*
	 * Receive one message. '*fd' (if given) receives a passed fd or -1;
	 * fds passed where none is wanted are closed.
	 */
	Receive_result receive_message(int socket, Message &, int *fd, bool nonblocking);
}
