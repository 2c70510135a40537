/*
 * Cross-process Report session transport: client and server over a real
 * Unix-domain socket, the server on its own thread
 */

#include <session/report_client.h>
#include <session/report_server.h>
#include <session/report_wire.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Session_transport;

namespace {

// Runs Report_server on its own thread against Report_client or a raw socket in the test's thread.
// Wire binds the listening socket, hands it to the server and lets the thread drive Poll_watcher,
// whose callbacks lead into Test_backend. The backend records what it is asked to do as text
// events under a mutex, and the tests compare those or wait for one to appear. Poll_watcher has no
// lock, so the thread starts after the server is built and is joined before the server is
// destroyed.
struct Poll_watcher : Fd_watcher
{
	std::map<int, std::function<void()>> fds { };

	void watch(int fd, std::function<void()> fn) override { fds[fd] = fn; }
	void unwatch(int fd) override { fds.erase(fd); }

	// The timeout bounds how long the thread takes to notice the stop flag when no descriptor is
	// ready.
	void poll_once(int timeout_ms)
	{
		std::vector<pollfd> p;
		for (auto &e : fds) p.push_back({ e.first, POLLIN, 0 });
		if (::poll(p.data(), p.size(), timeout_ms) <= 0) return;
		for (pollfd const &e : p) {
			if (!e.revents) continue;
			// Looked up again because a callback that ran earlier in this round may have removed
			// the descriptor.
			auto it = fds.find(e.fd);
			// The callback is copied before the call: it may unwatch its own descriptor, and
			// erasing the map entry would destroy the function while it runs.
			if (it != fds.end()) { auto fn = it->second; fn(); }
		}
	}
};

/* allocates sealable memfds the way the run back end's RAM does */
struct Test_backend : Report_backend
{
	struct Session { std::string args; int fd; size_t size; };

	std::mutex               mutex { };
	std::vector<std::string> events { };
	std::vector<Session *>   sessions { };

	Opened open(char const *args) override
	{
		std::string const a(args);
		size_t const pos = a.find("buffer_size=");
		// The key "buffer_size=" is 12 characters long, so parsing starts at the first digit and
		// stops at the first character that is not one.
		size_t const requested = std::stoull(a.substr(pos + 12));
		// Rounds up to whole pages of 4096 bytes: 5000 becomes 8192, 4096 stays as it is, and 0
		// stays 0 and gets no memfd.
		size_t const size = (requested + 4095) & ~size_t(4095);

		int fd = -1;
		if (size) {
			fd = memfd_create("report", MFD_CLOEXEC | MFD_ALLOW_SEALING);
			if (ftruncate(fd, size) < 0) throw Genode::Out_of_ram();
		}
		auto *s = new Session { a, fd, size };
		std::lock_guard<std::mutex> guard(mutex);
		events.push_back("open " + a);
		sessions.push_back(s);
		return { s, fd, size };
	}

	void submit(void *session, size_t length) override
	{
		auto *s = (Session *)session;
		std::string content;
		if (length) {
			void *base = mmap(nullptr, s->size, PROT_READ, MAP_SHARED, s->fd, 0);
			// The recorded text ends at the first zero byte, so submitting 8192 bytes of a
			// zero-filled buffer that starts with "<state/>" records just that text after the
			// length.
			content.assign((char const *)base, strnlen((char const *)base, length));
			munmap(base, s->size);
		}
		std::lock_guard<std::mutex> guard(mutex);
		events.push_back("submit " + std::to_string(length) + " " + content);
	}

	// Frees the session together with its descriptor, so the pointer held in sessions dangles from
	// here on.
	void close(void *session) override
	{
		auto *s = (Session *)session;
		std::lock_guard<std::mutex> guard(mutex);
		events.push_back("close");
		if (s->fd >= 0) ::close(s->fd);
		delete s;
	}

	std::vector<std::string> snapshot()
	{
		std::lock_guard<std::mutex> guard(mutex);
		return events;
	}
};

struct Wire : testing::Test
{
	// The process id keeps test processes that run at the same time from sharing a socket path.
	std::string const path = "/tmp/gw-wire-" + std::to_string(getpid()) + ".sock";

	Test_backend  backend { };
	Poll_watcher  watcher { };

	std::unique_ptr<Report_server> server { };
	std::atomic<bool> stop { false };
	std::thread thread { };

	sockaddr_un address() const
	{
		sockaddr_un addr { };
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, path.c_str());
		return addr;
	}

	/* a raw client, for packets Report_client never sends; -1 on failure */
	int raw_connect() const
	{
		int const fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
		sockaddr_un const addr = address();
		if (fd >= 0 && connect(fd, (sockaddr const *)&addr, sizeof(addr)) == 0)
			return fd;
		if (fd >= 0) ::close(fd);
		return -1;
	}

	static bool send_open(int fd, uint64_t buffer_size)
	{
		Message open { };
		open.op = Op::OPEN; open.value = buffer_size;
		strcpy(open.label, "x");
		return send_message(fd, open);
	}

