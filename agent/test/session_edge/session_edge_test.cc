/*
 * Connection state machine and hub session of the agent: what happens
 * after provisioning, at automatic reconnections, without a clock and with
 * topics and bodies as the SDK's parsers read them, against real brokers
 * and the scripted provisioning/hub peer
 */

#include <gtest/gtest.h>

#include <platform/test_env.h>

#include "fixed_time.h"
#include "occurrences.h"
#include "session.h"

using namespace Agent_test;
using namespace std::chrono_literals;

namespace {

	std::string const reported_topic = "$iothub/twin/PATCH/properties/reported/";
}


struct Session_edge : Session_fixture
{
	Session_edge() : Session_fixture({ 3000, 15s }) { cloud.provision_at_once(); }

	/* reported patches that hub peers replaced meanwhile received */
	std::vector<Message> earlier_patches { };

	std::vector<Message> patches() const
	{
		std::vector<Message> all = earlier_patches;
		for (Message const &m : cloud.hub_peer->messages(reported_topic))
			all.push_back(m);
		return all;
	}

	/* until every reported patch published has arrived and none is due */
	bool reported_settled()
	{
		return until([&] {
			return agent->main._device_twin.reported_sent
			    && patches().size() == agent->main._hub_client->twin_patch_count; });
	}

	/* a hub restart: the peer after it answers twin requests with 'twin_document' */
	void restart_hub(std::string const &twin_document)
	{
		earlier_patches = patches();
		cloud.hub_peer.reset();
		cloud.hub.broker.stop();
		cloud.hub.broker.start();
		cloud.connect_hub_peer();
		cloud.hub_peer->twin_document = twin_document;
	}
};


TEST_F(Session_edge, provisioning_client_is_closed_once_provisioned)
{
	start();

	ASSERT_TRUE(until([&] { return env.logged(Log_level::LOG, "provisioning successful"); }));
	uint64_t const provisioned_us = env.now_us();

	/* the next state step connects to the hub */
	ASSERT_TRUE(until([&] { return env.logged(Log_level::LOG, "connecting to IoT Hub"); }));
	EXPECT_LE(env.now_us() - provisioned_us, 200000u + 10000u);

	ASSERT_TRUE(until_state(State::LOOP));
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

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	ASSERT_TRUE(until([&] { return payloads(telemetry_topic()).size() == 2; }));  /* lastboot, connect */
	settle();
	ASSERT_EQ(cloud.hub_peer->messages("$iothub/twin/GET/").size(), 1u);
	EXPECT_EQ(env.last_report("dynamic_deploy"), "<config/>\n");

	std::string const subscribe = "Received SUBSCRIBE from device-0815";
	unsigned const subscriptions = occurrences(cloud.hub.broker.log(), subscribe);
	ASSERT_EQ(subscriptions, 3u) << cloud.hub.broker.log();

	/* the hub is gone for two reconnect attempts, the third one succeeds */
	using Cloudlink::Reconnect_backoff;
	auto const steps = [] (Genode::uint64_t us) { return unsigned(us / 10'000 + 500); };

	cloud.hub_peer.reset();
	cloud.hub.broker.stop();
	ASSERT_TRUE(until([&] { return count_logged("reconnecting MQTT client") == 2; },
	                  steps(Reconnect_backoff::longest_us(0) + Reconnect_backoff::longest_us(1))));
	cloud.hub.broker.start();
	cloud.connect_hub_peer();

	/* changed at the hub while the device was away */
	cloud.hub_peer->twin_document = R"({"desired": {"$version": 2,
		"installation": {"image": [{"path": "u/image/os"}]},
		"dynamic": {"deploy": [{"start": {"name": "a", "pkg": "u/pkg/a/1"}}]},
		"nic_router_config": {"@type": "config", "domain": "uplink"}},
		"reported": {"$version": 1}})";

	ASSERT_TRUE(until([&] { return !payloads(telemetry_topic()).empty(); },
	                  steps(Reconnect_backoff::longest_us(2))));
	ASSERT_TRUE(until([&] {
		return env.last_report("dynamic_deploy").find("name=\"a\"") != std::string::npos; }));
	settle();

	EXPECT_EQ(count_logged("reconnecting MQTT client"), 3u);
	EXPECT_EQ(count_logged("connected to IoT Hub"), 2u);

	std::vector<JSON::Object> const sent = payloads(telemetry_topic());
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(std::string(sent[0].string_value<64>("type").string()), "connect");
	JSON::Object const retries = sent[0].get("value").get("retries");
	EXPECT_EQ(retries.type(), json_type_int);
	EXPECT_EQ(std::string(retries.text()), "3");

	/* one document request with the next ID, no new subscription (the session persisted) */
	auto const requests = cloud.hub_peer->messages("$iothub/twin/GET/");
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(request_id(requests[0].topic), "twin_document_2");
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
	            .equals(parser.parse(std::string("[{\"@type\":\"empty\"}]"))))
		<< payloads(reported_topic).back().text();
}


