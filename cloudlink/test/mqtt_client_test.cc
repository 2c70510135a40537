/*
 * Tests of the MQTT client against a mosquitto broker on loopback
 *
 * The broker has a TLS listener on port 8883 and requires client
 * certificates; the client trusts a CA directory and checks the host name
 * (the broker's address is in its certificate).
 */

#include <cloudlink/mqtt_client.h>

#include <gw_test/loopback.h>
#include <gw_test/mosquitto_broker.h>
#include <gw_test/pki.h>
#include <gw_test/process.h>
#include <gw_test/temp_dir.h>

#include <mosquitto.h>
#include <malloc.h>

#include "mqtt_test.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace Cloudlink_test;
using Clock   = std::chrono::steady_clock;

/*
 * The client's log callback, as it installs it at libmosquitto: this
 * definition comes first in the symbol lookup, records what the client
 * installs and what libmosquitto hands it, and passes everything on.
 */
namespace {

	using Log_callback = void (*)(mosquitto *, void *, int, char const *);

	// 'installed' is set when a client registers its callback; 'mosq' and 'client' follow with the
	// first message that libmosquitto logs. The fixture empties just 'calls' between tests, so the
	// pointers may still stem from an earlier client.
	struct Library_log
	{
		struct Call { int level; std::string text; };

		Log_callback      installed { nullptr };
		mosquitto        *mosq      { nullptr };
		void             *client    { nullptr };
		std::vector<Call> calls     { };
	};

	Library_log library_log { };

	void recording_log_callback(mosquitto *mosq, void *client, int level, char const *text)
	{
		// Both pointers are kept so that a test can call the client's callback directly with the
		// arguments libmosquitto would use.
		library_log.mosq   = mosq;
		library_log.client = client;
		library_log.calls.push_back({ level, text });
		library_log.installed(mosq, client, level, text);
	}
}

extern "C" void mosquitto_log_callback_set(mosquitto *mosq, Log_callback callback)
{
	// Looked up once. Calling the function by its name would end up here again and recurse without
	// end.
	static auto const real = next_definition<void (*)(mosquitto *, Log_callback)>("mosquitto_log_callback_set");

	library_log.installed = callback;
	// A null callback is passed on as null. With the recorder in its place, the next library
	// message would be forwarded through a null pointer.
	real(mosq, callback ? recording_log_callback : nullptr);
}

namespace {

/* libmosquitto's warnings and errors become log lines of that level, all else is dropped */
void expect_library_log_mapped(Platform::Test::Env const &env)
{
	// Lines are matched by text. Each comparison works in both directions: a warning must appear
	// as a warning, and whatever appears as a warning must have been one. The same holds for
	// errors, and nothing may arrive at the plain LOG level.
	for (Library_log::Call const &call : library_log.calls) {
		unsigned const warnings = count(env, Log_level::WARNING, call.text);
		unsigned const errs     = count(env, Log_level::ERROR,   call.text);
		unsigned const logs     = count(env, Log_level::LOG,     call.text);
		SCOPED_TRACE(std::to_string(call.level) + " " + call.text);
		EXPECT_EQ(logs, 0u);
		EXPECT_EQ(warnings > 0, call.level == MOSQ_LOG_WARNING);
		EXPECT_EQ(errs > 0,     call.level == MOSQ_LOG_ERR);
	}
}

/* what the plain-function callbacks saw */
struct Record
{
	struct Message { std::string callback, topic, payload; };

	std::vector<unsigned long> connects { };
	std::vector<Message>       messages { };
	std::function<void()>      on_message { };  /* runs inside the callback */
	std::function<void()>      on_connected { };  /* runs inside the connect callback */
	std::vector<std::string>   events   { };    /* subscriptions and connect callbacks */
	std::vector<int>           sockets  { };    /* libmosquitto's, as the client asked for them */
};

// The client takes plain functions, which carry no state, so they reach the current test's record
// through this pointer. The fixture sets it and resets it to null; the callbacks use it unchecked
// and must therefore not run outside the fixture's lifetime.
Record *record;

void on_connect(unsigned long count)
{
	record->connects.push_back(count);
	record->events.push_back("connected");
	if (record->on_connected) record->on_connected();
}

// Gives two distinct functions from one body, each marking its messages with its own name. The
// names are arrays at namespace scope because a string literal cannot be a template argument.
template <char const *NAME>
void on_message(MQTT::Topic const &topic, JSON::Object const &payload)
{
	// Recorded before the hook runs, so a message whose hook throws still counts.
	record->messages.push_back({ NAME, topic.string(), payload.text() });
	if (record->on_message) record->on_message();
}

char const A[] = "a", B[] = "b";
auto const callback_a = on_message<A>;
auto const callback_b = on_message<B>;

/* the test's own peer on the broker, plain libmosquitto */
struct Peer
{
	struct Message { std::string topic, payload; };

	mosquitto           *mosq;
	bool                 connected = false;
	std::vector<Message> received { };

	Peer(std::string const &address, std::string const &ca_dir, Gw_test::Test_pki::Files const &id,
	     char const *client_id = "peer", bool clean_session = true)
	: mosq((mosquitto_lib_init(), mosquitto_new(client_id, clean_session, this)))
	{
		mosquitto_connect_callback_set(mosq, [] (mosquitto *, void *p, int rc) {
			static_cast<Peer *>(p)->connected = (rc == 0); });
		mosquitto_message_callback_set(mosq, [] (mosquitto *, void *p, mosquitto_message const *m) {
			static_cast<Peer *>(p)->received.push_back({ m->topic,
				std::string((char const *)m->payload, size_t(m->payloadlen)) }); });
		mosquitto_tls_set(mosq, nullptr, ca_dir.c_str(), id.cert.c_str(), id.key.c_str(), nullptr);
		if (mosquitto_connect(mosq, address.c_str(), 8883, 60) != MOSQ_ERR_SUCCESS)
			throw std::runtime_error("peer cannot connect");
		loop_until([&] { return connected; });
		if (!connected)
			throw std::runtime_error("peer not acknowledged");
	}

	~Peer() { mosquitto_disconnect(mosq); mosquitto_destroy(mosq); mosquitto_lib_cleanup(); }

