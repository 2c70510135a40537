/*
 * Connection state machine and hub session of the agent: what happens
 * after provisioning, at automatic reconnections and without a clock,
 * against real brokers and the scripted provisioning/hub peer
 */

#include <gtest/gtest.h>

#include <platform/test_env.h>

#include <thread>

#include "agent.h"
#include "cloud.h"
#include "fixed_time.h"
#include "occurrences.h"

using namespace Agent_test;
using namespace std::chrono_literals;
using Platform::Log_level;
using State   = Azure_iot_agent::Main::State;
using Message = Scripted_peer::Message;

namespace {

	std::string const telemetry_topic = "devices/device-0815/messages/events/";
	std::string const reported_topic  = "$iothub/twin/PATCH/properties/reported/";

	JSON::Object json(std::string const &text)
	{
		JSON::Parser parser;
		return parser.parse(text.c_str(), text.size());
	}
}


struct Session_edge : testing::Test
{
	Cloud cloud { };

	Platform::Test::Env env { };

	std::optional<Agent> agent { };

	Session_edge()
	{
		env.set_hosts(cloud.hosts());
		cloud.install_credentials(env.root());
		env.rom("agent_config", std::string("<config arch=\"arm_v8a\" iot_hub_hostname=\"")
		                        + hub_host() + "\" iot_dps_id_scope=\"0ne00000000\"/>");
		env.rom("identity", "device-0815");
		cloud.provision_at_once();
	}

	/* one 10-ms step of virtual time and a little real time for the network */
	void step()
	{
		env.advance_ms(10);
		std::this_thread::sleep_for(1ms);
	}

	bool until(std::function<bool()> const &done, unsigned max_steps = 3000)
	{
		return wait_until(done, [&] { step(); }, max_steps, 15s);
	}

	bool until_loop()
	{
		return until([&] { return agent->main._state == State::LOOP; });
	}

	/* real time for messages in flight, virtual time stands still */
	void settle()
	{
		for (unsigned i = 0; i < 50; i++) {
			env.run();
			std::this_thread::sleep_for(2ms);
		}
	}

	unsigned count_logged(std::string const &text) const
	{
		unsigned n = 0;
		for (std::string const &line : env.log_texts())
			n += line == text;
		return n;
	}

	std::vector<JSON::Object> payloads(std::string const &prefix) const
	{
		std::vector<JSON::Object> result;
		for (Message const &m : cloud.hub_peer->messages(prefix))
			result.push_back(json(m.payload));
		return result;
	}
};


TEST_F(Session_edge, provisioning_client_is_closed_once_provisioned)
{
	agent.emplace(env);

	ASSERT_TRUE(until([&] { return env.logged(Log_level::LOG, "provisioning successful"); }));
	uint64_t const provisioned_us = env.now_us();

	/* the next state step connects to the hub */
	ASSERT_TRUE(until([&] { return env.logged(Log_level::LOG, "connecting to IoT Hub"); }));
	EXPECT_LE(env.now_us() - provisioned_us, 200000u + 10000u);

	ASSERT_TRUE(until_loop());
	settle();

	/* state step, hub client and twin update remain; the provisioning client is not run */
	EXPECT_EQ(env.armed_timers(), 3u);

	/* and it has left the service with a DISCONNECT, not by a dropped socket */
	ASSERT_TRUE(until([&] {
		return occurrences(cloud.dps.broker.log(), "Client device-0815 disconnected.") == 1; }));
	EXPECT_EQ(occurrences(cloud.dps.broker.log(), "Client device-0815 closed its connection."), 0u);

	cloud.dps_peer->publish("$dps/registrations/res/202/?$rid=1&retry-after=1",
	                        Scripted_peer::assigning("op-2", 1).payload);
	for (unsigned i = 0; i < 300; i++)
		step();

	EXPECT_EQ(count_logged("received device provisioning message"), 1u);
	EXPECT_FALSE(env.logged(Log_level::LOG, "provisioning not yet complete, retrying after timeout"));
	EXPECT_EQ(agent->main._state, State::LOOP);
}


/*
 * The hub keeps no desired-property notification for a device that is
 * away, so a reconnection reads the whole twin again: what was changed
 * during the outage is applied as from a first document.
 */
