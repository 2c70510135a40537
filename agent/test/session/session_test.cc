/*
 * Connection state machine, provisioning, hub session and telemetry of the
 * agent, against real brokers and the scripted provisioning/hub peer
 *
 * The agent runs on the test back end in virtual time; its MQTT traffic is
 * real, so every virtual step also lets a little real time pass.
 */

#include <gtest/gtest.h>

#include <platform/test_env.h>

#include "log_order.h"
#include "occurrences.h"
#include "session.h"

#include <gw_test/descriptors.h>

#include <filesystem>
#include <optional>
#include <set>

using namespace Agent_test;
using Message = Scripted_peer::Message;

namespace {

	// Keeps the order of the messages, so that a test can compare the whole sequence of IDs at
	// once and notices a missing, repeated or additional request.
	std::vector<std::string> request_ids(std::vector<Message> const &messages)
	{
		std::vector<std::string> ids;
		for (Message const &m : messages)
			ids.push_back(request_id(m.topic));
		return ids;
	}
}


// Both calls take a new snapshot of what the peer has recorded, selected by the leading part of
// the topic. The record grows over the whole test and outlives a restart of the agent, so tests
// compare against a count taken earlier or index from it.
struct Session : Session_fixture
{
	/* what the agent sent to the hub so far */
	std::vector<Message> patches()   const { return cloud.hub_peer->messages("$iothub/twin/PATCH/properties/reported/"); }
	std::vector<Message> responses() const { return cloud.hub_peer->messages("$iothub/methods/res/"); }
};


TEST_F(Session, normal_start_reaches_the_loop_state)
{
	// The first answer asks for a retry after 1 s, the second completes the operation. The
	// assigned host differs on purpose from hub_host(): the session still has to come up on the
	// hub that is logged before provisioning starts.
	cloud.dps_peer->dps_script = {
		Scripted_peer::assigning("op-1", 1),
		Scripted_peer::assigned("op-1", "assigned-elsewhere.azure-devices.net", "device-0815") };

	start();
	ASSERT_TRUE(until_state(State::LOOP));

	std::vector<State> const expected_states {
		State::CONNECT_DPS, State::DPS_CONNECTING, State::DPS_REGISTERING,
		State::HUB_CONNECTING, State::TWIN_REQUEST, State::TWIN_WAIT, State::LOOP };
	// Compared as a whole, so a skipped state fails the test just as a repeated or additional one
	// does.
	EXPECT_EQ(states, expected_states);

	auto const log = [] (char const *text) { return Platform::Test::Log_line { Log_level::LOG, text }; };
	// Checks order only. Other lines may stand in between, such as the one about the deploy file
	// that is looked for further down, which is why the counts are checked separately.
	EXPECT_TRUE(logged_in_order(env.log(), {
		{ Log_level::LOG, std::string("IoT Hub is '") + hub_host() + "'" },
		log("registration ID is 'device-0815'"),
		log("connecting to IoT DPS"),
		log("connected to IoT DPS"),
		log("provisioning device"),
		log("received device provisioning message"),
		log("provisioning not yet complete, retrying after timeout"),
		log("received device provisioning message"),
		log("provisioning successful"),
		log("connecting to IoT Hub"),
		log("connected to IoT Hub"),
		log("periodically updating device twin reported properties"),
		log("receiving current device twin"),
		log("entering loop state") }));

	/* provisioned once, after one retry */
	EXPECT_EQ(count_logged("received device provisioning message"), 2u);
	// Two messages were received, "assigning" and "assigned", but only the second one completes
	// the provisioning.
	EXPECT_EQ(count_logged("provisioning successful"), 1u);

	/* the twin document requested at the connection writes the deploy file */
	EXPECT_GE(count_logged("writing deploy file 'dynamic_deploy'"), 1u);
	// The retry is part of a normal start and must not show up as an error.
	EXPECT_TRUE(log_lines(Log_level::ERROR).empty());

	/* one register request, one status query for the operation */
	EXPECT_EQ(cloud.dps_peer->messages("$dps/registrations/PUT/iotdps-register/").size(), 1u);
	auto const queries = cloud.dps_peer->messages("$dps/registrations/GET/iotdps-get-operationstatus/");
	// Has to stop the test on a mismatch, as the next line accesses the first element.
	ASSERT_EQ(queries.size(), 1u);
	EXPECT_NE(queries[0].topic.find("operationId=op-1"), std::string::npos);

	/* the twin is requested once, by the connection set-up */
	settle();
	// Compared after settle(), so that a second request still on its way would have arrived and be
	// seen.
	std::vector<std::string> const twin_requests { "twin_document_1" };
	EXPECT_EQ(request_ids(cloud.hub_peer->messages("$iothub/twin/GET/")), twin_requests);

	/* the first twin request goes out before the desired-patch subscription */
	std::string const broker_log = cloud.hub.broker.log();
	// The peer records only published messages, so the order between subscriptions and the twin
	// request has to be taken from the positions in the broker's log.
	size_t const methods = broker_log.find("$iothub/methods/POST/#");
	size_t const res     = broker_log.find("$iothub/twin/res/#");
	size_t const request = broker_log.find("$iothub/twin/GET/?$rid=twin_document_1");
	size_t const patch   = broker_log.find("$iothub/twin/PATCH/properties/desired/#");
	// Checking the last position is enough: npos is the largest size_t value, so if one of the
	// other strings were missing, its position could not be less than the next one and the chain
	// of comparisons below would fail.
	ASSERT_NE(patch, std::string::npos) << broker_log;
	EXPECT_LT(methods, res);
	EXPECT_LT(res, request);
	EXPECT_LT(request, patch);
}