	// Drives the peer alone, for at most about five seconds; the client under test is not run
	// meanwhile. The condition is asked once more at the end, so that an event in the last step
	// still counts.
	bool loop_until(std::function<bool()> const &done)
	{
		auto const deadline = Clock::now() + std::chrono::seconds(5);
		while (!done() && Clock::now() < deadline)
			mosquitto_loop(mosq, 5, 1);
		return done();
	}

	void subscribe(char const *topic)
	{
		int mid = 0;
		bool acked = false;
		mosquitto_subscribe_callback_set(mosq, [] (mosquitto *, void *p, int, int, int const *) {
			*static_cast<bool *>(static_cast<Peer *>(p)->_ack) = true; });
		// The flag lives on this stack frame, hence the reset below once the wait is over. Waiting
		// for the acknowledgement ensures that messages published afterwards are not missed.
		_ack = &acked;
		// Resolves to the recording definition further down, so a subscription of the peer is
		// added to the test's events as well.
		mosquitto_subscribe(mosq, &mid, topic, 1);
		loop_until([&] { return acked; });
		_ack = nullptr;
	}

	void publish(char const *topic, std::string const &payload)
	{
		bool done = false;
		mosquitto_publish_callback_set(mosq, [] (mosquitto *, void *p, int) {
			*static_cast<bool *>(static_cast<Peer *>(p)->_ack) = true; });
		_ack = &done;
		// With QoS 1 the publish callback runs on the broker's acknowledgement. When this method
		// returns in time, the broker has the message, which also keeps successive publishes in
		// order.
		mosquitto_publish(mosq, nullptr, topic, int(payload.size()),
		                  payload.empty() ? nullptr : payload.data(), 1, false);
		loop_until([&] { return done; });
		_ack = nullptr;
	}

	// Points to the flag of the subscribe or publish in progress and is null in between. One
	// pointer is enough, as both methods block until they are done.
	void *_ack = nullptr;
};

}

/* records what the client subscribes, in its order with the connect callback */
extern "C" int mosquitto_subscribe(mosquitto *mosq, int *mid, char const *topic, int qos)
{
	static auto const real = next_definition<int (*)(mosquitto *, int *, char const *, int)>("mosquitto_subscribe");

	// Tests without the fixture have no record; their calls are just passed on.
	if (record)
		record->events.push_back(std::string("subscribe ") + topic + " QoS " + std::to_string(qos));
	return real(mosq, mid, topic, qos);
}

/* records the sockets the client follows */
extern "C" int mosquitto_socket(mosquitto *mosq)
{
	static auto const real = next_definition<int (*)(mosquitto *)>("mosquitto_socket");

	int const sock = real(mosq);
	if (record && sock >= 0 && (record->sockets.empty() || record->sockets.back() != sock))
		record->sockets.push_back(sock);
	return sock;
}

namespace {

struct Mqtt : testing::Test
{
	Gw_test::Temp_dir         dir     { "cloudlink_mqtt" };
	Gw_test::Loopback_address address { };
	Gw_test::Test_pki         pki     { dir / "pki" };
	// The certificate names the broker's loopback address, since the client connects by address
	// and checks it against the certificate.
	Gw_test::Test_pki::Files  server  = pki.server("server", { "hub.test" }, { address.str() });
	Gw_test::Test_pki::Files  device  = pki.client("device", "device-1");
	Gw_test::Test_pki::Files  peer_id = pki.client("peer", "peer");
	std::string               ca_dir  = pki.ca_directory();

	/* its queue for a subscriber away holds 1000 messages, mosquitto's default */
	Gw_test::Mosquitto_broker broker { { .address  = address.str(),
	                                     .dir      = dir / "broker",
	                                     .cafile   = pki.ca().cert,
	                                     .certfile = server.cert,
	                                     .keyfile  = server.key,
	                                     .extra    = "max_queued_messages 1000\n" } };

	Platform::Test::Env env { };
	Record              rec { };

	Mqtt()  { record = &rec; library_log.calls.clear(); }
	~Mqtt() { record = nullptr; }

	std::unique_ptr<MQTT::Client> make_client(char const *id = "device-1")
	{
		return std::make_unique<MQTT::Client>(env, id, ca_dir.c_str(),
		                                      device.cert.c_str(), device.key.c_str());
	}

	bool run_until(MQTT::Client &client, std::function<bool()> const &done,
	               std::chrono::milliseconds timeout = std::chrono::seconds(5))
	{
		return Cloudlink_test::run_until(env, client, done, timeout);
	}

	void run_for(MQTT::Client &client, std::chrono::milliseconds duration)
	{
		// The condition stays false, so the whole duration passes. Meant for steps that leave
		// nothing to wait for, such as the acknowledgement of a subscription, or for showing that
		// nothing happens.
		run_until(client, [] { return false; }, duration);
	}

	std::unique_ptr<MQTT::Client> connected_client(char const *id = "device-1")
	{
		auto client = make_client(id);
		client->connect(address.str().c_str(), "device-1/user", on_connect);
		// The connect list must be empty beforehand, otherwise the wait ends at once; tests that
		// connect repeatedly clear it first. A failure is added without leaving the function,
		// because the ASSERT macros need a function that returns void.
		if (!run_until(*client, [&] { return !rec.connects.empty(); }))
			ADD_FAILURE() << "not connected\n" << broker.log();
		return client;
	}

	unsigned reconnecting() const { return Cloudlink_test::reconnecting(env); }

	std::unique_ptr<Peer> peer() { return std::make_unique<Peer>(address.str(), ca_dir, peer_id); }
};

}