	void SetUp() override
	{
		int const fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
		sockaddr_un const addr = address();
		// A socket file left behind by an earlier run with the same process id would make bind
		// fail.
		unlink(path.c_str());
		ASSERT_EQ(0, bind(fd, (sockaddr const *)&addr, sizeof(addr)));
		ASSERT_EQ(0, listen(fd, 8));

		server = std::make_unique<Report_server>(fd, "sensor", backend, watcher);
		thread = std::thread([this] () { while (!stop) watcher.poll_once(10); });
	}

	// Joins the thread before destroying the server, since the thread may be inside one of its
	// callbacks. A second call does nothing more, which lets a test stop the server early and
	// TearDown call this again.
	void stop_server()
	{
		stop = true;
		if (thread.joinable()) thread.join();
		server.reset();
	}

	void TearDown() override { stop_server(); unlink(path.c_str()); }

	/* the server handles a close asynchronously */
	bool wait_for_event(std::string const &e)
	{
		// Gives up after 200 rounds of 5 ms, about one second.
		for (unsigned i = 0; i < 200; i++) {
			for (auto const &s : backend.snapshot()) if (s == e) return true;
			usleep(5000);
		}
		return false;
	}
};

}


TEST_F(Wire, session_round_trip)
{
	{
		Report_client client(path.c_str(), "state", 5000);
		ASSERT_EQ(8192u, client.size());

		strcpy(client.buffer(), "<state/>");
		client.submit(8);

		/* a length beyond the buffer is clamped by the server */
		client.submit(10000);
	}
	// Leaving the block destroyed the client; its close is the last event, so the log is complete
	// once it shows up.
	ASSERT_TRUE(wait_for_event("close"));

	auto const events = backend.snapshot();
	ASSERT_EQ(4u, events.size());
	// The label joins "sensor", given to the server in SetUp, with the client's own "state";
	// buffer_size is the requested 5000, not the rounded size.
	EXPECT_EQ("open label=\"sensor -> state\", ram_quota=21384, cap_quota=4, buffer_size=5000", events[0]);
	EXPECT_EQ("submit 8 <state/>", events[1]);
	EXPECT_EQ("submit 8192 <state/>", events[2]);
}


TEST_F(Wire, session_without_buffer)
{
	Report_client client(path.c_str(), "empty", 0);
	EXPECT_EQ(0u, client.size());
	EXPECT_EQ(nullptr, client.buffer());
	client.submit(100);
	// The length 100 is cut to 0 for a session without a buffer, and the empty content leaves the
	// trailing space in the event.
	EXPECT_TRUE(wait_for_event("submit 0 "));
}


TEST_F(Wire, client_cannot_shrink_the_buffer)
{
	/* the server maps the memfd: shrinking it would fault the server */
	int const fd = raw_connect();
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_open(fd, 4096));

	Message reply { };
	int memfd = -1;
	ASSERT_EQ(Receive_result::OK, receive_message(fd, reply, &memfd, false));
	ASSERT_EQ(Op::OPENED, reply.op);
	ASSERT_GE(memfd, 0);
	// The size has to be fixed in both directions: neither cutting to 0 nor growing to 1 MiB may
	// succeed.
	EXPECT_NE(0, ftruncate(memfd, 0));
	EXPECT_NE(0, ftruncate(memfd, 1 << 20));
	::close(memfd);
	::close(fd);
}


TEST_F(Wire, refused_sessions)
{
	struct Case { std::string label; size_t buffer_size; };
	Case const cases[] = {
		{ "with \"quote\"", 4096 },        /* would break the session arguments */
		{ "line\nbreak", 4096 },
		{ "huge", size_t(MAX_BUFFER_SIZE) + 1 },
		{ std::string(150, 'l'), 4096 },    /* too long with "sensor -> " */
	};
	for (Case const &c : cases)
		EXPECT_THROW(Report_client(path.c_str(), c.label.c_str(), c.buffer_size),
		             Genode::Service_denied) << c.label;

	// A refusal has to come before the backend is asked, so no open event may exist, not even one
	// followed by a close.
	for (auto const &e : backend.snapshot())
		EXPECT_EQ(std::string::npos, e.find("open")) << e;
}


TEST_F(Wire, no_service)
{
	EXPECT_THROW(Report_client("/tmp/gw-wire-nonexistent.sock", "x", 4096), Genode::Service_denied);
}


TEST_F(Wire, peer_gone_is_a_failure_not_a_hang)
{
	Report_client client(path.c_str(), "state", 4096);
	client.submit(0);

	stop_server();

	// Tried twice, because a session that has already failed must keep throwing instead of waiting
	// for an answer.
	EXPECT_THROW(client.submit(1), Genode::Ipc_error);
	EXPECT_THROW(client.submit(1), Genode::Ipc_error);
}


TEST_F(Wire, malformed_packet_ends_the_session)
{
	int const fd = raw_connect();
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_open(fd, 0));
	Message reply { };
	ASSERT_EQ(Receive_result::OK, receive_message(fd, reply, nullptr, false));

	char junk[3] = { 1, 2, 3 };
	// Three bytes are fewer than a Message holds, so the server's receive_message reports
	// MALFORMED.
	ASSERT_EQ(3, send(fd, junk, sizeof(junk), MSG_NOSIGNAL));
	EXPECT_TRUE(wait_for_event("close"));

	/* the server hung up on us */
	EXPECT_EQ(Receive_result::CLOSED, receive_message(fd, reply, nullptr, false));
	::close(fd);
}
