/*
 * MQTT client life cycle: set-up and clean-up of libmosquitto, loss of the
 * connection found by a publish, and the reconnection grace period
 */

#include <cloudlink/mqtt_client.h>

#include <gw_test/descriptors.h>
#include <gw_test/loopback.h>
#include <gw_test/mosquitto_broker.h>
#include <gw_test/pki.h>
#include <gw_test/process.h>
#include <gw_test/temp_dir.h>

#include <mosquitto.h>

#include "mqtt_test.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace Cloudlink_test;

/*
 * These definitions come first in the symbol lookup: they count what the
 * client asks of libmosquitto and pass it on.
 */
namespace {

	struct Library_calls { unsigned init = 0, cleanup = 0; } library_calls { };
}

extern "C" int mosquitto_lib_init()
{
	static auto const fn = next_definition<int (*)()>("mosquitto_lib_init");
	library_calls.init++;
	return fn();
}

extern "C" int mosquitto_lib_cleanup()
{
	static auto const fn = next_definition<int (*)()>("mosquitto_lib_cleanup");
	library_calls.cleanup++;
	return fn();
}

namespace {

std::vector<unsigned long> connects { };

void on_connect(unsigned long count) { connects.push_back(count); }
void on_message(MQTT::Topic const &, JSON::Object const &) { }

struct Lifecycle : testing::Test
{
	Gw_test::Temp_dir   dir  { "cloudlink_mqtt_lifecycle" };
	std::string const   cert = dir / "cert.pem";
	std::string const   key  = dir / "key.pem";
	Platform::Test::Env env  { };

	Lifecycle()
	{
		connects.clear();
		Gw_test::write_file(cert, "");
		Gw_test::write_file(key, "", 0600);
	}

	std::unique_ptr<MQTT::Client> client(char const *id = "device-1")
	{
		return std::make_unique<MQTT::Client>(env, id, dir.path().c_str(),
		                                      cert.c_str(), key.c_str());
	}

	bool run_until(MQTT::Client &c, std::function<bool()> const &done)
	{
		return Cloudlink_test::run_until(env, c, done);
	}

	unsigned reconnecting() const { return Cloudlink_test::reconnecting(env); }
};

}


TEST_F(Lifecycle, host_that_cannot_be_resolved_is_named)
{
	/* not in the host table, and no resolver knows it */
	char const *const host = "no-such-host.invalid";
	std::string const prefix = std::string("(cannot resolve '") + host + "': ";

	struct Case { char const *title; bool exhausted; char const *reason; } const cases[] = {
		{ "resolver's answer",  false, nullptr },
		{ "no descriptor left", true,  "too many open files)" },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.title);
		env.clear_log();
		auto mqtt = client();

		std::optional<Gw_test::No_descriptors_left> exhausted;
		if (c.exhausted) exhausted.emplace();
		mqtt->connect(host, "device-1/user", on_connect);
		mqtt->publish("$iothub/twin/GET/?$rid=1");   /* the reconnection fails alike */
		EXPECT_TRUE(run_until_attempt(env, *mqtt, 1));
		if (exhausted) exhausted->release();

		Strings const lines = errors(env);
		ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
		for (auto const &[line, what] : { std::pair { lines[0], "failed to connect MQTT client" },
		                                  std::pair { lines[2], "failed to reconnect" } }) {
			std::string const start = std::string(what) + ": Lookup error. " + prefix;
			EXPECT_EQ(line.rfind(start, 0), 0u) << line;
			if (c.reason) {
				EXPECT_EQ(line, start + c.reason); }
		}
	}
}