TEST_F(Session, retry_after_schedules_the_status_query)
{
	// The script has a single entry, which serves for the register request as well as for the
	// status queries after it. The operation therefore never completes and the agent stays in the
	// registering state.
	cloud.dps_peer->dps_script = { Scripted_peer::assigning("op-7", 3) };

	start();
	std::string const retrying = "provisioning not yet complete, retrying after timeout";
	// The time at which the line was logged is the base for the delay, not the time at which the
	// wait returns, which may be a little later. Zero stands for a line that never came.
	uint64_t const answered_us = when_logged(retrying, 1);
	ASSERT_NE(answered_us, 0u);

	auto const queries = [&] {
		return cloud.dps_peer->messages("$dps/registrations/GET/iotdps-get-operationstatus/"); };

	/* nothing before the three seconds have passed, answered within a step */
	env.advance_us(answered_us + 2990000 - env.now_us());
	// The clock now stands at 2.99 s after the answer, 10 ms before the query is due. The
	// difference is computed unsigned, so the current time must not already lie beyond that point.
	// Settling gives a query sent too early the time to reach the peer.
	settle();
	EXPECT_TRUE(queries().empty());

	// Moves from 2.99 s to 3.01 s after the answer, across the 3 s deadline.
	env.advance_ms(20);
	settle();
	ASSERT_EQ(queries().size(), 1u);
	EXPECT_NE(queries()[0].topic.find("operationId=op-7"), std::string::npos);
	EXPECT_EQ(agent->main._state, State::DPS_REGISTERING);

	/* the query is answered with "assigning" again: the next one follows 3 s later */
	uint64_t const second_us = when_logged(retrying, 2);
	ASSERT_NE(second_us, 0u);
	// Measured from the second answer, so the delay has to be armed anew by each answer rather
	// than run on from the first one.
	env.advance_us(second_us + 2990000 - env.now_us());
	settle();
	EXPECT_EQ(queries().size(), 1u);
	env.advance_ms(20);
	settle();
	EXPECT_EQ(queries().size(), 2u);
}


TEST_F(Session, retry_after_zero_queries_without_delay)
{
	// With a delay of 0 the query must still be sent. The second entry lets the operation
	// complete, so the test can go on to the loop state.
	cloud.dps_peer->dps_script = {
		Scripted_peer::assigning("op-0", 0),
		Scripted_peer::assigned("op-0", hub_host(), "device-0815") };

	start();
	ASSERT_TRUE(until_logged(Log_level::LOG, "provisioning not yet complete, retrying after timeout"));

	/* virtual time stands still: the query is due at once */
	env.advance_us(0);
	// No virtual time has passed since the advance by 0, so a query that shows up here cannot owe
	// its sending to a minimum delay.
	settle();
	auto const queries = cloud.dps_peer->messages("$dps/registrations/GET/iotdps-get-operationstatus/");
	ASSERT_EQ(queries.size(), 1u);
	EXPECT_NE(queries[0].topic.find("operationId=op-0"), std::string::npos);

	EXPECT_TRUE(until_state(State::LOOP));
}


/*
 * Answers that carry no operation: an error body and an empty text, both
 * of which the SDK's preconditions would turn into an abort
 */
TEST_F(Session, answers_without_operation_are_contained)
{
	// The retry delay of 2 s leaves the time to slip another answer in before the status query
	// goes out.
	cloud.dps_peer->dps_script = { Scripted_peer::assigning("op-1", 2) };

	start();
	ASSERT_TRUE(until_logged(Log_level::LOG, "provisioning not yet complete, retrying after timeout"));

	/* a throttling answer replaces the response while the query is pending */
	cloud.dps_peer->publish("$dps/registrations/res/429/?$rid=1&retry-after=1",
	                        "{\"errorCode\":429001,\"trackingId\":\"t-2\",\"message\":\"throttled\"}");
	// The throttling answer must have been processed before the clock moves on, otherwise the
	// query would still find the operation of the first answer.
	ASSERT_TRUE(until_logged(Log_level::ERROR, "Azure: invalid IoT status code: 429"));

	// Covers the whole 2 s of the first answer. The query still comes due, but finds no operation
	// ID, so it logs a warning instead of publishing a request.
	env.advance_ms(2000);
	settle();
	EXPECT_TRUE(env.logged(Log_level::WARNING, "no provisioning operation to query"));
	EXPECT_TRUE(cloud.dps_peer->messages("$dps/registrations/GET/").empty());
	EXPECT_EQ(agent->main._state, State::DPS_REGISTERING);

	/* a JSON empty string as the whole answer */
	cloud.dps_peer->publish("$dps/registrations/res/200/?$rid=1", "\"\"");
	// The response parses as JSON but holds no registration result, so the error has to come back
	// from the parser and be logged while the agent keeps running.
	ASSERT_TRUE(until_logged(Log_level::ERROR,
		"Azure: failed to parse register response: error code 0xffffffff80010001"));
	EXPECT_TRUE(env.logged(Log_level::ERROR, "provisioning response failed: Azure SDK error"));

	// Gives a query or a state change caused by the last answer the time to show. Neither may
	// happen: the agent goes on waiting.
	for (unsigned i = 0; i < 50; i++)
		step();
	EXPECT_EQ(agent->main._state, State::DPS_REGISTERING);
	EXPECT_TRUE(cloud.dps_peer->messages("$dps/registrations/GET/").empty());
}