/*
 * The twin read again at each reconnection: a desired document equal to the
 * one applied leaves the depot requests, the deploy file and the config
 * reports alone where they are in place, and the reported properties go out
 * again only when the hub's differ from the device's. A changed document is
 * applied.
 */
TEST_F(Session_edge, twin_read_again_changes_only_what_changed)
{
	env.rom("download_state", "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/></depot>");

	std::string const desired = R"({"$version": 2,
		"installation": {"image": [{"path": "u/image/os"}]},
		"dynamic": {"deploy": [{"start": {"name": "a", "pkg": "u/pkg/a/1"}},
		                       {"start": {"name": "b", "pkg": "u/pkg/b/1"}}]},
		"nic_router_config": {"@type": "config", "domain": "uplink"}})";
	auto const twin = [&] (std::string const &desired, std::string const &reported) {
		return "{\"desired\":" + desired + ",\"reported\":" + reported + "}"; };
	cloud.hub_peer->twin_document = twin(desired, "{}");

	/* each twin document taken writes the deploy file or is found unchanged */
	auto const documents_taken = [&] {
		return count_logged("writing deploy file 'dynamic_deploy'")
		     + count_logged("desired properties unchanged"); };

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	ASSERT_TRUE(until([&] { return documents_taken() == 1; }));
	EXPECT_EQ(count_logged("desired properties unchanged"), 0u);

	/* a finished, the image and b pending; the hub learns the download state */
	std::string const progress = "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/>"
	                             "<archive path=\"u/pkg/b/1\" state=\"fetching\"/></depot>";
	env.rom("download_state", progress);
	ASSERT_TRUE(until([&] { return env.logged(Log_level::LOG, "'u/pkg/a/1' installed successfully"); }));
	ASSERT_TRUE(reported_settled());
	JSON::Object const download_state = parser.parse(patches().back().payload).get("download_state");
	ASSERT_EQ(std::string(download_state.at(0).string_value<64>("@type").string()), "depot")
		<< download_state.text();

	auto const reports = [&] {
		return std::vector<size_t> { env.reports("installation").size(),
		                             env.reports("dynamic_deploy").size(),
		                             env.reports("nic_router_config").size() }; };
	/* the configuration routes the deploy file back, as it is now */
	env.rom("dynamic_deploy_report", env.last_report("dynamic_deploy"));

	std::vector<size_t> const before = reports();
	unsigned const requests = count_logged("installing package 'u/pkg/b/1'");

	/* a hub restart, the twin answer taken, and time for the patch it may cause */
	auto const reconnect = [&] (std::string const &document) {
		size_t const connected = count_logged("connected to IoT Hub");
		restart_hub(document);
		agent->main._device_twin.received = false;
		ASSERT_TRUE(until([&] { return count_logged("connected to IoT Hub") == connected + 1; }));
		ASSERT_TRUE(until([&] { return agent->main._device_twin.received; }));

		/* each reconnection's connect telemetry counts its own attempt */
		ASSERT_TRUE(until([&] { return !payloads(telemetry_topic()).empty(); }));
		EXPECT_EQ(std::string(payloads(telemetry_topic())[0].get("value").get("retries").text()), "1");

		/* long enough a connection that the next loss starts the client's waits over */
		for (unsigned i = 0; i < Cloudlink::Reconnect_backoff::LASTED_US / 10'000 + 10; i++)
			step();
		settle();
	};

	for (unsigned i = 0; i < 20; i++) {
		SCOPED_TRACE(i);
		std::string const hub_reported = patches().back().payload;
		ASSERT_NO_FATAL_FAILURE(reconnect(twin(desired, hub_reported)));
		EXPECT_EQ(count_logged("desired properties unchanged"), 1 + i);
		EXPECT_TRUE(cloud.hub_peer->messages(reported_topic).empty());
	}
	EXPECT_EQ(reports(), before);
	EXPECT_EQ(count_logged("installing package 'u/pkg/b/1'"), requests);

	/* the request of b has lived on; a stays installed */
	env.rom("download_state", "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/>"
	                          "<archive path=\"u/pkg/b/1\" state=\"done\"/></depot>");
	ASSERT_TRUE(until([&] { return env.logged(Log_level::LOG, "'u/pkg/b/1' installed successfully"); }));
	ASSERT_TRUE(reported_settled());

	/* a hub that missed the device's patches gets the document again, as it is */
	ASSERT_NO_FATAL_FAILURE(reconnect(twin(desired, "{\"$version\": 1}")));
	ASSERT_TRUE(reported_settled());
	std::vector<Message> const resent = cloud.hub_peer->messages(reported_topic);
	ASSERT_EQ(resent.size(), 1u);
	EXPECT_TRUE(parser.parse(resent[0].payload).get("download_state").equals(parser.parse(std::string(
		"[{\"@type\":\"depot\",\"@content\":["
		"{\"@type\":\"archive\",\"path\":\"u/pkg/a/1\",\"state\":\"done\"},"
		"{\"@type\":\"archive\",\"path\":\"u/pkg/b/1\",\"state\":\"done\"}]}]")))) << resent[0].payload;

	/* b, done while the image is pending, is started by the document read again */
	EXPECT_EQ(reports(), (std::vector<size_t> { before[0], before[1] + 1, before[2] }));
	EXPECT_EQ(env.last_report("dynamic_deploy"),
		"<config>\n"
		"\t<start name=\"a\" pkg=\"u/pkg/a/1\" version=\"0\"/>\n"
		"\t<start name=\"b\" pkg=\"u/pkg/b/1\" version=\"0\"/>\n"
		"</config>\n");
	env.rom("dynamic_deploy_report", env.last_report("dynamic_deploy"));

	/* a changed document is applied as the first one was */
	std::string const changed = R"({"$version": 3,
		"dynamic": {"deploy": [{"start": {"name": "c", "pkg": "u/pkg/c/1"}}]}})";
	ASSERT_NO_FATAL_FAILURE(reconnect(twin(changed, patches().back().payload)));
	EXPECT_EQ(env.last_report("installation"),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"u/pkg/c/1\" source=\"false\"/>\n"
		"</installation>\n");
	EXPECT_EQ(env.reports("dynamic_deploy").size(), before[1] + 2);
	ASSERT_TRUE(reported_settled());
	EXPECT_TRUE(parser.parse(patches().back().payload).get("download_state")
	            .equals(parser.parse(std::string("[{\"@type\":\"empty\"}]"))))
		<< patches().back().payload;
	EXPECT_EQ(agent->main._state, State::LOOP);
}