TEST_F(Session_edge, automatic_hub_reconnection_reads_the_twin_again)
{
	env.rom("download_state", "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/></depot>");

	agent.emplace(env);
	ASSERT_TRUE(until_loop());
	ASSERT_TRUE(until([&] { return payloads(telemetry_topic).size() == 2; }));  /* lastboot, connect */
	settle();
	ASSERT_EQ(cloud.hub_peer->messages("$iothub/twin/GET/").size(), 2u);
	EXPECT_EQ(env.last_report("dynamic_deploy"), "<config/>\n");

	std::string const subscribe = "Received SUBSCRIBE from device-0815";
	unsigned const subscriptions = occurrences(cloud.hub.broker.log(), subscribe);
	ASSERT_EQ(subscriptions, 3u) << cloud.hub.broker.log();

	/* the hub is gone for two reconnect attempts, the third one succeeds */
	cloud.hub_peer.reset();
	cloud.hub.broker.stop();
	ASSERT_TRUE(until([&] { return count_logged("reconnecting MQTT client") == 2; }));
	cloud.hub.broker.start();
	cloud.connect_hub_peer();

	/* changed at the hub while the device was away */
	cloud.hub_peer->twin_document = R"({"desired": {"$version": 2,
		"installation": {"image": [{"path": "u/image/os"}]},
		"dynamic": {"deploy": [{"start": {"name": "a", "pkg": "u/pkg/a/1"}}]},
		"nic_router_config": {"@type": "config", "domain": "uplink"}},
		"reported": {"$version": 1}})";

	ASSERT_TRUE(until([&] { return !payloads(telemetry_topic).empty(); }));
	ASSERT_TRUE(until([&] {
		return env.last_report("dynamic_deploy").find("name=\"a\"") != std::string::npos; }));
	settle();

	EXPECT_EQ(count_logged("reconnecting MQTT client"), 3u);
	EXPECT_EQ(count_logged("connected to IoT Hub"), 2u);

	std::vector<JSON::Object> const sent = payloads(telemetry_topic);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(std::string(sent[0].string_value<64>("type").string()), "connect");
	JSON::Object const retries = sent[0].get("value").get("retries");
	EXPECT_EQ(retries.type(), json_type_int);
	EXPECT_EQ(std::string(retries.text()), "3");

	/* one document request with the next ID, no new subscription (the session persisted) */
	auto const requests = cloud.hub_peer->messages("$iothub/twin/GET/");
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(request_id(requests[0].topic), "twin_document_3");
	EXPECT_EQ(occurrences(cloud.hub.broker.log(), subscribe), subscriptions);

	/* handled as a first document: depot requests, deploy file, config reports */
	EXPECT_EQ(env.last_report("installation"),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"u/pkg/a/1\" source=\"false\"/>\n"
		"\t<image path=\"u/image/os\"/>\n"
		"</installation>\n");
	EXPECT_EQ(env.last_report("dynamic_deploy"),
		"<config>\n"
		"\t<start name=\"a\" pkg=\"u/pkg/a/1\" version=\"0\"/>\n"
		"</config>\n");
	EXPECT_EQ(env.last_report("nic_router_config"), "<config domain=\"uplink\"/>\n");
	EXPECT_EQ(agent->main._state, State::LOOP);

	/* the reported download state starts over with the document */
	ASSERT_TRUE(until([&] { return !payloads(reported_topic).empty(); }));
	EXPECT_TRUE(payloads(reported_topic).back().get("download_state")
	            .equals(json("[{\"@type\":\"empty\"}]"))) << payloads(reported_topic).back().text();
}


/*
 * A broker back without the device's session has forgotten its
 * subscriptions: the agent makes them again and hears patches and methods.
 */
TEST_F(Session_edge, hub_broker_without_the_session_is_subscribed_again)
{
	env.rom("download_state", "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/></depot>");

	agent.emplace(env);
	ASSERT_TRUE(until_loop());
	settle();

	std::string const subscribe = "Received SUBSCRIBE from device-0815";
	ASSERT_EQ(occurrences(cloud.hub.broker.log(), subscribe), 3u);

	cloud.hub_peer.reset();
	cloud.hub.broker.stop();
	ASSERT_TRUE(until([&] { return count_logged("reconnecting MQTT client") == 1; }));
	cloud.hub.broker.forget_sessions();
	cloud.hub.broker.start();
	cloud.connect_hub_peer();

	ASSERT_TRUE(until([&] { return count_logged("connected to IoT Hub") == 2; }));
	ASSERT_TRUE(until([&] { return !cloud.hub_peer->messages("$iothub/twin/GET/").empty(); }));
	settle();

	EXPECT_EQ(count_logged("no MQTT session present, subscribing again"), 1u);
	std::string const log = cloud.hub.broker.log();
	EXPECT_EQ(occurrences(log, subscribe), 6u) << log;
	for (char const *topic : { "$iothub/methods/POST/# (QoS 1)", "$iothub/twin/res/# (QoS 1)",
	                           "$iothub/twin/PATCH/properties/desired/# (QoS 1)" })
		EXPECT_EQ(occurrences(log, topic), 2u) << topic;

	/* patches and methods reach the agent again */
	cloud.hub_peer->publish("$iothub/twin/PATCH/properties/desired/?$version=3",
		R"({"dynamic": {"deploy": [{"start": {"name": "a", "pkg": "u/pkg/a/1"}}]}, "$version": 3})");
	ASSERT_TRUE(until([&] {
		return env.last_report("dynamic_deploy").find("name=\"a\"") != std::string::npos; }));

	cloud.hub_peer->publish("$iothub/methods/POST/test_echo/?$rid=5", "{\"message\":\"back\"}");
	ASSERT_TRUE(until([&] { return !cloud.hub_peer->messages("$iothub/methods/res/").empty(); }));
	auto const answer = cloud.hub_peer->messages("$iothub/methods/res/")[0];
	EXPECT_EQ(answer.topic, "$iothub/methods/res/200/?$rid=5");
	EXPECT_TRUE(json(answer.payload).equals(json("{\"message\":\"back\"}"))) << answer.payload;
	EXPECT_EQ(agent->main._state, State::LOOP);
}