TEST_F(Session, provisioning_failure_ends_in_idle)
{
	// Both final states of a registration have to end in the same way, with the status text taken
	// over into the error message.
	for (char const *status : { "failed", "disabled" }) {
		SCOPED_TRACE(status);

		/* a fresh agent per case, on the same peers */
		agent.reset();
		// Without clearing the states, the IDLE of the first round would still be on record in the
		// second one. The log is cleared for the same reason, as the errors are compared as a
		// complete list.
		states.clear();
		env.clear_log();
		cloud.dps_peer->set_dps_script({ Scripted_peer::failed("op-9", status) });

		start();
		ASSERT_TRUE(until_state(State::IDLE));

		std::vector<std::string> const expected_errors {
			std::string("failed to provision device: provisioning ") + status,
			"entering idle state" };
		EXPECT_EQ(log_lines(Log_level::ERROR), expected_errors);

		/* the next tick, the IDLE step, stops all timers; nothing fires afterwards */
		env.advance_ms(200);
		// Checked one tick after the error, since it is the IDLE step and not the failure itself
		// that stops the timers.
		EXPECT_EQ(env.armed_timers(), 0u);
		// The number of lines is taken after the timers have stopped. 30 s is three times the
		// reconnection pace of 10 s, so an attempt to connect again would fall within this time
		// and add to the log.
		size_t const lines = env.log().size();
		env.advance_ms(30000);
		settle();
		EXPECT_EQ(env.log().size(), lines);
		EXPECT_EQ(agent->main._state, State::IDLE);
		EXPECT_FALSE(env.logged(Log_level::LOG, "connecting to IoT Hub"));
	}
}


TEST_F(Session, error_status_keeps_waiting_for_registration)
{
	// An HTTP-like error status is not a registration result, so it neither ends in IDLE as a
	// failed registration does nor starts the query for an operation.
	cloud.dps_peer->dps_script = { { 401, "{\"errorCode\":401002,\"trackingId\":\"t-1\","
	                                      "\"message\":\"unauthorized\"}", -1 } };

	start();
	ASSERT_TRUE(until_logged(Log_level::ERROR, "Azure: invalid IoT status code: 401"));

	// Keeps the agent running well past the error, so that the checks below cover what it does
	// afterwards and not just the moment of the log line.
	for (unsigned i = 0; i < 100; i++)
		step();

	EXPECT_EQ(agent->main._state, State::DPS_REGISTERING);
	EXPECT_FALSE(env.logged(Log_level::LOG, "received device provisioning message"));
	// The topic prefix covers register requests and status queries alike. The one message is the
	// first register request, so nothing was sent in response to the error.
	EXPECT_EQ(cloud.dps_peer->messages("$dps/registrations/").size(), 1u);
}


TEST_F(Session, first_connection_sends_telemetry_in_order)
{
	cloud.provision_at_once();
	// This ROM is created first but sent third, which shows that the order of the telemetry does
	// not follow the order in which the ROMs appear.
	env.rom("lastboot", "2024-01-31 watchdog\n");
	env.rom("lte_state", "<lte_state state=\"connected\" rssi=\"-71\"/>");
	env.rom("platform_heartbeat_monitor/restart_info", "<restart_info count=\"2\"/>");

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	// Waits for at least four messages. If more arrive, the comparison with the complete list
	// fails.
	ASSERT_TRUE(until([&] { return telemetry_kinds().size() >= 4; }));

	/* valid ROMs first, in table order, then lastboot, then connect */
	std::vector<std::string> const expected {
		"lte/lte", "heartbeat/platform", "lastboot", "connect" };
	EXPECT_EQ(telemetry_kinds(), expected);

	// Same order as in the list above: index 0 is the LTE state, 2 is lastboot and 3 is the
	// connect message.
	auto const messages = cloud.hub_peer->messages(telemetry_topic());
	JSON::Object const lte = parser.parse(messages[0].payload).get("value").get("rom");
	EXPECT_EQ(std::string(lte.string_value<64>("@type").string()), "lte_state");
	EXPECT_EQ(std::string(lte.string_value<64>("rssi").string()), "-71");

	EXPECT_EQ(std::string(parser.parse(messages[2].payload).string_value<64>("value").string()),
	          "2024-01-31 watchdog");

	JSON::Object const connect = parser.parse(messages[3].payload).get("value");
	EXPECT_EQ(connect.get("retries").type(), json_type_int);
	EXPECT_EQ(std::string(connect.get("retries").text()), "0");
	// A date and time down to the second takes 19 characters and the fixed fraction with its 'Z'
	// another 9, which gives the 28 checked here.
	std::string const stamp = connect.string_value<64>("timestamp").string();
	EXPECT_EQ(stamp.size(), 28u) << stamp;
	EXPECT_EQ(stamp.substr(19), ".0000000Z");

	/* unchanged ROM content sends nothing, a changed attribute sends once */
	env.rom("lte_state", "<lte_state state=\"connected\" rssi=\"-71\"/>");
	// There is no event to wait for when nothing is to be sent, so the test lets the session
	// settle and then finds the count unchanged.
	settle();
	EXPECT_EQ(telemetry_kinds().size(), 4u);

	env.rom("lte_state", "<lte_state state=\"connected\" rssi=\"-80\"/>");
	ASSERT_TRUE(until([&] { return telemetry_kinds().size() == 5; }));
	EXPECT_EQ(telemetry_kinds().back(), "lte/lte");

	/* a ROM appearing later is sent when it first holds valid content */
	env.rom("dynamic_state", "<state><child name=\"a\" binary=\"a\" version=\"1\"/></state>");
	ASSERT_TRUE(until([&] { return telemetry_kinds().size() == 6; }));
	EXPECT_EQ(telemetry_kinds().back(), "resource_consumption/dynamic");
}