/*
 * A broker back without the device's session has forgotten its
 * subscriptions: the agent makes them again and hears patches and methods.
 */
TEST_F(Session_edge, hub_broker_without_the_session_is_subscribed_again)
{
	env.rom("download_state", "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/></depot>");

	start();
	ASSERT_TRUE(until_state(State::LOOP));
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
	EXPECT_TRUE(parser.parse(answer.payload).equals(parser.parse(std::string("{\"message\":\"back\"}"))))
		<< answer.payload;
	EXPECT_EQ(agent->main._state, State::LOOP);
}


TEST_F(Session_edge, connect_telemetry_without_a_clock)
{
	Fixed_time const no_clock { (std::time_t)-1 };

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	ASSERT_TRUE(until([&] { return payloads(telemetry_topic()).size() == 2; }));

	JSON::Object const connect = payloads(telemetry_topic())[1];
	EXPECT_EQ(std::string(connect.string_value<64>("type").string()), "connect");
	EXPECT_EQ(std::string(connect.get("value").string_value<64>("timestamp").string()),
	          "unknown_time");
	EXPECT_TRUE(env.logged(Log_level::ERROR, "failed to produce timestamp"));
}


/*
 * Each step waits until the agent has taken what came before: both answers
 * of the twin requests of the connection, and every patch published.
 */
