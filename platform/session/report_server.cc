/*
 * Server side of cross-process Report sessions
 */

#define _GNU_SOURCE 1
#include <session/report_server.h>
#include <session/report_wire.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Session_transport;


namespace {

	/* a label goes into a quoted session argument: keep it printable, no quotes */
	bool valid_label(char const *label)
	{
		for (char const *c = label; *c; c++)
			if ((unsigned char)*c < 0x20 || *c == '"' || *c == 0x7f) return false;
		return true;
	}

	/* the client must not be able to shrink the buffer under our mapping */
	bool seal(int fd, size_t size)
	{
		// A buffer that already has both seals is left alone, since adding seals fails once
		// F_SEAL_SEAL is set.
		unsigned const wanted = F_SEAL_SHRINK | F_SEAL_GROW;
		int seals = fcntl(fd, F_GET_SEALS);
		if (seals < 0) return false;
		if (((unsigned)seals & wanted) != wanted
		 && fcntl(fd, F_ADD_SEALS, wanted | F_SEAL_SEAL) < 0)
			return false;

		// Checked after sealing, when the size can no longer change.
		struct stat st { };
		return fstat(fd, &st) == 0 && (size_t)st.st_size >= size;
	}
}


Report_server::Report_server(int listen_fd, char const *client_name,
                             Report_backend &backend, Fd_watcher &watcher)
:
	_listen_fd(listen_fd), _client_name(client_name),
	_backend(backend), _watcher(watcher)
{
	// _accept() loops until accept4() fails, so a blocking listener would stall the event loop
	// there.
	fcntl(_listen_fd, F_SETFL, fcntl(_listen_fd, F_GETFL) | O_NONBLOCK);
	fcntl(_listen_fd, F_SETFD, FD_CLOEXEC);
	_watcher.watch(_listen_fd, [this] () { _accept(); });
}


Report_server::~Report_server()
{
	// Each _drop() removes the front entry. It calls the watcher and the backend, so both must
	// outlive the server.
	while (!_connections.empty())
		_drop(*_connections.front());

	_watcher.unwatch(_listen_fd);
	::close(_listen_fd);
}


void Report_server::_accept()
{
	for (;;) {
		int const fd = accept4(_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) return;

		_connections.push_back(std::make_unique<Connection>(Connection { fd }));
		Connection &c = *_connections.back();
		// The handler keeps a reference to the connection. It stays valid as the list changes
		// because each Connection has its own heap allocation.
		_watcher.watch(fd, [this, &c] () { _readable(c); });
	}
}


bool Report_server::_open(Connection &c, char const *label, unsigned long long buffer_size)
{
	std::string const full = _client_name + " -> " + label;

	// The limit covers the joined label: with a client named "app", the prefix takes 7 characters
	// and leaves 152 for the client's label.
	if (!valid_label(label) || full.size() >= LABEL_MAX || buffer_size > MAX_BUFFER_SIZE)
		return false;

	/* the transport plays the parent: it donates the quota the buffer needs */
	char args[LABEL_MAX + 128];
	// A request for 4096 bytes yields ram_quota=20480 and buffer_size=4096.
	snprintf(args, sizeof(args), "label=\"%s\", ram_quota=%llu, cap_quota=4, buffer_size=%llu",
	         full.c_str(), buffer_size + 16384, buffer_size);

	Report_backend::Opened opened { };
	try { opened = _backend.open(args); }
	catch (...) { return false; }

	if (opened.size > 0 && !seal(opened.fd, opened.size)) {
		_backend.close(opened.session);
		return false;
	}

	Message reply { };
	reply.op    = Op::OPENED;
	reply.value = opened.size;
	if (!send_message(c.fd, reply, opened.size > 0 ? opened.fd : -1, true)) {
		_backend.close(opened.session);
		return false;
	}
	// Recorded only once the reply is sent: the failure paths above close the session themselves,
	// and _drop() would close it a second time if 'opened' were already set.
	c.session = opened.session;
	c.size    = opened.size;
	c.opened  = true;
	return true;
}


void Report_server::_readable(Connection &c)
{
	/* handle what is queued, but give other clients a turn after a while */
	for (unsigned i = 0; i < 16; i++) {

		Message msg { };
		Receive_result const r = receive_message(c.fd, msg, nullptr, true);
		if (r == Receive_result::AGAIN) return;
		if (r != Receive_result::OK) { _drop(c); return; }

		// The label comes from the client and may lack its NUL, which valid_label() and the string
		// concatenation rely on.
		msg.label[LABEL_MAX - 1] = 0;

		if (!c.opened && msg.op == Op::OPEN) {
			if (!_open(c, msg.label, msg.value)) {
				Message denied { };
				denied.op = Op::DENIED;
				send_message(c.fd, denied, -1, true);
				_drop(c);
				return;
			}
			continue;
		}

		// With a 4096-byte buffer, a SUBMIT of 5000 reaches the backend as 4096.
		if (c.opened && msg.op == Op::SUBMIT) {
			/* a length beyond the buffer is never passed on */
			size_t const length = msg.value < c.size ? (size_t)msg.value : c.size;
			try { _backend.submit(c.session, length); }
			catch (...) { _drop(c); return; }

			Message done { };
			done.op = Op::SUBMITTED;
			if (!send_message(c.fd, done, -1, true)) { _drop(c); return; }
			continue;
		}

		/* anything else is a protocol violation */
		_drop(c);
		return;
	}
}


void Report_server::_drop(Connection &c)
{
	// Unwatched before closing, because the next accepted connection may get the same descriptor
	// number.
	_watcher.unwatch(c.fd);
	::close(c.fd);

	// remove_if() destroys 'c', so the session pointer is saved first. Callers must not touch the
	// connection after _drop().
	void *session = c.opened ? c.session : nullptr;

	_connections.remove_if([&] (std::unique_ptr<Connection> const &p) { return p.get() == &c; });

	if (session) _backend.close(session);
}