TEST_F(Session, rom_telemetry_compares_with_its_own_last_content)
{
	cloud.provision_at_once();
	// The same text is used for both ROMs. If the last content were shared between the telemetry
	// objects, the second one would look unchanged and be left out.
	std::string const state = "<state><child name=\"a\" ram=\"4096\"/></state>";
	env.rom("platform_state",   state);
	env.rom("management_state", state);

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	ASSERT_TRUE(until([&] { return telemetry_kinds().size() >= 4; }));

	/* equal contents, each object sends its own */
	std::vector<std::string> kinds {
		"resource_consumption/platform", "resource_consumption/management", "lastboot", "connect" };
	EXPECT_EQ(telemetry_kinds(), kinds);

	/* gone and back with the content last sent: nothing */
	env.remove_rom("platform_state");
	// Lets the agent take notice of the missing ROM. Without this step, removal and return would
	// fall together and the test would show nothing about the time in between.
	settle();
	env.rom("platform_state", state);
	settle();
	EXPECT_EQ(telemetry_kinds(), kinds);

	/* content that is not XML reads as an empty node */
	env.rom("platform_state", "<state");
	// The unterminated node differs from the content sent last, so it counts as a change and goes
	// out as one message.
	ASSERT_TRUE(until([&] { return telemetry_kinds().size() == 5; }));
	EXPECT_EQ(telemetry_kinds().back(), "resource_consumption/platform");
	JSON::Object const rom = payloads(telemetry_topic()).back().get("value").get("rom");
	EXPECT_TRUE(rom.equals(parser.parse(std::string("{\"@type\":\"empty\"}")))) << rom.text();
}


TEST_F(Session, lastboot_text)
{
	// The cases in turn: one trailing newline is dropped, only one of two is dropped, 40
	// characters are cut to 32, and the text ends at a zero byte. The explicit length of 13 (5 + 1
	// + 7) is needed there, since a string built from the literal alone would already end at the
	// zero byte.
	struct Case { std::string rom, sent; } const cases[] = {
		{ "0123456789012345678\n",                    "0123456789012345678" },
		{ "boot\n\n",                                 "boot\n" },
		{ std::string(40, 'b'),                       std::string(32, 'b') },
		{ std::string("short\0ignored", 13),          "short" },
	};

	cloud.provision_at_once();

	// Index of the first message of the current round. The peer keeps its record when the agent is
	// replaced, and each round adds two messages, lastboot and connect, so the third case is found
	// at index 4.
	unsigned seen = 0;
	for (Case const &c : cases) {
		SCOPED_TRACE(c.sent);
		agent.reset();
		env.rom("lastboot", c.rom);

		start();
		ASSERT_TRUE(until([&] {
			return telemetry_kinds().size() >= seen + 2; }));

		auto const messages = cloud.hub_peer->messages(telemetry_topic());
		JSON::Object const lastboot = parser.parse(messages[seen].payload);
		EXPECT_EQ(std::string(lastboot.string_value<64>("type").string()), "lastboot");
		// Read with room for 64 characters, so a text cut at 32 was cut by the agent and not by
		// this check.
		EXPECT_EQ(std::string(lastboot.string_value<64>("value").string()), c.sent);
		seen += 2;
		// Lets the round finish before the next one replaces the agent, so that no late message
		// shifts the indices.
		settle();
	}
}


TEST_F(Session, reported_properties_are_patched_once_per_change)
{
	cloud.provision_at_once();
	env.rom("version", "<version build=\"7\"/>");

	start();
	ASSERT_TRUE(until_state(State::LOOP));

	// The version ROM exists before the start, so the first patch needs no change to set it off.
	ASSERT_TRUE(until([&] { return patches().size() == 1; }));
	EXPECT_EQ(request_id(patches()[0].topic), "twin_patch_1");
	JSON::Object const first = parser.parse(patches()[0].payload);
	EXPECT_EQ(std::string(first.get("version").at(0).string_value<64>("build").string()), "7");

	/* one twin request per connection */
	ASSERT_TRUE(until([&] { return cloud.hub_peer->messages("$iothub/twin/GET/").size() == 1; }));
	settle();
	for (unsigned i = 0; i < 110; i++)
		step();
	// The answer to the twin request may lead to a second patch. Counting from here keeps the
	// checks below valid whether it came or not.
	size_t const settled = patches().size();
	ASSERT_LE(settled, 2u);

	/* unchanged: no further patch */
	for (unsigned i = 0; i < 300; i++)
		step();
	EXPECT_EQ(patches().size(), settled);

	/* two changes before the next tick: one patch with the later value */
	env.rom("version", "<version build=\"8\"/>");
	// No step runs between the two updates, so the agent only gets to see the later content.
	env.rom("version", "<version build=\"9\"/>");
	ASSERT_TRUE(until([&] { return patches().size() == settled + 1; }));
	for (unsigned i = 0; i < 200; i++)
		step();
	ASSERT_EQ(patches().size(), settled + 1);
	// The IDs count from 1 while the index counts from 0: with one patch before, the new one is at
	// index 1 and carries "twin_patch_2".
	EXPECT_EQ(request_id(patches()[settled].topic), "twin_patch_" + std::to_string(settled + 1));
	EXPECT_EQ(std::string(parser.parse(patches()[settled].payload).get("version").at(0)
	                      .string_value<64>("build").string()), "9");
}