TEST_F(Session_edge, reported_download_state_starts_over_with_each_desired_document)
{
	JSON::Object const reset_state = parser.parse(std::string("[{\"@type\":\"empty\"}]"));

	/* the reported download state of the last patch, once no patch is due */
	auto const reported_state = [&] {
		EXPECT_TRUE(reported_settled());
		return parser.parse(patches().back().payload).get("download_state"); };

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	ASSERT_TRUE(until_twin_read());

	/* the document of the answer started it over */
	JSON::Object const first = reported_state();
	EXPECT_TRUE(first.equals(reset_state)) << first.text();

	/* until the download state changes */
	size_t const sent = patches().size();
	env.rom("download_state", "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/></depot>");
	env.run();
	JSON::Object const changed = reported_state();
	EXPECT_EQ(patches().size(), sent + 1);
	EXPECT_TRUE(changed.equals(parser.parse(std::string(
		"[{\"@type\":\"depot\",\"@content\":[{\"@type\":\"archive\","
		"\"path\":\"u/pkg/a/1\",\"state\":\"done\"}]}]")))) << changed.text();

	/* a desired patch starts it over, whatever it holds */
	cloud.hub_peer->publish("$iothub/twin/PATCH/properties/desired/?$version=2",
	                        "{\"$version\":2}");
	ASSERT_TRUE(until([&] { return patches().size() > sent + 1; }));
	JSON::Object const again = reported_state();
	EXPECT_EQ(patches().size(), sent + 2);
	EXPECT_TRUE(again.equals(reset_state)) << again.text();
}


/*
 * Provisioning answers whose parsed result follows the SDK's rules for
 * bodies: refused ones leave the agent waiting, an error body under a
 * success status ends provisioning as a failure.
 */
TEST_F(Session_edge, provisioning_answers_by_the_rules_of_the_sdk)
{
	std::string const refused = "Azure: failed to parse register response: error code 0xffffffff80010004";

	struct Case
	{
		char const *name;
		Scripted_peer::Dps_answer answer;
		std::vector<std::string> errors;
		State state;
	};
	Case const cases[] = {
		{ "error body without errorCode",
		  { 401, R"({"trackingId":"t-1","message":"unauthorized"})", -1 },
		  { refused, "provisioning response failed: Azure SDK error" }, State::DPS_REGISTERING },
		{ "assigned hub without device ID",
		  { 200, R"({"operationId":"op-3","status":"assigned","registrationState":{"assignedHub":"h"}})", -1 },
		  { refused, "provisioning response failed: Azure SDK error" }, State::DPS_REGISTERING },
		{ "registration state null",
		  { 200, R"({"operationId":"op-4","status":"disabled","registrationState":null})", -1 },
		  { refused, "provisioning response failed: Azure SDK error" }, State::DPS_REGISTERING },
		{ "error body under status 200",
		  { 200, R"({"errorCode":400207,"trackingId":"t-2","message":"enrollment failed"})", -1 },
		  { "failed to provision device: provisioning failed", "entering idle state" }, State::IDLE },
		{ "operation body under an error status",
		  { 401, R"({"operationId":"op-5","status":"assigning"})", 1 },
		  { "Azure: invalid IoT status code: 401" }, State::DPS_REGISTERING },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.name);

		/* a fresh agent per case, on the same peers */
		agent.reset();
		env.clear_log();
		cloud.dps_peer->set_dps_script({ c.answer });
		size_t const queries = cloud.dps_peer->messages("$dps/registrations/GET/").size();

		start();
		ASSERT_TRUE(until([&] { return log_lines(Log_level::ERROR) == c.errors && agent->main._state == c.state; }))
			<< testing::PrintToString(env.log_texts());

		/* nothing more happens, also after the retry-after time */
		for (unsigned i = 0; i < 150; i++)
			step();
		EXPECT_EQ(log_lines(Log_level::ERROR), c.errors);
		EXPECT_EQ(agent->main._state, c.state);
		EXPECT_EQ(cloud.dps_peer->messages("$dps/registrations/GET/").size(), queries);
		EXPECT_FALSE(env.logged(Log_level::LOG, "provisioning successful"));
		EXPECT_FALSE(env.logged(Log_level::LOG, "connecting to IoT Hub"));
		EXPECT_EQ(env.logged(Log_level::LOG, "received device provisioning message"),
		          c.state == State::IDLE);

		/* a refused answer changes nothing: the next good one still provisions */
		if (c.errors.front() == refused) {
			cloud.dps_peer->publish("$dps/registrations/res/200/?$rid=1",
			                        Scripted_peer::assigned("op-6", hub_host(), "device-0815").payload);
			EXPECT_TRUE(until([&] { return agent->main._state == State::HUB_CONNECTING; }));
		}
	}
}