TEST_F(Session_edge, connect_telemetry_without_a_clock)
{
	Fixed_time const no_clock { (std::time_t)-1 };

	agent.emplace(env);
	ASSERT_TRUE(until_loop());
	ASSERT_TRUE(until([&] { return payloads(telemetry_topic).size() == 2; }));

	JSON::Object const connect = payloads(telemetry_topic)[1];
	EXPECT_EQ(std::string(connect.string_value<64>("type").string()), "connect");
	EXPECT_EQ(std::string(connect.get("value").string_value<64>("timestamp").string()),
	          "unknown_time");
	EXPECT_TRUE(env.logged(Log_level::ERROR, "failed to produce timestamp"));
}


TEST_F(Session_edge, reported_download_state_starts_over_with_each_desired_document)
{
	JSON::Object const reset_state = json("[{\"@type\":\"empty\"}]");

	auto const patches = [&] { return payloads(reported_topic); };
	auto const next_patch = [&] {
		size_t const sent = patches().size();
		EXPECT_TRUE(until([&] { return patches().size() > sent; }));
		settle();
		return patches().back();
	};

	agent.emplace(env);
	ASSERT_TRUE(until_loop());

	/* the first patch follows the twin document */
	ASSERT_TRUE(until([&] { return !patches().empty(); }));
	EXPECT_TRUE(patches()[0].get("download_state").equals(reset_state)) << patches()[0].text();

	/* until the download state changes */
	env.rom("download_state", "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/></depot>");
	JSON::Object const changed = next_patch();
	EXPECT_TRUE(changed.get("download_state").equals(json(
		"[{\"@type\":\"depot\",\"@content\":[{\"@type\":\"archive\","
		"\"path\":\"u/pkg/a/1\",\"state\":\"done\"}]}]"))) << changed.text();

	/* a desired patch starts it over, whatever it holds */
	cloud.hub_peer->publish("$iothub/twin/PATCH/properties/desired/?$version=2",
	                        "{\"$version\":2}");
	JSON::Object const again = next_patch();
	EXPECT_TRUE(again.get("download_state").equals(reset_state)) << again.text();
}


/*
 * A telemetry object that cannot be built (its ROM refused) fails its own
 * step of the connection set-up only: the session comes up without it.
 */
struct Refused_rom { char const *label; std::vector<std::string> telemetry; };

struct Session_set_up : Session_edge, testing::WithParamInterface<Refused_rom> { };

TEST_P(Session_set_up, goes_on_without_a_failed_step)
{
	env.rom("lastboot", "power-on\n");
	env.rom("lte_state", "<lte_state state=\"connected\"/>");
	env.rom("platform_heartbeat_monitor/restart_info", "<restart_info count=\"2\"/>");
	env.rom("version", "<version build=\"7\"/>");
	env.refuse_rom(GetParam().label);

	agent.emplace(env);
	ASSERT_TRUE(until_loop());
	EXPECT_EQ(count_logged("IoT Hub connection set-up failed: exception"), 1u);

	/* the other telemetry, in order */
	ASSERT_TRUE(until([&] { return payloads(telemetry_topic).size() == GetParam().telemetry.size(); }));
	settle();
	std::vector<std::string> kinds;
	for (JSON::Object const &m : payloads(telemetry_topic)) {
		std::string kind = m.string_value<64>("type").string();
		JSON::Object const value = m.get("value");
		if (value.type() == json_type_object && value.has("tag"))
			kind += std::string("/") + value.string_value<64>("tag").string();
		kinds.push_back(kind);
	}
	EXPECT_EQ(kinds, GetParam().telemetry);

	/* reported properties go out, methods are answered */
	ASSERT_TRUE(until([&] { return !payloads(reported_topic).empty(); }));
	EXPECT_EQ(std::string(payloads(reported_topic)[0].get("version").at(0)
	                      .string_value<64>("build").string()), "7");

	cloud.hub_peer->publish("$iothub/methods/POST/test_echo/?$rid=1", "{\"message\":\"hi\"}");
	ASSERT_TRUE(until([&] { return !cloud.hub_peer->messages("$iothub/methods/res/").empty(); }));
	EXPECT_EQ(cloud.hub_peer->messages("$iothub/methods/res/")[0].topic, "$iothub/methods/res/200/?$rid=1");
	EXPECT_EQ(agent->main._state, State::LOOP);
}

INSTANTIATE_TEST_SUITE_P(Refused, Session_set_up, testing::Values(
	Refused_rom { "lastboot",  { "lte/lte", "heartbeat/platform", "connect" } },
	Refused_rom { "lte_state", { "heartbeat/platform", "lastboot", "connect" } }),
	[] (auto const &info) { return std::string(info.param.label); });