TEST_F(Session, renewal_reconnects_and_counters_continue)
{
	cloud.provision_at_once();

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	settle();
	ASSERT_EQ(telemetry_kinds().size(), 2u);   /* lastboot, connect */

	// Both files are replaced before the environment runs, so that the agent sees one renewal of
	// the pair and not two in a row.
	env.rom("certificate", "renewed");
	env.rom("private_key", "renewed");
	env.run();
	// The fallback happens while the change is handled, without any virtual time having to pass.
	EXPECT_EQ(agent->main._state, State::CONNECT_DPS);

	// Drops the states of the first connection. The agent is already back in CONNECT_DPS at this
	// point, which is why the list expected below begins with it.
	states.clear();
	ASSERT_TRUE(until([&] {
		// The count ties the loop state to the second connection, so that the one reached at the
		// start cannot satisfy the condition.
		return count_logged("connecting to IoT Hub") == 2 && agent->main._state == State::LOOP; }));
	settle();

	/* the whole sequence again, with the twin wait passing at once */
	std::vector<State> const expected_states {
		State::CONNECT_DPS, State::DPS_CONNECTING, State::DPS_REGISTERING,
		State::HUB_CONNECTING, State::TWIN_REQUEST, State::TWIN_WAIT, State::LOOP };
	EXPECT_EQ(states, expected_states);

	/* provisioned again on a new client, one new hub connection */
	EXPECT_EQ(count_logged("connecting to IoT DPS"), 2u);
	EXPECT_EQ(count_logged("connecting to IoT Hub"), 2u);
	// The peer stays the same throughout, so its record holds the register requests of both
	// connections.
	EXPECT_EQ(cloud.dps_peer->messages("$dps/registrations/PUT/").size(), 2u);

	/* the counters continue; the twin wait passes at once */
	std::vector<std::string> const twin_requests {
		"twin_document_1", "twin_document_2" };
	// The second ID being 2 shows that the counter is not reset with the new client, so an answer
	// to an earlier request cannot be mistaken for one to the new request.
	EXPECT_EQ(request_ids(cloud.hub_peer->messages("$iothub/twin/GET/")), twin_requests);
	EXPECT_EQ(agent->main._state, State::LOOP);

	/* telemetry is set up once: only another connect message */
	std::vector<std::string> const kinds { "lastboot", "connect", "connect" };
	// The lastboot text belongs to the start of the agent and not to a connection, so the renewal
	// does not send it again.
	EXPECT_EQ(telemetry_kinds(), kinds);
}


/*
 * A TLS file that cannot be read keeps the MQTT client from being built:
 * the file is named once, and the client is built again at the reconnection
 * pace (10 s), not at every state step.
 */
struct Unreadable_tls_file
{
	// Also used as the last part of the test name, so it has to be unique and made up of letters,
	// digits and underscores only.
	char const *title;
	char const *remove;          /* path in the root, nullptr: no descriptor left */
	// The message up to the reason. The part about trying again is the same for all cases and is
	// added by the test.
	std::string error;
	bool        file_instead = false;   /* a regular file where 'remove' was */
};

struct Session_tls_files : Session, testing::WithParamInterface<Unreadable_tls_file> { };

TEST_P(Session_tls_files, named_once_and_tried_at_the_reconnection_pace)
{
	Unreadable_tls_file const &c = GetParam();
	cloud.provision_at_once();

	// Left empty in the cases that remove a file. Held in an optional because the shortage has to
	// begin and end in the middle of the test.
	std::optional<Gw_test::No_descriptors_left> exhausted;
	if (c.remove)
		std::filesystem::remove_all(env.host_path(c.remove));
	// Puts a regular file at the path just emptied, which changes the reason from a missing entry
	// to "Not a directory". Needs 'remove' to be set.
	if (c.file_instead)
		Gw_test::write_file(env.host_path(c.remove), "a certificate, not a directory of them\n");

	start();
	// Only after the start, so that the start itself still gets its descriptors and the shortage
	// hits the building of the client.
	if (!c.remove)
		exhausted.emplace();
	// 55 steps of 200 ms make 11 s, just over the pace of 10 s. A second attempt therefore falls
	// within this time, and the single error expected below shows that it does not repeat the
	// message.
	for (unsigned i = 0; i < 55; i++)
		env.advance_ms(200);
	// The descriptors must be free again before the credentials are installed, as writing files
	// needs them too.
	if (exhausted)
		exhausted->release();

	EXPECT_EQ(agent->main._state, State::CONNECT_DPS);
	EXPECT_EQ(log_lines(Log_level::ERROR), std::vector<std::string> { c.error + ", trying again every 10 s" });
	// The client is never built, so the agent does not get as far as connecting.
	EXPECT_EQ(count_logged("connecting to IoT DPS"), 0u);

	/* the file is back: the next attempt, at most 10 s later, goes on */
	cloud.install_credentials(env.root());
	// The credentials are put back in every case, also where none were removed. From here on, the
	// agent has to recover without being restarted.
	ASSERT_TRUE(until_state(State::LOOP));
	EXPECT_EQ(count_logged("connecting to IoT DPS"), 1u);
	EXPECT_EQ(log_lines(Log_level::ERROR).size(), 1u);
}