/*
 * Twin topics that the SDK refuses, and a status beyond the range of its
 * enum, neither end the wait for the twin nor touch the desired properties.
 */
TEST_F(Session_edge, twin_topics_by_the_rules_of_the_sdk)
{
	/* the agent waits for the twin: neither a document nor a patch answer */
	cloud.hub_peer->answer_twin_get   = false;
	cloud.hub_peer->answer_twin_patch = false;

	start();
	ASSERT_TRUE(until([&] { return agent->main._state == State::TWIN_WAIT; }));
	settle();

	std::string const document = R"({"desired":{"$version":1},"reported":{}})";
	std::string const patch    = R"({"dynamic":{"deploy":[]},"$version":2})";
	std::string const failed   = "twin response failed: Azure SDK error";

	struct Case { std::string topic, payload; std::vector<std::string> errors; };
	Case const cases[] = {
		{ "$iothub/twin/res/200/?$version=1", document,
		  { "Azure: failed to parse twin response: error code 0xffffffff80010004", failed } },
		{ "$iothub/twin/res/200", document,
		  { "Azure: failed to parse twin response: error code 0xffffffff80010006", failed } },
		{ "$iothub/twin/res/400/?$rid=twin_document_1", document,
		  { "Azure: invalid IoT status code: 400" } },
		{ "$iothub/twin/res/4294967295/?$rid=twin_document_1", document,
		  { "Azure: invalid IoT status code: 4294967295" } },
		{ "$iothub/twin/PATCH/properties/desired/", patch,
		  { "Azure: failed to parse twin response: error code 0xffffffff80010004", failed } },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.topic);
		env.clear_log();
		cloud.hub_peer->publish(c.topic, c.payload);

		ASSERT_TRUE(until([&] { return log_lines(Log_level::ERROR) == c.errors; }, 500))
			<< testing::PrintToString(env.log_texts());
		for (unsigned i = 0; i < 30; i++)
			step();

		EXPECT_EQ(agent->main._state, State::TWIN_WAIT);
		EXPECT_FALSE(agent->main._device_twin.received);
		EXPECT_FALSE(env.logged(Log_level::LOG, "writing deploy file 'dynamic_deploy'"));
	}
	EXPECT_TRUE(env.reports("dynamic_deploy").empty());

	/* an empty request ID and an empty version are valid */
	cloud.hub_peer->publish("$iothub/twin/res/200/?$rid=", document);
	ASSERT_TRUE(until([&] { return agent->main._state == State::LOOP; }));
	size_t const written = env.reports("dynamic_deploy").size();
	EXPECT_GE(written, 1u);

	cloud.hub_peer->publish("$iothub/twin/PATCH/properties/desired/?$version=", patch);
	EXPECT_TRUE(until([&] { return env.reports("dynamic_deploy").size() > written; }, 500));
}


/*
 * Method topics the SDK reads with an empty name or request ID: an empty
 * name is an unknown method, a request without request ID cannot be
 * answered and is not carried out.
 */