TEST_F(Mqtt, round_trip_on_iothub_topics)
{
	auto client = connected_client();
	EXPECT_EQ(rec.connects, std::vector<unsigned long> { 0 });

	auto p = peer();
	p->subscribe("$iothub/twin/PATCH/#");

	client->subscribe("$iothub/methods/POST/#", callback_a);
	client->subscribe("$iothub/twin/res/#", callback_b);
	run_for(*client, std::chrono::milliseconds(100));  /* subscription acknowledged */

	p->publish("$iothub/methods/POST/reboot/?$rid=1", R"({"delay":5})");
	p->publish("$iothub/twin/res/200/?$rid=2", R"({"desired":{}})");
	ASSERT_TRUE(run_until(*client, [&] { return rec.messages.size() == 2; }));

	EXPECT_EQ(rec.messages[0].callback, "a");
	EXPECT_EQ(rec.messages[0].topic, "$iothub/methods/POST/reboot/?$rid=1");
	EXPECT_EQ(rec.messages[0].payload, R"({ "delay": 5 })");
	EXPECT_EQ(rec.messages[1].callback, "b");
	EXPECT_EQ(rec.messages[1].payload, R"({ "desired": { } })");

	JSON::Object doc;
	doc.set("path", JSON::Object::string("a/b"));
	client->publish("$iothub/twin/PATCH/properties/reported/?$rid=3", doc);
	client->publish("$iothub/twin/PATCH/properties/reported/?$rid=4");
	run_for(*client, std::chrono::milliseconds(100));

	ASSERT_TRUE(p->loop_until([&] { return p->received.size() == 2; }));
	EXPECT_EQ(p->received[0].topic, "$iothub/twin/PATCH/properties/reported/?$rid=3");
	EXPECT_EQ(p->received[0].payload, R"({"path":"a/b"})");
	EXPECT_EQ(p->received[1].payload, "");

	EXPECT_TRUE(errors(env).empty());
}


/*
 * What a callback publishes leaves within the run that delivered the
 * request (libmosquitto alone would keep it queued until the next loop
 * step): the peer gets the answer while the client is not run again.
 * The request is delivered when it reaches the socket, by the entrypoint
 * alone, without the owner's run and without virtual time passing.
 */
TEST_F(Mqtt, answer_of_a_callback_leaves_within_the_same_run)
{
	auto client = connected_client();
	client->subscribe("$iothub/methods/POST/#", callback_a);
	run_for(*client, std::chrono::milliseconds(100));

	auto p = peer();
	p->subscribe("$iothub/methods/res/#");

	struct Drive { char const *what; std::function<void()> step; } const drives[] = {
		{ "owner's run",      [&] { client->run(); env.run(); } },
		{ "entrypoint alone", [&] { env.run(); } },
	};
	int rid = 0;
	for (Drive const &drive : drives) {
		for (int i = 0; i < 3; i++) {
			std::string const id = std::to_string(++rid);
			SCOPED_TRACE(std::string(drive.what) + ", call " + id);
			rec.on_message = [&] {
				JSON::Object answer;
				answer.set("rid", JSON::Object::string(id.c_str()));
				client->publish(("$iothub/methods/res/200/?$rid=" + id).c_str(), answer);
			};
			size_t const before = rec.messages.size();
			p->publish(("$iothub/methods/POST/test_echo/?$rid=" + id).c_str(), "{}");

			/* drive exactly until the call in which the callback answered */
			drive_until(drive.step, [&] { return rec.messages.size() > before; });
			ASSERT_EQ(rec.messages.size(), before + 1);

			ASSERT_TRUE(p->loop_until([&] { return p->received.size() == size_t(rid); }));
			EXPECT_EQ(p->received.back().topic, "$iothub/methods/res/200/?$rid=" + id);
			EXPECT_EQ(p->received.back().payload, R"({"rid":")" + id + R"("})");
		}
	}
	rec.on_message = nullptr;
	EXPECT_EQ(env.now_us(), 0u);
	EXPECT_TRUE(errors(env).empty());
}


/* a client its owner halted or stopped running is not run by its socket either */
TEST_F(Mqtt, a_client_no_longer_run_by_its_owner_stays_still)
{
	struct Case { char const *what; bool halt; unsigned quiet_ms; } const cases[] = {
		{ "not run for over a second", false, 1'100 },
		{ "halted, at once",           true,  0 },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);
		rec = Record { };

		auto client = connected_client();
		client->subscribe("$iothub/methods/POST/#", callback_a);
		run_for(*client, std::chrono::milliseconds(100));
		auto p = peer();

		if (c.halt)
			client->halt();
		env.advance_ms(c.quiet_ms);
		p->publish("$iothub/methods/POST/test_echo/?$rid=1", "{}");
		drive_until([&] { env.run(); }, [&] { return !rec.messages.empty(); },
		            std::chrono::milliseconds(100));
		EXPECT_TRUE(rec.messages.empty());

		/* until the owner runs it again */
		ASSERT_TRUE(run_until(*client, [&] { return rec.messages.size() == 1; }));
		EXPECT_TRUE(errors(env).empty());

		/* and then by its socket as well */
		p->publish("$iothub/methods/POST/test_echo/?$rid=2", "{}");
		EXPECT_TRUE(drive_until([&] { env.run(); }, [&] { return rec.messages.size() == 2; }));
	}
}


namespace {

	/*
	 * Keeps a copy of a value, as the twin keeps part of a document: made
	 * after the tree, it sits above it and keeps the heap from shrinking
	 */
	unsigned     large_messages = 0;
	JSON::Object kept_value { };

	void keep_last_value(MQTT::Topic const &, JSON::Object const &payload)
	{
		large_messages++;
		// Makes a new string instead of holding the member's own node, so the whole tree can be
		// freed while this later allocation remains.
		kept_value = JSON::Object::string(payload.at(payload.length() - 1).get("k").text());
	}

	// The label has six characters, and stol skips the blanks behind it and stops at the unit:
	// "VmRSS:   5120 kB" gives 5120. The result is -1 if there is no such line.
	long rss_kb()
	{
		std::ifstream status("/proc/self/status");
		for (std::string line; std::getline(status, line); )
			if (line.rfind("VmRSS:", 0) == 0)
				return std::stol(line.substr(6));
		return -1;
	}
}

/*
 * A large document's json-c tree is many small heap blocks; once released
 * they go back to the system within the run call that handled the message
 */