// The reasons are the system's texts for the error codes: a missing entry, a path that is no
// directory, and a process without free descriptors. In the last case all files are affected, but
// the one error names the CA directory.
INSTANTIATE_TEST_SUITE_P(Files, Session_tls_files, testing::Values(
	Unreadable_tls_file { "certificate", "/etc/azure/certificate",
		"cannot read certificate '/etc/azure/certificate': No such file or directory" },
	Unreadable_tls_file { "private_key", "/etc/azure/private_key",
		"cannot read private key '/etc/azure/private_key': No such file or directory" },
	Unreadable_tls_file { "ca_directory", "/etc/azure/root_ca_certificates",
		"cannot read CA directory '/etc/azure/root_ca_certificates': No such file or directory" },
	Unreadable_tls_file { "ca_directory_a_file", "/etc/azure/root_ca_certificates",
		"cannot read CA directory '/etc/azure/root_ca_certificates': Not a directory", true },
	Unreadable_tls_file { "no_descriptor_left", nullptr,
		"cannot read CA directory '/etc/azure/root_ca_certificates': Too many open files" }),
	[] (auto const &info) { return std::string(info.param.title); });


TEST_F(Session, provisioning_reconnection_registers_again_without_subscribing)
{
	/* no answer: the agent waits in DPS_REGISTERING */
	start();
	ASSERT_TRUE(until_state(State::DPS_REGISTERING));
	settle();
	ASSERT_EQ(cloud.dps_peer->messages("$dps/registrations/PUT/").size(), 1u);

	// The peer is taken down before its broker and connected anew afterwards. The new peer begins
	// with an empty record, so the register request expected below can only be the one of the
	// reconnection.
	cloud.dps_peer.reset();
	cloud.dps.broker.stop();
	cloud.dps.broker.start();
	cloud.connect_dps_peer();

	/* the client notices the loss, and retries after its grace period */
	ASSERT_TRUE(until([&] { return count_logged("connected to IoT DPS") == 2; }, 3000));
	// Exactly 1 and not 2, as the request made before the restart went to the former peer.
	ASSERT_TRUE(until([&] {
		return cloud.dps_peer->messages("$dps/registrations/PUT/").size() == 1; }));
	// A second register request would follow within these steps if the reconnection caused more
	// than one.
	for (unsigned i = 0; i < 20; i++)
		step();

	EXPECT_EQ(cloud.dps_peer->messages("$dps/registrations/PUT/").size(), 1u);
	EXPECT_EQ(agent->main._state, State::DPS_REGISTERING);

	/* the broker log spans both runs: one subscription in all */
	std::string const log = cloud.dps.broker.log();
	// Taken from the broker because the peer does not see subscriptions. The pattern contains the
	// device name, which limits the count to the agent's own.
	EXPECT_EQ(occurrences(log, "Received SUBSCRIBE from device-0815"), 1u) << log;
}


TEST_F(Session, direct_methods_are_answered_on_their_response_topic)
{
	cloud.provision_at_once();
	start();
	ASSERT_TRUE(until_state(State::LOOP));

	cloud.hub_peer->publish("$iothub/methods/POST/reboot/?$rid=17", "{}");
	ASSERT_TRUE(until([&] { return responses().size() == 1; }));
	// The response topic carries the status and repeats the request ID, which is how the hub
	// matches an answer with its request.
	EXPECT_EQ(responses()[0].topic, "$iothub/methods/res/200/?$rid=17");
	EXPECT_TRUE(parser.parse(responses()[0].payload).equals(JSON::Object()));
	EXPECT_TRUE(env.logged(Log_level::LOG, "received direct method request for 'reboot'"));

	cloud.hub_peer->publish("$iothub/methods/POST/test_echo/?$rid=18",
	                        "{\"message\":\"hi\",\"n\":[1,2]}");
	ASSERT_TRUE(until([&] { return responses().size() == 2; }));
	EXPECT_EQ(responses()[1].topic, "$iothub/methods/res/200/?$rid=18");
	std::string const sent = "{\"message\":\"hi\",\"n\":[1,2]}";
	EXPECT_TRUE(parser.parse(responses()[1].payload).equals(parser.parse(sent)));

	// Method names are case-sensitive: the capital letter makes this an unknown method, answered
	// with 404 rather than left unanswered.
	cloud.hub_peer->publish("$iothub/methods/POST/Reboot/?$rid=19", "{}");
	ASSERT_TRUE(until([&] { return responses().size() == 3; }));
	EXPECT_EQ(responses()[2].topic, "$iothub/methods/res/404/?$rid=19");

	/* the reboot follows two seconds after its request */
	EXPECT_TRUE(until([&] { return !env.reports("system").empty(); }, 400));
	// Only the first of the three requests can have caused this, since the echo does not schedule
	// anything and the last one was refused.
	EXPECT_EQ(env.last_report("system"), "<system state=\"reset\"/>\n");
}