TEST_F(Session_edge, method_topics_by_the_rules_of_the_sdk)
{
	start();
	ASSERT_TRUE(until_state(State::LOOP));

	auto const responses = [&] { return cloud.hub_peer->messages("$iothub/methods/res/"); };

	struct Case { std::string topic, payload, name, answer; };
	Case const cases[] = {
		{ "$iothub/methods/POST//?$rid=36", "{}", "", "$iothub/methods/res/404/?$rid=36" },
		{ "$iothub/methods/POST/test_echo/x/?$rid=37", R"({"message":"m"})", "test_echo/x",
		  "$iothub/methods/res/404/?$rid=37" },
		{ "$iothub/methods/POST/test_echo/?$rid=38&x=1", R"({"message":"m"})", "test_echo",
		  "$iothub/methods/res/200/?$rid=38&x=1" },
		{ "$iothub/methods/POST/reboot/?$rid=", "{}", "reboot", "" },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.topic);
		env.clear_log();
		size_t const answered = responses().size();
		cloud.hub_peer->publish(c.topic, c.payload);

		std::string const received = "received direct method request for '" + c.name + "'";
		ASSERT_TRUE(until([&] { return env.logged(Log_level::LOG, received); }, 500));

		if (c.answer.empty()) {
			EXPECT_TRUE(env.logged(Log_level::ERROR, "ignoring direct method request without request ID"));

			/* past the time a reboot would have taken place */
			for (unsigned i = 0; i < 300; i++)
				step();
			settle();
			EXPECT_EQ(responses().size(), answered);
			EXPECT_TRUE(env.reports("system").empty());
		} else {
			ASSERT_TRUE(until([&] { return responses().size() == answered + 1; }, 500));
			EXPECT_EQ(responses().back().topic, c.answer);
		}
		EXPECT_EQ(agent->main._state, State::LOOP);
	}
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

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	EXPECT_EQ(count_logged("IoT Hub connection set-up failed: exception"), 1u);

	/* the other telemetry, in order */
	ASSERT_TRUE(until([&] { return payloads(telemetry_topic()).size() == GetParam().telemetry.size(); }));
	settle();
	EXPECT_EQ(telemetry_kinds(), GetParam().telemetry);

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


/*
 * A refused service certificate is told in words, at the provisioning and at
 * the hub connection alike, with the CA directory as the agent names it
 */
