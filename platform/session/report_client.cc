/*
 * Client side of a cross-process Report session
 */

#include <session/report_client.h>
#include <session/report_wire.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Session_transport;


namespace {

	/* wait for the reply, bounded so that a stuck server cannot hang us */
	Receive_result receive_reply(int socket, Message &msg, int *fd)
	{
		pollfd p { socket, POLLIN, 0 };
		int r;
		do { r = poll(&p, 1, Report_client::REPLY_TIMEOUT_MS); } while (r < 0 && errno == EINTR);
		// A timeout (0) and a poll error both count as CLOSED, so callers need only test for OK.
		if (r <= 0) return Receive_result::CLOSED;
		return receive_message(socket, msg, fd, true);
	}
}


Report_client::Report_client(char const *socket_path, char const *label, size_t buffer_size)
{
	sockaddr_un addr { };
	addr.sun_family = AF_UNIX;
	// Both strings need room for their terminating NUL. A label of 159 characters passes here, but
	// the server's limit is tighter because its prefix counts too.
	if (strlen(socket_path) >= sizeof(addr.sun_path) || strlen(label) >= LABEL_MAX)
		throw Session_failed();
	strcpy(addr.sun_path, socket_path);

	_socket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (_socket < 0) throw Session_failed();

	// The destructor does not run when a constructor throws, so every failure from here on must
	// close the socket itself.
	auto fail = [&] () { ::close(_socket); _socket = -1; throw Session_failed(); };

	if (connect(_socket, (sockaddr *)&addr, sizeof(addr)) < 0) fail();

	Message request { };
	request.op    = Op::OPEN;
	request.value = buffer_size;
	strncpy(request.label, label, LABEL_MAX - 1);
	if (!send_message(_socket, request)) fail();

	Message reply { };
	int fd = -1;
	if (receive_reply(_socket, reply, &fd) != Receive_result::OK || reply.op != Op::OPENED) {
		if (fd >= 0) ::close(fd);
		fail();
	}

	if (reply.value > 0) {
		struct stat st { };
		// Touching mapped pages beyond the end of the file raises SIGBUS, so a reply of 8192 with
		// a 4096-byte file is refused.
		bool const usable = fd >= 0 && fstat(fd, &st) == 0
		                 && (uint64_t)st.st_size >= reply.value;
		void *base = usable ? mmap(nullptr, reply.value, PROT_READ | PROT_WRITE,
		                           MAP_SHARED, fd, 0) : MAP_FAILED;
		// The mapping stays valid without the descriptor.
		if (fd >= 0) ::close(fd);
		if (base == MAP_FAILED) fail();
		_buffer = (char *)base;
		// This is the size the server reported, which may differ from the requested 'buffer_size'.
		_size   = reply.value;
	} else if (fd >= 0) {
		::close(fd);
	}
}


Report_client::~Report_client()
{
	if (_buffer) munmap(_buffer, _size);
	if (_socket >= 0) ::close(_socket);
}


void Report_client::submit(size_t length)
{
	// Only the length crosses the socket; the report itself already lies in the shared buffer.
	Message request { };
	request.op    = Op::SUBMIT;
	request.value = length;

	Message reply { };
	if (!send_message(_socket, request)
	 || receive_reply(_socket, reply, nullptr) != Receive_result::OK
	 || reply.op != Op::SUBMITTED)
		throw Peer_gone();
}