TEST_F(Session, method_answers_go_at_most_once_reports_and_telemetry_at_least_once)
{
	cloud.provision_at_once();
	start();
	ASSERT_TRUE(until_state(State::LOOP));
	// Every topic looked up below needs at least one line in the broker's log, so the test first
	// waits for a patch and telemetry, then for a method answer.
	ASSERT_TRUE(until([&] { return !patches().empty() && !telemetry_kinds().empty(); }));
	cloud.hub_peer->publish("$iothub/methods/POST/test_echo/?$rid=21", "{\"message\":\"q\"}");
	ASSERT_TRUE(until([&] { return responses().size() == 1; }));

	/* "Received PUBLISH from device-0815 (d0, q1, r0, m2, 'topic', ... (n bytes))." */
	auto const qos_of = [] (std::string const &log, std::string const &topic) {
		// A set, so that a topic published with different levels yields more than one entry, and
		// one never published yields none. Either differs from the single level expected.
		std::set<std::string> qos;
		std::string const from = "Received PUBLISH from device-0815 (";
		for (size_t at = log.find(from); at != std::string::npos; at = log.find(from, at + 1)) {
			// Limits the search to one log line. Otherwise a topic from a later line could be
			// paired with the level of this one.
			std::string const line = log.substr(at, log.find('\n', at) - at);
			// The opening quote ties the match to the beginning of the topic. In the example line,
			// ", q1" is found and the two characters after ", " are taken, which gives "q1".
			if (line.find("'" + topic) != std::string::npos)
				qos.insert(line.substr(line.find(", q") + 2, 2));
		}
		return qos;
	};
	// In MQTT, level 0 delivers at most once and level 1 at least once. A method answer sent twice
	// is thus ruled out, while a report or telemetry message may be repeated but is not given up
	// after one try.
	struct { char const *topic; char const *qos; } const cases[] = {
		{ "$iothub/methods/res/200/?$rid=21",        "q0" },
		{ "$iothub/twin/PATCH/properties/reported/", "q1" },
		{ "devices/device-0815/messages/events/",    "q1" },
		{ "$iothub/twin/GET/",                       "q1" },
	};
	std::string const log = cloud.hub.broker.log();
	for (auto const &c : cases)
		EXPECT_EQ(qos_of(log, c.topic), std::set<std::string> { c.qos }) << c.topic;
}


TEST_F(Session, desired_patch_from_the_hub_reaches_the_deploy_file)
{
	cloud.provision_at_once();
	// The archive path is the same as the package named in the patch below, so the package counts
	// as downloaded when the patch arrives.
	env.rom("download_state", "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/></depot>");
	start();
	// The twin document leads to a deploy file of its own. Waiting for it first keeps it from
	// coming after the patch and replacing what the patch has written.
	ASSERT_TRUE(until_twin_read());

	cloud.hub_peer->publish("$iothub/twin/PATCH/properties/desired/?$version=3",
		R"({"dynamic": {"deploy": [ {"start": {"name": "a", "pkg": "u/pkg/a/1"}} ]}, "$version": 3})");

	// A deploy file exists already from the connection set-up, so its presence proves nothing. The
	// wait looks for the name from the patch.
	ASSERT_TRUE(until([&] {
		return env.last_report("dynamic_deploy").find("name=\"a\"") != std::string::npos; }));
	// The patch gives no version for the start entry, which the deploy file shows as version 0.
	EXPECT_EQ(env.last_report("dynamic_deploy"),
		"<config>\n"
		"\t<start name=\"a\" pkg=\"u/pkg/a/1\" version=\"0\"/>\n"
		"</config>\n");
}


/*
 * Whatever the hub sends, the agent drops or refuses what it cannot use and
 * goes on: methods are still answered and reported properties still go out.
 */
