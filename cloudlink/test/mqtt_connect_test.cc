/*
 * Connection set-up of the MQTT client against peers that never complete it
 *
 * The client's owner has one thread: 'connect' and 'run' must return at
 * once whatever the peer does, and an attempt whose peer stays silent must
 * end so that the next one starts: 20 s of silence before TCP is connected,
 * 120 s after. A peer that answers late is waited for.
 */

#include <cloudlink/mqtt_client.h>

#include <gw_test/loopback.h>
#include <gw_test/mosquitto_broker.h>
#include <gw_test/pki.h>
#include <gw_test/temp_dir.h>

#include "delaying_proxy.h"
#include "mqtt_test.h"

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace Cloudlink_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<unsigned long> connects { };

void on_connect(unsigned long count) { connects.push_back(count); }

struct Fd
{
	int fd;

	explicit Fd(int fd) : fd(fd) { if (fd < 0) throw std::runtime_error("socket failed"); }
	~Fd() { ::close(fd); }

	Fd(Fd const &) = delete;
	Fd &operator = (Fd const &) = delete;
};

sockaddr_in socket_address(std::string const &address)
{
	sockaddr_in a { };
	a.sin_family = AF_INET;
	a.sin_port   = htons(8883);
	inet_pton(AF_INET, address.c_str(), &a.sin_addr);
	return a;
}

std::unique_ptr<Fd> listener(std::string const &address, int backlog)
{
	auto l = std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
	int const on = 1;
	setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	sockaddr_in const a = socket_address(address);
	if (bind(l->fd, (sockaddr const *)&a, sizeof(a)) != 0 || listen(l->fd, backlog) != 0)
		throw std::runtime_error("cannot listen on " + address);
	return l;
}

/*
 * A listener whose accept queue is full: with a backlog of 0 one connection
 * fills it, and Linux drops every further SYN as on a silent network
 */
struct Full_listener
{
	std::unique_ptr<Fd> listening;
	std::unique_ptr<Fd> filler;

	explicit Full_listener(std::string const &address)
	:
		listening(listener(address, 0)),
		filler(std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM, 0)))
	{
		sockaddr_in const a = socket_address(address);
		if (connect(filler->fd, (sockaddr const *)&a, sizeof(a)) != 0)
			throw std::runtime_error("cannot fill the accept queue");
	}
};

/* a TCP peer that accepts every connection and never sends a byte */
struct Silent_peer
{
	std::unique_ptr<Fd>              listening;
	std::vector<std::unique_ptr<Fd>> accepted { };

	explicit Silent_peer(std::string const &address) : listening(listener(address, 8)) { }