TEST_F(Session_edge, refused_service_certificates_are_told_for_both_connections)
{
	namespace fs = std::filesystem;

	Gw_test::Test_pki other { cloud.dir / "other", "Other CA" };

	auto const trust = [&] (Gw_test::Test_pki const &pki) {
		fs::path const dir = fs::path(env.root()) / "etc/azure/root_ca_certificates";
		fs::remove_all(dir);
		fs::copy(pki.ca_directory(), dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
	};

	/* the brokers send their CA's certificate along */
	std::string const told = "server certificate not trusted: its chain ends in the self-signed "
	                         "'CN=Gateway Test CA', not in /etc/azure/root_ca_certificates";

	trust(other);
	start();
	ASSERT_TRUE(until_logged(Log_level::ERROR, told));
	EXPECT_FALSE(env.logged(Log_level::LOG, "provisioning successful"));

	trust(cloud.pki);
	ASSERT_TRUE(until_logged(Log_level::LOG, "provisioning successful"));

	/* the hub's certificate, checked at the next state step */
	unsigned const at_provisioning = count_logged(told);
	trust(other);
	ASSERT_TRUE(until([&] { return count_logged(told) > at_provisioning; }));
	EXPECT_TRUE(env.logged(Log_level::LOG, "connecting to IoT Hub"));
	EXPECT_NE(agent->main._state, State::LOOP);
}


/*
 * Telemetry made while the hub is away waits in the client's bounded outbox:
 * the newest arrive after the reconnection, in order, behind the twin
 * request of the reconnection, and the number dropped is logged. A reported
 * change made meanwhile is not among what may be dropped: it is patched
 * once connected again.
 */
TEST_F(Session_edge, a_hub_outage_keeps_the_newest_telemetry_and_the_reported_change)
{
	auto const lte = [] (unsigned seq) { return "<lte seq=\"" + std::to_string(seq) + "\"/>"; };
	env.rom("lte_state", lte(100000));

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	ASSERT_TRUE(until([&] { return !payloads(reported_topic).empty(); }));
	settle();
	auto const patch_id = [] (unsigned n) { return "twin_patch_" + std::to_string(n); };
	unsigned const patched = unsigned(cloud.hub_peer->messages(reported_topic).size());
	ASSERT_EQ(request_id(cloud.hub_peer->messages(reported_topic).back().topic), patch_id(patched));

	cloud.hub_peer.reset();
	cloud.hub.broker.stop();
	ASSERT_TRUE(until([&] { return count_logged("reconnecting MQTT client") == 1; }));

	/* a reported change, then more telemetry than the outbox holds */
	env.rom("version", "<version build=\"during the outage\"/>");
	for (unsigned i = 0; i < 300; i++)
		step();
	unsigned const changes = MQTT::Outbox::MAX_MESSAGES + 500;
	for (unsigned seq = 0; seq < changes; seq++) {
		env.rom("lte_state", lte(seq));
		env.run();
	}
	for (unsigned i = 0; i < 300; i++)
		step();

	cloud.hub.broker.start();
	cloud.connect_hub_peer();
	ASSERT_TRUE(until([&] { return count_logged("connected to IoT Hub") == 2; }, 3000));
	ASSERT_TRUE(until([&] {
		return payloads(telemetry_topic()).size() >= MQTT::Outbox::MAX_MESSAGES
		    && !payloads(reported_topic).empty(); }))
		<< payloads(telemetry_topic()).size() << " telemetry messages, "
		<< payloads(reported_topic).size() << " patches";
	for (unsigned i = 0; i < 200; i++)
		step();
	settle();

	/*
	 * The newest changes in order, then the connect message of the
	 * reconnection, which joined them in the outbox
	 */
	std::vector<JSON::Object> const sent = payloads(telemetry_topic());
	unsigned const kept = MQTT::Outbox::MAX_MESSAGES - 1;
	ASSERT_EQ(sent.size(), kept + 1);
	for (unsigned i = 0; i < kept; i++) {
		std::string const seq = sent[i].get("value").get("rom").string_value<64>("seq").string();
		ASSERT_EQ(seq, std::to_string(changes - kept + i)) << sent[i].text();
	}
	EXPECT_EQ(std::string(sent.back().string_value<64>("type").string()), "connect");
	EXPECT_TRUE(env.logged(Log_level::WARNING,
		"dropped 501 MQTT messages published while not connected, the oldest first"));

	/* the twin is requested ahead of the backlog */
	std::vector<Message> const arrived = cloud.hub_peer->messages();
	ASSERT_FALSE(arrived.empty());
	EXPECT_EQ(arrived.front().topic.rfind("$iothub/twin/GET/", 0), 0u) << arrived.front().topic;

	/* the reported change is the next patch (none lost), the twin read again may add one */
	auto const patches = cloud.hub_peer->messages(reported_topic);
	ASSERT_FALSE(patches.empty());
	EXPECT_EQ(request_id(patches[0].topic), patch_id(patched + 1));
	EXPECT_EQ(std::string(parser.parse(patches[0].payload).get("version").at(0)
	                      .string_value<64>("build").string()), "during the outage");
}


/*
 * Once idle, nothing moves: an answer arriving right after the step that
 * entered IDLE reaches no callback, neither through the client's run
 * timer nor through the watch of its socket, which acts without waiting
 * for virtual time
 */
TEST_F(Session_edge, nothing_moves_once_idle)
{
	cloud.dps_peer->set_dps_script({ Scripted_peer::failed("op-9", "disabled") });

	start();
	ASSERT_TRUE(until_state(State::IDLE));
	std::vector<std::string> const lines = env.log_texts();

	cloud.dps_peer->publish("$dps/registrations/res/200/?$rid=1",
	                        Scripted_peer::assigned("op-6", hub_host(), "device-0815").payload);
	settle();
	for (unsigned i = 0; i < 100; i++)
		step();
	settle();

	EXPECT_EQ(env.log_texts(), lines);
	EXPECT_EQ(agent->main._state, State::IDLE);
	EXPECT_EQ(env.armed_timers(), 0u);
}