TEST_F(Mqtt, memory_of_a_large_message_is_returned)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#endif
	auto client = connected_client();
	client->subscribe("$iothub/twin/PATCH/properties/desired/#", keep_last_value);
	run_for(*client, std::chrono::milliseconds(100));

	std::string doc = "[";
	// The text is little more than 2 MB, but each of the 150000 elements becomes an object with a
	// string member, which takes several heap blocks.
	for (unsigned i = 0; i < 150000; i++)
		doc += std::string(i ? "," : "") + "{\"k\":\"v" + std::to_string(i) + "\"}";
	doc += "]";

	auto p = peer();
	// Measured after the text and the peer exist, so their memory is not charged to the message.
	long const before = rss_kb();
	large_messages = 0;
	p->publish("$iothub/twin/PATCH/properties/desired/?$version=2", doc);
	ASSERT_TRUE(run_until(*client, [&] { return large_messages == 1; }));

	/* the tree alone is tens of MB; the peer's packet and the text may stay */
	EXPECT_LT(rss_kb() - before, 12 * 1024);
	EXPECT_EQ(std::string(kept_value.text()), "v149999");
	// The handle is global and would otherwise keep its string beyond this test.
	kept_value = JSON::Object();
	EXPECT_TRUE(errors(env).empty());
}


TEST_F(Mqtt, subscription_table)
{
	auto client = connected_client();

	/* nested prefixes: the first subscription wins */
	client->subscribe("$iothub/twin/#", callback_a);
	client->subscribe("$iothub/twin/res/#", callback_b);
	for (int i = 1; i < 9; i++)
		client->subscribe(("t/" + std::to_string(i) + "/#").c_str(), callback_b);

	EXPECT_TRUE(errors(env).empty());
	client->subscribe("t/10/#", callback_a);
	EXPECT_EQ(errors(env), Strings {
		"maximum number of MQTT subscriptions reached, ignoring subscription to topic 't/10/#'" });
	run_for(*client, std::chrono::milliseconds(100));

	env.clear_log();
	auto p = peer();
	p->publish("$iothub/twin/res/200/?$rid=1", "{}");
	/* subscribed at the broker, not in the table; 't/1/#' ends its match at the '/' */
	p->publish("t/10/x", "{}");
	p->publish("t/8/x", "{}");

	ASSERT_TRUE(run_until(*client, [&] { return rec.messages.size() == 2 && errors(env).size() == 1; }));
	EXPECT_EQ(rec.messages[0].callback, "a");
	EXPECT_EQ(rec.messages[0].topic, "$iothub/twin/res/200/?$rid=1");
	EXPECT_EQ(rec.messages[1].topic, "t/8/x");
	EXPECT_EQ(errors(env), Strings {
		"received MQTT message with topic 't/10/x' for which no subscription exists" });
}


TEST_F(Mqtt, payloads)
{
	auto client = connected_client();
	client->subscribe("$iothub/methods/POST/#", callback_a);
	// The refusal leaves no error line: the list is compared below without being cleared in
	// between and holds just the two lines of the broken payload.
	EXPECT_THROW(client->subscribe("", callback_a), Tamsel::String_exception);
	run_for(*client, std::chrono::milliseconds(100));

	auto p = peer();

	/* empty payload: an empty object */
	p->publish("$iothub/methods/POST/echo/?$rid=1", "");
	ASSERT_TRUE(run_until(*client, [&] { return rec.messages.size() == 1; }));
	EXPECT_EQ(rec.messages[0].payload, "{ }");

	/* not JSON: both lines, no callback */
	p->publish("$iothub/methods/POST/echo/?$rid=2", "not json");
	ASSERT_TRUE(run_until(*client, [&] { return errors(env).size() == 2; }));
	EXPECT_EQ(errors(env), (Strings { "JSON: failed to parse 'not json'",
	                                  "failed to parse MQTT payload 'not json'" }));

	/* unfinished JSON, then a valid one on the same tokenizer */
	env.clear_log();
	p->publish("$iothub/methods/POST/echo/?$rid=3", "{\"a\":");
	p->publish("$iothub/methods/POST/echo/?$rid=4", "{\"b\":1}");
	// The two are the empty payload and request 4. Request 3 reached no callback, so index 1 is
	// the valid document that followed it.
	ASSERT_TRUE(run_until(*client, [&] { return rec.messages.size() == 2; }));
	EXPECT_EQ(rec.messages[1].payload, R"({ "b": 1 })");
	EXPECT_EQ(errors(env), (Strings { "JSON: failed to parse '{\"a\":'",
	                                  "failed to parse MQTT payload '{\"a\":'" }));
	EXPECT_EQ(rec.messages.size(), 2u);
}


TEST_F(Mqtt, exceptions_of_callbacks_are_contained)
{
	auto client = connected_client();
	client->subscribe("$iothub/methods/POST/#", callback_a);
	run_for(*client, std::chrono::milliseconds(100));
	auto p = peer();

	/* a JSON failure of the subscriber drops the message like a parse error */
	rec.on_message = [] { JSON::Object().get("missing"); };
	p->publish("$iothub/methods/POST/x/?$rid=1", "{}");
	ASSERT_TRUE(run_until(*client, [&] { return errors(env).size() == 2; }));
	// The subscriber's own failure is logged first, then the client's line with the raw payload.
	// That line speaks of parsing although '{}' itself was parsed well.
	EXPECT_EQ(errors(env), (Strings { "JSON: no such key: 'missing'",
	                                  "failed to parse MQTT payload '{}'" }));

	/* anything else stops at the client's boundary to libmosquitto */
	env.clear_log();
	rec.on_message = [] { throw std::runtime_error("subscriber bug"); };
	p->publish("$iothub/methods/POST/y/?$rid=2", "{}");
	p->publish("$iothub/methods/POST/z/?$rid=3", "");
	// One message has a document and the other an empty payload, so both ways to the callback are
	// covered.
	ASSERT_TRUE(run_until(*client, [&] { return errors(env).size() == 2; }));
	EXPECT_EQ(errors(env), (Strings {
		"unhandled exception in MQTT callback for topic '$iothub/methods/POST/y/?$rid=2', message dropped",
		"unhandled exception in MQTT callback for topic '$iothub/methods/POST/z/?$rid=3', message dropped" }));

	/* and the client goes on */
	rec.on_message = nullptr;
	p->publish("$iothub/methods/POST/ok/?$rid=4", "{}");
	// The three messages whose hook threw were recorded before the throw; this is the fourth.
	ASSERT_TRUE(run_until(*client, [&] { return rec.messages.size() == 4; }));
	EXPECT_EQ(rec.messages[3].topic, "$iothub/methods/POST/ok/?$rid=4");
}


