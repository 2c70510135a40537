/*
 * Sending and receiving the one-packet messages of report_wire.h
 */

#include <session/report_wire.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

using namespace Session_transport;


// Moves one fixed-size Message per packet over a socket, with at most one file descriptor sent
// along as SCM_RIGHTS control data. The sender reports plain success or failure, while the
// receiver sorts the outcome into OK, AGAIN, CLOSED or MALFORMED and closes the descriptors it
// does not hand out. Both repeat a call that a signal interrupted. Messages travel as raw bytes,
// so both ends must agree on the layout of Message.
bool Session_transport::send_message(int socket, Message const &msg, int fd, bool nonblocking)
{
	iovec iov { const_cast<Message *>(&msg), sizeof(msg) };

	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] { };

	msghdr hdr { };
	hdr.msg_iov    = &iov;
	hdr.msg_iovlen = 1;

	if (fd >= 0) {
		hdr.msg_control    = control;
		hdr.msg_controllen = sizeof(control);
		cmsghdr *c = CMSG_FIRSTHDR(&hdr);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type  = SCM_RIGHTS;
		c->cmsg_len   = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &fd, sizeof(int));
	}

	// MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would end the
	// process by default.
	int const flags = MSG_NOSIGNAL | (nonblocking ? MSG_DONTWAIT : 0);
	for (;;) {
		ssize_t const n = sendmsg(socket, &hdr, flags);
		if (n == (ssize_t)sizeof(msg)) return true;
		if (n < 0 && errno == EINTR) continue;
		return false;
	}
}


Receive_result Session_transport::receive_message(int socket, Message &msg, int *fd, bool nonblocking)
{
	if (fd) *fd = -1;

	iovec iov { &msg, sizeof(msg) };

	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] { };

	msghdr hdr { };
	hdr.msg_iov        = &iov;
	hdr.msg_iovlen     = 1;
	hdr.msg_control    = control;
	hdr.msg_controllen = sizeof(control);

	int const flags = MSG_CMSG_CLOEXEC | (nonblocking ? MSG_DONTWAIT : 0);
	ssize_t n;
	do { n = recvmsg(socket, &hdr, flags); } while (n < 0 && errno == EINTR);

	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return Receive_result::AGAIN;
	if (n < 0 && errno == ECONNRESET)
		return Receive_result::CLOSED;
	if (n == 0)
		return Receive_result::CLOSED;

	/* take every passed fd so that none leaks, keep at most the one wanted */
	int received = -1;
	for (cmsghdr *c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
		// The length includes the control header, so that is taken off first: with a 16-byte
		// header and one 4-byte descriptor, (20 - 16) / 4 gives 1.
		size_t const count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < count; i++) {
			int f;
			memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			if (fd && received < 0) received = f;
			else ::close(f);
		}
	}

	// Receive errors not handled above arrive here with n at -1, fail the size test and end as
	// MALFORMED too.
	bool const malformed = n != (ssize_t)sizeof(msg)
	                    || (hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
	                    || msg.magic != Message::MAGIC;
	if (malformed) {
		if (received >= 0) ::close(received);
		return Receive_result::MALFORMED;
	}
	if (fd) *fd = received;
	return Receive_result::OK;
}