TEST_F(Session, bad_input_from_the_hub_leaves_the_session_working)
{
	cloud.provision_at_once();
	env.rom("version", "<version build=\"1\"/>");
	start();
	ASSERT_TRUE(until_state(State::LOOP));

	ASSERT_TRUE(until([&] { return patches().size() == 1; }));
	// A late patch or answer from the connection set-up must not fall into the first case, where
	// it would be taken for an effect of the input.
	settle();

	std::string const desired_topic = "$iothub/twin/PATCH/properties/desired/?$version=9";
	std::string const twin_topic    = "$iothub/twin/res/200/?$rid=twin_document_1";
	// 1 << 20 gives 1048576 characters, so the payload is over 1 MiB and still has to be parsed
	// for the "dynamic" part that follows the junk.
	std::string const huge(1 << 20, 'x');

	struct Case
	{
		std::string topic, payload;
		Log_lines   lines;   /* logged, in this order */
		std::string answer;  /* method response topic, empty: none may come */
	};
	// Three outcomes are told apart. Input that does not parse is dropped with an error. Input
	// that parses but lacks the right shape is taken as far as possible, so that even "[1,2,3]"
	// leads to a deploy file, only without entries. A method request is answered with 400 or 404
	// when its arguments or name are wrong, but gets no answer when its payload is not JSON or its
	// topic has no request ID.
	Case const cases[] = {
		/* desired-property patches */
		{ desired_topic, "not json",
		  { { Log_level::ERROR, "JSON: failed to parse 'not json'" },
		    { Log_level::ERROR, "failed to parse MQTT payload 'not json'" } }, "" },
		{ desired_topic, "null",
		  { { Log_level::ERROR, "failed to parse MQTT payload 'null'" } }, "" },
		{ desired_topic, R"({"dynamic":{"deploy":{"start":{"name":"a","pkg":"u/pkg/a/1"}}}})",
		  { { Log_level::ERROR, "JSON: not an instance of 'array'" },
		    { Log_level::ERROR, "failed to parse MQTT payload '{\"dynamic\":{\"deploy\":{\"start\":{\"name\":\"a\",\"pkg\":\"u/pkg/a/1\"}}}}'" } }, "" },
		{ desired_topic, R"({"dynamic":5,"installation":"x"})",
		  { { Log_level::WARNING, "ignoring malformed \"installation\" (not an object)" },
		    { Log_level::LOG,     "writing deploy file 'dynamic_deploy'" } }, "" },
		{ desired_topic, R"({"dynamic":{"deploy":[{"start":{"name":"a"}},7,{"pkg":"u/pkg/b/1"}]}})",
		  { { Log_level::ERROR,   "JSON: no such key: 'pkg'" },
		    { Log_level::WARNING, "ignoring malformed \"start\" entry (index 0)" },
		    { Log_level::WARNING, "ignoring malformed \"start\" entry (index 1)" },
		    { Log_level::ERROR,   "JSON: no such key: 'start'" },
		    { Log_level::WARNING, "ignoring malformed \"start\" entry (index 2)" },
		    { Log_level::LOG,     "writing deploy file 'dynamic_deploy'" } }, "" },
		{ desired_topic, "[1,2,3]", { { Log_level::LOG, "writing deploy file 'dynamic_deploy'" } }, "" },
		{ desired_topic, "{\"junk\":\"" + huge + "\",\"dynamic\":{\"deploy\":[]}}",
		  { { Log_level::LOG, "writing deploy file 'dynamic_deploy'" } }, "" },

		/* twin responses */
		{ twin_topic, "{\"reported\":{}}",
		  { { Log_level::ERROR, "JSON: no such key: 'desired'" },
		    { Log_level::ERROR, "failed to update device twin: missing 'desired' properties" } }, "" },
		{ twin_topic, "{\"desired\":7}", { { Log_level::LOG, "writing deploy file 'dynamic_deploy'" } }, "" },
		{ twin_topic, "{\"desired\":", { { Log_level::ERROR, "JSON: failed to parse '{\"desired\":'" } }, "" },
		{ "$iothub/twin/res/500/?$rid=x", "{\"desired\":{}}",
		  { { Log_level::ERROR, "Azure: invalid IoT status code: 500" } }, "" },
		{ "$iothub/twin/res/abc/?$rid=x", "{}",
		  { { Log_level::ERROR, "twin response failed: Azure SDK error" } }, "" },

		/* method requests */
		{ "$iothub/methods/POST/test_echo/?$rid=31", "{\"message\":",
		  { { Log_level::ERROR, "failed to parse MQTT payload '{\"message\":'" } }, "" },
		{ "$iothub/methods/POST/test_echo", "{\"message\":\"no request ID\"}",
		  { { Log_level::ERROR, "direct method failed: Azure SDK error" } }, "" },
		{ "$iothub/methods/POST/test_echo/?$rid=32", "[\"message\"]",
		  { { Log_level::ERROR, "malformed arguments" } }, "$iothub/methods/res/400/?$rid=32" },
		{ "$iothub/methods/POST/reboot/?$rid=33", "\"now\"",
		  { { Log_level::ERROR, "malformed arguments" } }, "$iothub/methods/res/400/?$rid=33" },
		{ "$iothub/methods/POST/" + std::string(200, 'm') + "/?$rid=34", "{}",
		  { { Log_level::ERROR, "unknown direct method" } }, "$iothub/methods/res/404/?$rid=34" },
		{ "$iothub/methods/POST/test_echo/?$rid=35", "{\"message\":{\"nested\":[1]}}",
		  { { Log_level::LOG, "{ \"nested\": [ 1 ] }" } }, "$iothub/methods/res/200/?$rid=35" },
	};

	for (Case const &c : cases) {
		// Shortened to 80 characters each, as one payload is larger than 1 MiB.
		SCOPED_TRACE(c.topic.substr(0, 80) + " " + c.payload.substr(0, 80));
		// Several cases expect the same line, such as the one about the deploy file. Without
		// clearing the log, an earlier case could satisfy a later one.
		env.clear_log();
		size_t const answered = responses().size();
		cloud.hub_peer->publish(c.topic, c.payload);

		// The check is evaluated anew at each step until it holds or 500 steps are over. It runs
		// once more for the message if the expectation fails, so the output names what is missing.
		EXPECT_TRUE(until([&] { return bool(logged_in_order(env.log(), c.lines)); }, 500))
			<< logged_in_order(env.log(), c.lines).message();

		// An answer that must not come cannot be waited for, so the session settles first and the
		// count then has to be the same.
		if (c.answer.empty()) {
			settle();
			EXPECT_EQ(responses().size(), answered);
		} else {
			ASSERT_TRUE(until([&] { return responses().size() == answered + 1; }, 500));
			EXPECT_EQ(responses().back().topic, c.answer);
		}
		// Checked after every case, so that a lost session is reported with the input that caused
		// it and not at the end.
		EXPECT_EQ(agent->main._state, State::LOOP);
	}

	/* still answering methods */
	size_t const answered = responses().size();
	cloud.hub_peer->publish("$iothub/methods/POST/test_echo/?$rid=99", "{\"message\":\"still here\"}");
	ASSERT_TRUE(until([&] { return responses().size() == answered + 1; }));
	EXPECT_EQ(responses().back().topic, "$iothub/methods/res/200/?$rid=99");
	EXPECT_EQ(responses().back().payload, "{\"message\":\"still here\"}");

	/* and still reporting: a state change goes out as a new patch */
	size_t const sent = patches().size();
	env.rom("version", "<version build=\"2\"/>");
	// Compared with the count taken just before the change, as the cases above may have led to
	// patches of their own.
	ASSERT_TRUE(until([&] { return patches().size() > sent; }));
	EXPECT_EQ(std::string(parser.parse(patches().back().payload).get("version").at(0)
	                      .string_value<64>("build").string()), "2");

	/* nothing was installed or scheduled by the bad input */
	EXPECT_TRUE(env.reports("system").empty());
	// The malformed start entries were skipped one by one, so the last deploy file is a valid one
	// without any entry.
	EXPECT_EQ(env.last_report("dynamic_deploy"), "<config/>\n");
}