TEST_F(Mqtt, reconnection_after_broker_restart)
{
	auto client = connected_client();
	client->subscribe("$iothub/twin/res/#", callback_a);
	run_for(*client, std::chrono::milliseconds(100));
	ASSERT_EQ(rec.connects, std::vector<unsigned long> { 0 });

	broker.stop();

	/* the loss found by run starts a wait, attempt 1 follows within its window */
	ASSERT_TRUE(run_until(*client, [&] { return !client->connected(); }));
	EXPECT_EQ(reconnecting(), 0u);
	Genode::uint64_t const lost_us = env.now_us();
	ASSERT_TRUE(run_until_attempt(env, *client, 1));
	EXPECT_GE(env.now_us() - lost_us, Reconnect_backoff::FIRST_MIN_US);

	/* within the wait that follows every failure is silent */
	env.clear_log();
	client->subscribe("$iothub/twin/PATCH/#", callback_b);
	for (int i = 0; i < 50; i++) {
		client->run();
		client->publish("$iothub/twin/PATCH/properties/reported/?$rid=1");
	}
	Genode::uint64_t const failed_us = env.now_us();
	run_in_virtual_time(env, *client, [] { return false; },
	                    Reconnect_backoff::shortest_us(1) - 20'000, std::chrono::seconds(3));
	EXPECT_EQ(env.log().size(), 0u) << env.log().front().text;

	/* attempt 2 by the end of the second window, broker still down */
	ASSERT_TRUE(run_until_attempt(env, *client, 1, SECOND_WAIT_US));
	EXPECT_LE(env.now_us() - failed_us, SECOND_WAIT_US);
	EXPECT_EQ(errors(env), (Strings {
		"failed to reconnect: Connection refused",
		"failed to run MQTT client loop: The client is not currently connected." }));

	/* attempt 3 succeeds */
	broker.start();
	env.clear_log();
	ASSERT_TRUE(run_in_virtual_time(env, *client, [&] { return rec.connects.size() == 2; },
	                                Reconnect_backoff::longest_us(2) + 20'000)) << broker.log();
	EXPECT_EQ(rec.connects, (std::vector<unsigned long> { 0, 3 }));
	EXPECT_EQ(reconnecting(), 1u);
	EXPECT_TRUE(client->connected());

	/* the persistent session kept the subscription at the broker */
	auto p = peer();
	p->publish("$iothub/twin/res/200/?$rid=5", "{}");
	ASSERT_TRUE(run_until(*client, [&] { return rec.messages.size() == 1; }));
	EXPECT_EQ(rec.messages[0].topic, "$iothub/twin/res/200/?$rid=5");
}


/*
 * A broker back before the client noticed its loss: the reconnection's
 * socket takes the old one's number, whose watch ended with the old
 * socket. It is watched anew, so a message is handled when it arrives,
 * by the entrypoint alone, not at the owner's next run.
 */
TEST_F(Mqtt, a_new_socket_under_the_old_number_is_watched)
{
	auto client = connected_client();
	client->subscribe("$iothub/twin/res/#", callback_a);
	run_for(*client, std::chrono::milliseconds(100));
	int const first = rec.sockets.back();

	broker.stop();
	broker.start();
	ASSERT_TRUE(run_in_virtual_time(env, *client, [&] { return rec.connects.size() == 2; },
	                                FIRST_WAIT_US)) << broker.log();
	EXPECT_EQ(reconnecting(), 1u);
	EXPECT_EQ(rec.sockets.back(), first);
	run_for(*client, std::chrono::milliseconds(100));   /* subscribed again */

	auto p = peer();
	p->publish("$iothub/twin/res/200/?$rid=1", "{}");
	EXPECT_TRUE(drive_until([&] { env.run(); }, [&] { return rec.messages.size() == 1; },
	                        std::chrono::milliseconds(500)));
}


/*
 * A day offline with a message a second: the client keeps the newest that
 * fit its outbox, in heap memory bounded by it, says how many it dropped,
 * and sends the kept ones after the reconnection in order.
 */
TEST_F(Mqtt, a_day_offline_keeps_the_newest_messages_in_bounded_memory)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#endif
	auto client = connected_client();
	broker.stop();
	ASSERT_TRUE(run_until_attempt(env, *client, 1));

	MQTT::Topic const topic("devices/device-1/messages/events/");
	auto message = [] (unsigned long seq) {
		JSON::Object value, m;
		char padded[16];
		snprintf(padded, sizeof(padded), "%08lu", seq);
		value.set("seq", JSON::Object::string(padded));
		value.set("rom", JSON::Object::string(std::string(150, 'r').c_str()));
		m.set("type", JSON::Object::string("lte"));
		m.set("value", value);
		return m;
	};
	unsigned long const size  = topic.length() - 1 + strlen(message(0).text());
	unsigned long const kept  = std::min<unsigned long>(MQTT::Outbox::MAX_MESSAGES,
	                                                    MQTT::Outbox::MAX_BYTES / size);
	unsigned long const total = 24 * 3600;

	size_t const before = mallinfo2().uordblks;
	size_t peak = 0;
	for (unsigned long seq = 0; seq < total; seq++) {
		client->publish(topic, message(seq));
		if (seq % 100 == 0) {
			client->run();
			peak = std::max(peak, mallinfo2().uordblks - before);
		}
	}
	/* libmosquitto alone would hold all of them: over 20 MB */
	EXPECT_LT(peak, 2 * MQTT::Outbox::MAX_BYTES) << peak;
	EXPECT_FALSE(client->connected());

	/* the broker is back, a peer listens before the client's next attempt */
	broker.start();
	auto p = peer();
	p->subscribe("devices/#");
	env.clear_log();
	env.advance_us(SECOND_WAIT_US);
	ASSERT_TRUE(run_until(*client, [&] {
		mosquitto_loop(p->mosq, 0, 1);
		return p->received.size() >= kept; }, std::chrono::seconds(30))) << p->received.size();
	run_for(*client, std::chrono::milliseconds(200));
	mosquitto_loop(p->mosq, 100, 1);

	ASSERT_EQ(p->received.size(), kept);
	for (unsigned long i = 0; i < kept; i++) {
		ASSERT_EQ(p->received[i].payload, message(total - kept + i).compact_text()) << i;
		ASSERT_EQ(p->received[i].topic, topic.string());
	}
	EXPECT_TRUE(env.logged(Log_level::WARNING, "dropped " + std::to_string(total - kept)
		+ " MQTT messages published while not connected, the oldest first"));
	EXPECT_EQ(rec.connects.size(), 2u);
}


namespace {

	unsigned long occurrences(std::string const &text, std::string const &what)
	{
		unsigned long n = 0;
		for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
			n++;
		return n;
	}

	JSON::Object telemetry(unsigned long seq)
	{
		JSON::Object m;
		m.set("seq", JSON::Object::int64(int64_t(seq)));
		return m;
	}
}


/*
 * Back from an outage, the client meets a broker whose service (the hub's
 * own subscriber) is not back yet: the broker queues for it, at most 1000,
 * and drops the newest. A backlog of telemetry sent first would push out
 * the twin request of the reconnection and the reported change of the
 * outage; sent first, they reach the service.
 */
TEST_F(Mqtt, control_messages_go_ahead_of_a_telemetry_backlog)
{
	std::string const twin_get = "$iothub/twin/GET/?$rid=twin_document_3";
	std::string const reported = "$iothub/twin/PATCH/properties/reported/?$rid=twin_patch_";
	MQTT::Topic const topic("devices/device-1/messages/events/");

	auto const service = [&] {
		return std::make_unique<Peer>(address.str(), ca_dir, peer_id, "service", false); };
	{
		auto s = service();
		s->subscribe("devices/#");
		s->subscribe("$iothub/twin/GET/#");
		s->subscribe("$iothub/twin/PATCH/#");
	}

	auto client = connected_client();
	broker.stop();
	ASSERT_TRUE(run_until_attempt(env, *client, 1));

	/* a reported change, a newer one, and telemetry beyond the outbox */
	JSON::Object patch;
	patch.set("version", JSON::Object::string("1"));
	client->publish((reported + "1").c_str(), patch);
	patch.set("version", JSON::Object::string("2"));
	client->publish((reported + "2").c_str(), patch);
	unsigned long const total = MQTT::Outbox::MAX_MESSAGES + 500;
	for (unsigned long seq = 0; seq < total; seq++)
		client->publish(topic, telemetry(seq));

	/* the client is back before the service */
	std::string const received = "Received PUBLISH from device-1";
	unsigned long const before = occurrences(broker.log(), received);
	broker.start();
	rec.on_connected = [&] { client->publish(twin_get.c_str()); };
	ASSERT_TRUE(run_in_virtual_time(env, *client, [&] { return rec.connects.size() == 2; },
	                                SECOND_WAIT_US)) << broker.log();

	ASSERT_TRUE(run_until(*client, [&] {
		return occurrences(broker.log(), received) > before + MQTT::Outbox::MAX_MESSAGES; },
		std::chrono::seconds(30)));
	run_for(*client, std::chrono::milliseconds(200));

	auto s = service();
	s->loop_until([&] { return s->received.size() >= MQTT::Outbox::MAX_MESSAGES; });
	ASSERT_GE(s->received.size(), 2u) << broker.log().substr(0, 4000);
	EXPECT_EQ(s->received.size(), MQTT::Outbox::MAX_MESSAGES) << "the broker's bound";

	/* the newer patch and the request first, then the newest telemetry in order */
	EXPECT_EQ(s->received[0].topic, reported + "2");
	EXPECT_EQ(s->received[0].payload, patch.compact_text());
	EXPECT_EQ(s->received[1].topic, twin_get);
	for (size_t i = 2; i < s->received.size(); i++) {
		ASSERT_EQ(s->received[i].topic, topic.string()) << i;
		ASSERT_EQ(s->received[i].payload, telemetry(total - MQTT::Outbox::MAX_MESSAGES + i - 2).compact_text()) << i;
	}
	EXPECT_TRUE(env.logged(Log_level::WARNING,
		"dropped 500 MQTT messages published while not connected, the oldest first"));
}


/*
 * The backlog leaves a few at a time, as acknowledgements come: a reported
 * patch published meanwhile overtakes the rest instead of waiting behind it
 */
TEST_F(Mqtt, a_control_message_overtakes_the_backlog_being_sent)
{
	auto client = connected_client();
	broker.stop();
	ASSERT_TRUE(run_until_attempt(env, *client, 1));

	MQTT::Topic const topic("devices/device-1/messages/events/");
	for (unsigned long seq = 0; seq < MQTT::Outbox::MAX_MESSAGES; seq++)
		client->publish(topic, telemetry(seq));

	broker.start();
	auto p = peer();
	p->subscribe("devices/#");
	p->subscribe("$iothub/twin/PATCH/#");
	env.advance_us(SECOND_WAIT_US);
	/* by the owner's runs alone: the socket's would send more of the backlog meanwhile */
	ASSERT_TRUE(drive_until([&] { client->run(); }, [&] { return rec.connects.size() == 2; },
	                        std::chrono::seconds(10)));
	auto const step = [&] { client->run(); env.run(); mosquitto_loop(p->mosq, 0, 1); };

	/* and telemetry published meanwhile waits behind the backlog */
	MQTT::Topic const patch("$iothub/twin/PATCH/properties/reported/?$rid=twin_patch_1");
	client->publish(patch, telemetry(0));
	client->publish(topic, telemetry(MQTT::Outbox::MAX_MESSAGES));
	ASSERT_TRUE(drive_until(step, [&] { return p->received.size() == MQTT::Outbox::MAX_MESSAGES + 2; },
	                        std::chrono::seconds(30))) << p->received.size();

	size_t answer = 0;
	for (size_t i = 0, seq = 0; i < p->received.size(); i++) {
		if (p->received[i].topic != topic.string()) {
			answer = i;
			continue;
		}
		ASSERT_EQ(p->received[i].payload, telemetry(seq++).compact_text()) << i;
	}
	EXPECT_EQ(p->received[answer].topic, patch.string());
	EXPECT_LT(answer, 3 * 20u) << "behind the backlog";
	EXPECT_EQ(p->received.back().payload, telemetry(MQTT::Outbox::MAX_MESSAGES).compact_text());
}


/*
 * A broker back without the client's session has forgotten its
 * subscriptions: the client makes them again, with the topics as given,
 * before the owner hears of the connection. A kept session needs nothing.
 */
TEST_F(Mqtt, subscriptions_are_made_again_for_a_lost_session)
{
	Strings const subscribed {
		"subscribe $iothub/methods/POST/# QoS 1", "subscribe $iothub/twin/res/# QoS 1" };

	struct Case { bool forget; Strings events; } const cases[] = {
		{ false, { "connected" } },
		{ true,  { subscribed[0], subscribed[1], "connected" } },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.forget ? "session lost" : "session kept");
		rec = Record { };
		env.clear_log();

		auto client = connected_client();
		client->subscribe("$iothub/methods/POST/#", callback_a);
		client->subscribe("$iothub/twin/res/#", callback_b);
		run_for(*client, std::chrono::milliseconds(100));
		ASSERT_EQ(rec.events, (Strings { "connected", subscribed[0], subscribed[1] }));

		broker.stop();
		ASSERT_TRUE(run_until_attempt(env, *client, 1));
		if (c.forget)
			broker.forget_sessions();
		broker.start();
		ASSERT_TRUE(run_in_virtual_time(env, *client, [&] { return rec.connects.size() == 2; },
		                                SECOND_WAIT_US)) << broker.log();

		EXPECT_EQ(Strings(rec.events.begin() + 3, rec.events.end()), c.events);
		EXPECT_EQ(count(env, Log_level::LOG, "no MQTT session present, subscribing again"),
		          c.forget ? 1u : 0u);

		/* either way both topics reach their callbacks */
		run_for(*client, std::chrono::milliseconds(100));
		auto p = peer();
		p->publish("$iothub/methods/POST/m/?$rid=1", "{}");
		p->publish("$iothub/twin/res/200/?$rid=2", "{}");
		ASSERT_TRUE(run_until(*client, [&] { return rec.messages.size() == 2; }));
		EXPECT_EQ(rec.messages[0].callback, "a");
		EXPECT_EQ(rec.messages[1].callback, "b");
		for (std::string const &line : errors(env))
			EXPECT_EQ(line.find("subscribe"), std::string::npos) << line;
	}
}


TEST_F(Mqtt, unreachable_broker_is_left_to_reconnection)
{
	broker.stop();

	auto client = make_client();
	client->connect(address.str().c_str(), "device-1/user", on_connect);
	EXPECT_EQ(errors(env), Strings { "failed to connect MQTT client: Connection refused" });

	/* a publish without connection starts one reconnection, after a wait */
	env.clear_log();
	expect_publish_starts_reconnection(env, *client, "$iothub/twin/PATCH/properties/reported/?$rid=1");
	EXPECT_EQ(env.armed_timers(), 1u);

	broker.start();
	env.clear_log();
	ASSERT_TRUE(run_in_virtual_time(env, *client, [&] { return !rec.connects.empty(); },
	                                SECOND_WAIT_US)) << broker.log();
	EXPECT_EQ(rec.connects, std::vector<unsigned long> { 2 });
	EXPECT_EQ(reconnecting(), 1u);
}


TEST_F(Mqtt, host_name_is_checked)
{
	/* the broker presents a certificate for another address */
	broker.stop();
	auto const other = pki.server("other", { "elsewhere.test" }, { "127.0.0.1" });
	Gw_test::Mosquitto_broker impostor { { .address  = address.str(),
	                                       .dir      = dir / "impostor",
	                                       .cafile   = pki.ca().cert,
	                                       .certfile = other.cert,
	                                       .keyfile  = other.key } };

	auto client = make_client();
	client->connect(address.str().c_str(), "device-1/user", on_connect);
	run_for(*client, std::chrono::milliseconds(500));

	EXPECT_TRUE(rec.connects.empty());
	EXPECT_FALSE(client->connected());
	EXPECT_TRUE(env.logged(Log_level::ERROR, "server certificate not valid for host '"
	                       + address.str() + "' (subject 'CN=elsewhere.test')"));
	expect_library_log_mapped(env);
}


TEST_F(Mqtt, library_log_levels)
{
	/* a real session: libmosquitto tells its packets at debug level, which are dropped */
	auto client = connected_client();
	client->subscribe("$iothub/twin/res/#", callback_a);
	client->publish("$iothub/twin/GET/?$rid=1");
	run_for(*client, std::chrono::milliseconds(100));

	// Ends the test before the calls below go through a null pointer.
	ASSERT_NE(library_log.installed, nullptr);
	// Makes sure that the recorded pointers belong to this client, as they are not reset between
	// tests.
	ASSERT_EQ(library_log.client, client.get());
	bool debug = false;
	// At least one debug message must have come; otherwise the empty log below would prove nothing
	// about dropping them.
	for (Library_log::Call const &call : library_log.calls)
		debug |= call.level == MOSQ_LOG_DEBUG;
	EXPECT_TRUE(debug);
	expect_library_log_mapped(env);
	EXPECT_TRUE(env.log().empty()) << env.log().front().text;

	/* every level through the callback the client installed */
	struct Case { int level; std::optional<Log_level> logged; } const cases[] = {
		{ MOSQ_LOG_INFO,        { } },
		{ MOSQ_LOG_NOTICE,      { } },
		{ MOSQ_LOG_WARNING,     Log_level::WARNING },
		{ MOSQ_LOG_ERR,         Log_level::ERROR },
		{ MOSQ_LOG_DEBUG,       { } },
		{ MOSQ_LOG_SUBSCRIBE,   { } },
		{ MOSQ_LOG_UNSUBSCRIBE, { } },
		{ MOSQ_LOG_WEBSOCKETS,  { } },
		{ MOSQ_LOG_WARNING | MOSQ_LOG_ERR, { } },   /* a mask, no level */
		{ int(MOSQ_LOG_ALL),    { } },
		{ MOSQ_LOG_NONE,        { } },
	};
	// Levels are single bits but are compared as whole values: warning and error together, 4 | 8 =
	// 12, match neither and are dropped.
	for (Case const &c : cases) {
		SCOPED_TRACE(c.level);
		env.clear_log();
		std::string const text = "library says " + std::to_string(c.level);
		// Goes straight to the client's callback, past the recorder, so these invented messages
		// are not added to 'calls'.
		library_log.installed(library_log.mosq, library_log.client, c.level, text.c_str());

		if (!c.logged) {
			EXPECT_TRUE(env.log().empty()) << env.log().front().text;
			continue;
		}
		ASSERT_EQ(env.log().size(), 1u);
		EXPECT_EQ(env.log()[0].level, *c.logged);
		EXPECT_EQ(env.log()[0].text, text);
	}

	/* the client goes on */
	env.clear_log();
	auto p = peer();
	p->publish("$iothub/twin/res/200/?$rid=1", "{}");
	EXPECT_TRUE(run_until(*client, [&] { return rec.messages.size() == 1; }));
}


TEST_F(Mqtt, new_client_after_last_one_was_destroyed)
{
	// Client and peer both end with the round, so the second client starts after the last user of
	// libmosquitto in this process is gone and the library has to be initialised again.
	for (char const *id : { "device-1", "device-2" }) {
		rec.connects.clear();
		rec.messages.clear();

		auto client = connected_client(id);
		client->subscribe("$iothub/methods/POST/#", callback_a);
		run_for(*client, std::chrono::milliseconds(100));

		auto p = peer();
		p->publish("$iothub/methods/POST/m/?$rid=1", "{}");
		ASSERT_TRUE(run_until(*client, [&] { return rec.messages.size() == 1; })) << id;
		// Each client counts its attempts from zero.
		EXPECT_EQ(rec.connects, std::vector<unsigned long> { 0 });
	}
	EXPECT_TRUE(errors(env).empty());
}


TEST_F(Mqtt, refused_acknowledgement_is_no_connection)
{
	/* a broker that knows only another user refuses the device's user name */
	broker.stop();
	std::string const passwords = dir / "passwords";
	Gw_test::write_file(passwords, "", 0600);
	Gw_test::run_checked({ "/usr/bin/mosquitto_passwd", "-b", passwords, "someone", "secret" });

	Gw_test::Mosquitto_broker strict { { .address  = address.str(),
	                                     .dir      = dir / "strict",
	                                     .cafile   = pki.ca().cert,
	                                     .certfile = server.cert,
	                                     .keyfile  = server.key,
	                                     .extra    = "allow_anonymous false\n"
	                                                 "password_file " + passwords + "\n" } };

	auto client = make_client();
	client->connect(address.str().c_str(), "device-1/user", on_connect);
	ASSERT_TRUE(run_until(*client, [&] {
		return env.logged(Log_level::ERROR, "MQTT connection error: code: 5"); })) << strict.log();

	EXPECT_TRUE(rec.connects.empty());
	EXPECT_FALSE(client->connected());

	/* the closed connection is found by 'run', which tries again after a wait */
	EXPECT_TRUE(run_until_attempt(env, *client, 1));
	EXPECT_TRUE(rec.connects.empty());
}


/* construction and the check function need no broker */

TEST(Mqtt_check, composes_the_error_line)
{
	Platform::Test::Env env { };
	std::string const long_what(300, 'w');

	// MOSQ_ERR_ERRNO takes its reason from errno, the other codes from libmosquitto's own text. In
	// the last case "failed to " and 245 of the 300 letters fill the 255 characters, so no reason
	// fits.
	struct Case { int result; int err; std::string what; std::string line; } const cases[] = {
		{ MOSQ_ERR_INVAL,   0,            "subscribe", "failed to subscribe: Invalid function arguments provided." },
		{ MOSQ_ERR_NO_CONN, 0,            "publish",   "failed to publish: The client is not currently connected." },
		{ MOSQ_ERR_ERRNO,   ECONNREFUSED, "connect",   "failed to connect: Connection refused" },
		/* cut to the capacity of the exception's message */
		{ MOSQ_ERR_INVAL,   0,            long_what,   ("failed to " + long_what).substr(0, 255) },
	};
	for (Case const &c : cases) {
		env.clear_log();
		try {
			// Set directly before the call, so that nothing in between can change it.
			errno = c.err;
			MQTT::check(c.result, c.what.c_str());
			ADD_FAILURE() << "no exception for " << c.line;
		}
		catch (MQTT::Exception const &e) {
			EXPECT_EQ(e.code, c.result);
			EXPECT_EQ(std::string(e.message.string()), c.line);
		}
		EXPECT_EQ(errors(env), Strings { c.line });
	}

	env.clear_log();
	EXPECT_NO_THROW(MQTT::check(MOSQ_ERR_SUCCESS, "anything"));
	EXPECT_TRUE(env.log().empty());
}


TEST(Mqtt_construction, failure_leaves_nothing_behind)
{
	Platform::Test::Env env { };
	Gw_test::Temp_dir   dir { "cloudlink_mqtt_construction" };

	// Empty files are enough: setting the TLS options checks that they can be opened, and their
	// contents are not needed before a connection is made.
	std::string const cert = dir / "cert.pem", key = dir / "key.pem";
	Gw_test::write_file(cert, "");
	Gw_test::write_file(key, "", 0600);

	struct Case { char const *id; std::string cert; int code; char const *line; } const cases[] = {
		{ "",         cert,                  MOSQ_ERR_ERRNO,
		  "failed to create MQTT client: Invalid argument" },
		{ "device-1", dir / "missing.pem",   MOSQ_ERR_INVAL,
		  "failed to set MQTT TLS options (2): Invalid function arguments provided." },
	};
	// The first case fails while the library handle is created, the second once it exists, so the
	// second also has a handle to clean up. Both must log a single line and carry the matching
	// code.
	for (Case const &c : cases) {
		env.clear_log();
		try {
			MQTT::Client client(env, c.id, dir.path().c_str(), c.cert.c_str(), key.c_str());
			ADD_FAILURE() << "no exception for " << c.line;
		}
		catch (MQTT::Exception const &e) { EXPECT_EQ(e.code, c.code) << c.line; }
		EXPECT_EQ(errors(env), Strings { c.line });
	}

	/* the library was released with the failed clients and is set up again */
	env.clear_log();
	{
		MQTT::Client client(env, "device-1", dir.path().c_str(), cert.c_str(), key.c_str());
		EXPECT_TRUE(env.log().empty());
	}
	// The client was destroyed at the end of the block, and neither it nor the failed ones may
	// leave a timer that would call into a dead object.
	EXPECT_EQ(env.armed_timers(), 0u);
}