TEST_F(Lifecycle, publish_without_connection_starts_one_attempt_per_wait)
{
	/* a reserved loopback address on which nobody listens */
	Gw_test::Loopback_address const address { };

	/*
	 * Credentials that load: the connect calls set TLS up before they learn
	 * of the refusal, which is what the attempts meet here
	 */
	Gw_test::Test_pki pki { dir / "pki" };
	auto const device = pki.client("device", "device-1");
	auto c = std::make_unique<MQTT::Client>(env, "device-1", pki.ca_directory().c_str(),
	                                        device.cert.c_str(), device.key.c_str());
	c->connect(address.c_str(), "device-1/user", on_connect);
	EXPECT_EQ(errors(env), Strings { "failed to connect MQTT client: Connection refused" });

	env.clear_log();
	expect_publish_starts_reconnection(env, *c, "$iothub/twin/PATCH/properties/reported/?$rid=1");

	/* until the reconnect timer fires, every failure is silent */
	env.clear_log();
	JSON::Object doc;
	doc.set("a", JSON::Object::string("b"));
	for (int i = 0; i < 20; i++) {
		EXPECT_NO_THROW(c->publish("$iothub/twin/PATCH/properties/reported/?$rid=2", doc));
		EXPECT_NO_THROW(c->publish("$iothub/twin/PATCH/properties/reported/?$rid=3"));
		c->run();
	}
	EXPECT_NO_THROW(c->subscribe("$iothub/twin/res/#", on_message));
	env.advance_us(Cloudlink::Reconnect_backoff::shortest_us(1) - 1'000);
	c->run();
	EXPECT_TRUE(env.log().empty()) << env.log().front().text;
	EXPECT_FALSE(c->connected());
	EXPECT_EQ(reconnecting(), 0u);

	/* the second attempt follows by the end of its window, by 'run' alone */
	ASSERT_TRUE(run_until_attempt(env, *c, 1, SECOND_WAIT_US));
	EXPECT_EQ(errors(env), (Strings {
		"failed to reconnect: Connection refused",
		"failed to run MQTT client loop: The client is not currently connected." }));
}


TEST_F(Lifecycle, library_is_set_up_by_first_client_and_cleaned_up_after_last)
{
	Library_calls const before = library_calls;
	auto calls = [&] { return std::pair { library_calls.init    - before.init,
	                                      library_calls.cleanup - before.cleanup }; };
	using Calls = std::pair<unsigned, unsigned>;

	auto first  = client("device-1");
	auto second = client("device-2");
	EXPECT_EQ(calls(), (Calls { 1, 0 }));

	first.reset();
	EXPECT_EQ(calls(), (Calls { 1, 0 }));
	second.reset();
	EXPECT_EQ(calls(), (Calls { 1, 1 }));

	/* a new client after the last one sets the library up again */
	auto third = client("device-3");
	EXPECT_EQ(calls(), (Calls { 2, 1 }));
	third.reset();
	EXPECT_EQ(calls(), (Calls { 2, 2 }));

	/* a client that fails in construction releases the library as well */
	env.clear_log();
	EXPECT_THROW(client(""), MQTT::Exception);
	EXPECT_EQ(calls(), (Calls { 3, 3 }));

	/* while another client lives, a failed one leaves the library alone */
	auto kept = client("device-4");
	EXPECT_THROW(client(""), MQTT::Exception);
	EXPECT_EQ(calls(), (Calls { 4, 3 }));
	kept.reset();
	EXPECT_EQ(calls(), (Calls { 4, 4 }));
}



TEST_F(Lifecycle, publish_on_a_lost_connection_starts_reconnection)
{
	Gw_test::Loopback_address const address { };
	Gw_test::Test_pki pki { dir / "pki" };
	auto const server = pki.server("server", { }, { address.str() });
	auto const device = pki.client("device", "device-1");
	std::string const ca_dir = pki.ca_directory();
	Gw_test::Mosquitto_broker broker { { .address  = address.str(),
	                                     .dir      = dir / "broker",
	                                     .cafile   = pki.ca().cert,
	                                     .certfile = server.cert,
	                                     .keyfile  = server.key } };

	MQTT::Client c(env, "device-1", ca_dir.c_str(), device.cert.c_str(), device.key.c_str());
	c.connect(address.c_str(), "device-1/user", on_connect);
	ASSERT_TRUE(run_until(c, [] { return !connects.empty(); })) << broker.log();

	broker.stop();

	/* without 'run', the publishes find the loss themselves */
	env.clear_log();
	for (int i = 0; i < 100 && c.connected(); i++) {
		EXPECT_NO_THROW(c.publish("$iothub/twin/PATCH/properties/reported/?$rid=1"));
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	ASSERT_FALSE(c.connected()) << ::testing::PrintToString(errors(env));
	EXPECT_EQ(reconnecting(), 0u);

	/* within the wait before the attempt every failure is silent */
	env.clear_log();
	for (int i = 0; i < 20; i++) {
		EXPECT_NO_THROW(c.publish("$iothub/twin/PATCH/properties/reported/?$rid=2"));
		c.run();
	}
	EXPECT_TRUE(env.log().empty()) << env.log().front().text;

	/* the broker is back: the attempt after the wait connects */
	broker.start();
	ASSERT_TRUE(run_in_virtual_time(env, c, [] { return connects.size() == 2; }, FIRST_WAIT_US))
		<< broker.log();
	EXPECT_EQ(connects, (std::vector<unsigned long> { 0, 1 }));
	EXPECT_TRUE(c.connected());
	EXPECT_NO_THROW(c.publish("$iothub/twin/PATCH/properties/reported/?$rid=3"));
}