	unsigned connections()
	{
		for (int fd; (fd = accept4(listening->fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; )
			accepted.push_back(std::make_unique<Fd>(fd));
		return unsigned(accepted.size());
	}

	/* the client let go of connection 'i': it reads as closed */
	bool closed(unsigned i)
	{
		if (i >= accepted.size())
			return false;

		char buf[4096];
		ssize_t n;
		while ((n = recv(accepted[i]->fd, buf, sizeof(buf), 0)) > 0) { }
		return n == 0;
	}

	/* end the sending side of every connection, leaving it open */
	void end_sending()
	{
		for (auto &fd : accepted)
			shutdown(fd->fd, SHUT_WR);
	}

	/* end every connection with a reset */
	void reset_all()
	{
		linger const abort { 1, 0 };
		for (auto &fd : accepted)
			setsockopt(fd->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
		accepted.clear();
	}
};

/*
 * The client's owner as the agent is one: a run timer every 10 ms that
 * calls 'run', beside which other timers of the owner must keep firing
 */
struct Owner
{
	MQTT::Client &client;

	Timer::Connection               run_timer;
	Genode::Signal_handler<Owner>   run_handler;
	Timer::Connection               other_timer;
	Genode::Signal_handler<Owner>   other_handler;

	unsigned              runs  = 0, others = 0;
	Clock::duration       longest_run { };

	void _handle_run_timer()
	{
		auto const start = Clock::now();
		client.run();
		longest_run = std::max(longest_run, Clock::now() - start);
		runs++;
	}

	void _handle_other_timer() { others++; }

	Owner(Genode::Env &env, MQTT::Client &client)
	:
		client(client),
		run_timer(env), run_handler(env.ep(), *this, &Owner::_handle_run_timer),
		other_timer(env), other_handler(env.ep(), *this, &Owner::_handle_other_timer)
	{
		run_timer.sigh(run_handler);
		run_timer.trigger_periodic(10'000);
		other_timer.sigh(other_handler);
		other_timer.trigger_periodic(200'000);
	}
};

struct Connect : testing::Test
{
	Gw_test::Temp_dir         dir     { "cloudlink_mqtt_connect" };
	Gw_test::Loopback_address address { };
	Gw_test::Test_pki         pki     { dir / "pki" };
	Gw_test::Test_pki::Files  server  = pki.server("server", { }, { address.str() });
	Gw_test::Test_pki::Files  device  = pki.client("device", "device-1");
	std::string               ca_dir  = pki.ca_directory();

	Platform::Test::Env env { };

	Connect() { connects.clear(); }

	std::unique_ptr<MQTT::Client> make_client()
	{
		return std::make_unique<MQTT::Client>(env, "device-1", ca_dir.c_str(),
		                                      device.cert.c_str(), device.key.c_str());
	}

	/* 'connect' returns without waiting for the peer */
	void connect(MQTT::Client &client)
	{
		auto const start = Clock::now();
		client.connect(address.c_str(), "device-1/user", on_connect);
		ASSERT_LT(Clock::now() - start, 500ms) << "connect blocked";
	}

	/* virtual time passes as the owner's run timer drives the client */
	void advance(Genode::uint64_t ms)
	{
		for (Genode::uint64_t i = 0; i < ms / 10; i++) {
			env.advance_ms(10);
			std::this_thread::sleep_for(100us);
		}
	}

	/* as 'advance', until 'done', for at most 'ms' */
	bool advance_until(std::function<bool()> const &done, Genode::uint64_t ms)
	{
		for (Genode::uint64_t i = 0; i < ms / 10 && !done(); i++) {
			env.advance_ms(10);
			std::this_thread::sleep_for(100us);
		}
		return done();
	}

	unsigned reconnecting() const { return Cloudlink_test::reconnecting(env); }
};

}


TEST_F(Connect, dropped_syns_stall_nothing_and_the_attempt_ends_after_20_s)
{
	std::optional<Full_listener> full { std::in_place, address.str() };

	auto client = make_client();
	Owner owner { env, *client };
	ASSERT_NO_FATAL_FAILURE(connect(*client));

	/* attempt of 'connect' under way: silence until its SYNs went 20 s unanswered */
	advance(19'990);
	EXPECT_TRUE(env.log().empty()) << env.log().front().text;
	EXPECT_FALSE(client->connected());

	advance(10);
	EXPECT_EQ(errors(env), (Strings {
		"failed to connect MQTT client: Connection timed out",
		"failed to run MQTT client loop: The client is not currently connected." }));
	EXPECT_EQ(reconnecting(), 0u);

	/*
	 * The next attempt after the first wait, as well unanswered, ends the
	 * same way (a short first and second wait may bring a further attempt
	 * within the same span, so the span ends with the first one's end)
	 */
	ASSERT_TRUE(advance_until([&] {
		return env.logged(Log_level::ERROR, "failed to reconnect: Connection timed out"); },
		FIRST_WAIT_US / 1000 + 20'000));
	EXPECT_EQ(reconnecting(), 1u);

	/* the owner's timers fired all along; no step of the client stalled */
	EXPECT_EQ(owner.runs, env.now_us() / 10'000);
	EXPECT_EQ(owner.others, env.now_us() / 200'000);
	EXPECT_LT(owner.longest_run, 50ms);
	EXPECT_TRUE(connects.empty());

	/* a broker takes the address: a later attempt connects */
	full.reset();
	Gw_test::Mosquitto_broker broker { { .address  = address.str(),
	                                     .dir      = dir / "broker",
	                                     .cafile   = pki.ca().cert,
	                                     .certfile = server.cert,
	                                     .keyfile  = server.key } };

	for (unsigned i = 0; i < 3'000 && connects.empty(); i++) {   /* the second wait is shorter */
		env.advance_ms(10);
		std::this_thread::sleep_for(1ms);
	}
	ASSERT_EQ(connects.size(), 1u) << broker.log();
	EXPECT_TRUE(client->connected());

	/* the callback counts every attempt since 'connect' */
	EXPECT_GE(connects[0], 2u);
	EXPECT_EQ(connects[0], reconnecting());
	EXPECT_LT(owner.longest_run, 50ms);
}


TEST_F(Connect, attempt_to_a_silent_peer_ends_after_120_s_of_silence)
{
	Silent_peer peer { address.str() };

	auto client = make_client();
	Owner owner { env, *client };
	ASSERT_NO_FATAL_FAILURE(connect(*client));

	auto connections = [&] (unsigned n) {
		for (unsigned i = 0; i < 500 && peer.connections() < n; i++)
			std::this_thread::sleep_for(1ms);
		return peer.connections();
	};
	ASSERT_EQ(connections(1), 1u);

	/* the peer's kernel acknowledged our first bytes within a step, nothing came since */
	advance(119'900);
	EXPECT_TRUE(env.log().empty()) << env.log().front().text;
	EXPECT_EQ(connections(2), 1u);

	/*
	 * One attempt per 120 s of silence after its wait, each on a new
	 * connection, which closes the one before
	 */
	struct Step { unsigned attempt; Genode::uint64_t wait_ms; char const *error; } const steps[] = {
		{ 1, 0,                    "failed to connect MQTT client: Connection timed out" },
		{ 2, FIRST_WAIT_US / 1000,  "failed to reconnect: Connection timed out" },
		{ 3, SECOND_WAIT_US / 1000, "failed to reconnect: Connection timed out" },
	};
	for (Step const &s : steps) {
		SCOPED_TRACE(s.attempt);
		env.clear_log();
		Genode::uint64_t const start_us = env.now_us();
		ASSERT_TRUE(advance_until([&] { return errors(env).size() == 2; }, s.wait_ms + 120'200));
		if (s.attempt > 1) {
			EXPECT_GE(env.now_us() - start_us, 120'000'000u); }

		EXPECT_EQ(errors(env), (Strings { s.error,
			"failed to run MQTT client loop: The client is not currently connected." }));
		EXPECT_EQ(reconnecting(), s.attempt > 1 ? 1u : 0u);
		EXPECT_EQ(connections(s.attempt), s.attempt);
		if (s.attempt > 1) {
			EXPECT_TRUE(peer.closed(s.attempt - 2)); }
	}
	EXPECT_TRUE(connects.empty());
	EXPECT_FALSE(client->connected());
	EXPECT_LT(owner.longest_run, 50ms);
}


/*
 * A peer that ends its side during the TLS handshake leaves the client's
 * socket readable at its end for good. The client reads its socket when
 * it is readable: such an end must not keep the owner's thread busy, the
 * attempt ends as with the poll alone.
 */
TEST_F(Connect, a_peer_ending_the_handshake_keeps_no_one_busy)
{
	Silent_peer peer { address.str() };

	auto client = make_client();
	Owner owner { env, *client };
	ASSERT_NO_FATAL_FAILURE(connect(*client));

	for (unsigned i = 0; i < 500 && peer.connections() < 1; i++)
		std::this_thread::sleep_for(1ms);
	ASSERT_EQ(peer.connections(), 1u);
	advance(100);
	peer.end_sending();

	/* a busy entrypoint would never become idle: the test back end throws */
	std::clock_t const cpu = std::clock();
	EXPECT_NO_THROW(advance(FIRST_WAIT_US / 1000 + 100));
	EXPECT_LT(double(std::clock() - cpu) / CLOCKS_PER_SEC, 0.5);
	EXPECT_EQ(owner.runs, env.now_us() / 10'000);

	EXPECT_EQ(reconnecting(), 1u);
	EXPECT_EQ(errors(env), (Strings {
		"OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading",
		"failed to run MQTT client loop: A TLS error occurred.",
		"failed to run MQTT client loop: The client is not currently connected." }));
	EXPECT_TRUE(connects.empty());
}


/*
 * The listener goes away while the attempt's SYN waits for its
 * retransmission: the retransmitted SYN is refused. libmosquitto keeps
 * such a socket as if the handshake were pending; the attempt ends at once
 * nevertheless, and so does the next, refused within its connect call.
 */
TEST_F(Connect, refusal_of_a_retransmitted_syn_ends_the_attempt_at_once)
{
	std::optional<Full_listener> full { std::in_place, address.str() };

	auto client = make_client();
	ASSERT_NO_FATAL_FAILURE(connect(*client));
	full.reset();

	/* the kernel retransmits the SYN after about 1 s: real time passes, virtual time stands still */
	run_until(env, *client, [&] { return errors(env).size() >= 2; });
	EXPECT_EQ(errors(env), (Strings {
		"failed to connect MQTT client: Connection refused",
		"failed to run MQTT client loop: The client is not currently connected." }));
	EXPECT_EQ(reconnecting(), 0u);   /* that one waits first */
	EXPECT_EQ(env.now_us(), 0u);
	EXPECT_TRUE(connects.empty());
}


/*
 * A broker behind a link that holds every byte 1.5, 3, 5 or 50 s each way:
 * the TLS handshake and CONNECT take several such round trips, far more
 * than 10 s, and the attempt is waited for since the peer keeps answering.
 * At 50 s the set-up takes longer than the 120 s a silent peer is given,
 * though no silence lasts that long. A publication meanwhile waits for it
 * instead of starting another.
 */
TEST_F(Connect, a_broker_behind_a_slow_link_is_connected_at_the_first_attempt)
{
	enum { BROKER_PORT = 8884 };
	Gw_test::Mosquitto_broker broker { { .address  = address.str(),
	                                     .port     = BROKER_PORT,
	                                     .dir      = dir / "broker",
	                                     .cafile   = pki.ca().cert,
	                                     .certfile = server.cert,
	                                     .keyfile  = server.key } };

	for (Genode::uint64_t const delay_ms : { 1'500, 3'000, 5'000, 50'000 }) {
		SCOPED_TRACE(delay_ms);
		connects.clear();
		env.clear_log();

		Delaying_proxy proxy { address.str(), 8883, BROKER_PORT, delay_ms };
		auto client = make_client();
		Owner owner { env, *client };
		ASSERT_NO_FATAL_FAILURE(connect(*client));

		/* the owner publishes meanwhile, as the agent its reported properties each second */
		Genode::uint64_t const start_ms = env.now_us() / 1000;
		for (unsigned i = 0; i < 40'000 && connects.empty(); i++) {
			env.advance_ms(10);
			proxy.pump(env.now_us() / 1000);
			if (i % 100 == 0)
				client->publish("$iothub/twin/PATCH/properties/reported/?$rid=1");
			std::this_thread::sleep_for(50us);
		}
		ASSERT_EQ(connects, std::vector<unsigned long> { 0 }) << broker.log();
		EXPECT_TRUE(client->connected());
		EXPECT_EQ(reconnecting(), 0u);
		EXPECT_EQ(errors(env), Strings { });
		EXPECT_EQ(proxy.connections(), 1u);

		/* TCP is immediate here; TLS and CONNECT take more than two round trips */
		EXPECT_GE(env.now_us() / 1000 - start_ms, 4 * delay_ms);
	}
}
