/*
 * What the hub refuses for its size: the count of twin properties, the
 * reported patch without the members that make it too large, a refused
 * patch kept back, and telemetry over the message limit; the last ones in
 * a session against a real broker and the scripted hub peer
 */

#include <gtest/gtest.h>

#include <platform/test_env.h>

#include "hub_limits.h"
#include "session.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace Agent_test;
using Azure_iot_agent::Hub_limits::TWIN_PROPERTIES_BYTES;
using Azure_iot_agent::Hub_limits::MESSAGE_BYTES;
using Log_level = Platform::Log_level;

namespace {

	/* a value of 'size' bytes as the hub counts it, under a one-letter key */
	std::string member(char key, size_t size)
	{
		return std::string("\"") + key + "\":[\"" + std::string(size - 1, 'x') + "\"]";
	}

	/* type of member 'name', json-c's 'get' takes a null member for a missing one */
	std::optional<json_type> member_type(JSON::Object const &object, char const *name)
	{
		std::optional<json_type> type { };
		object.for_each_member([&] (char const *key, JSON::Object const &value) {
			if (std::string(key) == name) type = value.type(); });
		return type;
	}

	/* a platform_state of 'children' child nodes with a long attribute each */
	std::string platform_state(unsigned children, size_t attribute)
	{
		std::string xml = "<state>";
		for (unsigned i = 0; i < children; i++)
			xml += "<child name=\"c" + std::to_string(i) + "\" binary=\"b\" version=\"1\" note=\""
			     + std::string(attribute, 'n') + "\"><ram used=\"1M\"/></child>";
		return xml + "</state>";
	}
}


TEST(Twin_size, counts_as_the_hub_does)
{
	/* the same table as the emulator's (tools/hub_emulator/test/limits_test.py) */
	struct Case { char const *json; size_t size; } const cases[] {
		{ "{}", 0 },
		{ "{\"a\":\"bc\"}", 3 },
		{ "{\"$version\":7,\"$metadata\":{\"a\":\"b\"},\"a\":\"b\"}", 2 },
		{ "{\"n\":1,\"f\":2.5,\"t\":true,\"z\":null}", 1 + 8 + 1 + 8 + 1 + 4 + 1 },
		{ "{\"a\":{\"$version\":\"x\",\"b\":[\"cd\",{\"e\":\"f\"}]}}", 1 + 8 + 1 + 1 + 2 + 1 + 1 },
		{ "{\"\\u00e9\":\"\\u20ac\"}", 2 + 3 },
		{ "{\"a\":\"b\\n\\u001f\\u0085c\"}", 1 + 2 },
	};
	JSON::Parser parser;
	for (Case const &c : cases) {
		SCOPED_TRACE(c.json);
		EXPECT_EQ(Azure_iot_agent::Hub_limits::twin_size(parser.parse(std::string(c.json))), c.size);
	}
}


struct Reported_patch : testing::Test
{
	Platform::Test::Env env { };    /* captures the log */
	JSON::Parser        parser { };
	Azure::Device_twin  twin { };

	void reported(std::string const &members)
	{
		twin.reported = parser.parse("{" + members + "}");
	}

	/* member names of 'patch' that hold null, and those that hold a value */
	static std::pair<std::string, std::string> held_and_kept(JSON::Object const &patch)
	{
		std::string held, kept;
		patch.for_each_member([&] (char const *name, JSON::Object const &value) {
			(value.type() == json_type_null ? held : kept) += name; });
		return { held, kept };
	}

	unsigned errors() const { return unsigned(log_lines(env, Log_level::ERROR).size()); }
};


TEST_F(Reported_patch, holds_back_the_largest_members_until_the_rest_fits)
{
	struct Case
	{
		char const *what;
		std::vector<size_t> sizes;   /* of members a, b, c, ... */
		size_t limit;
		char const *held, *kept;
	} const cases[] {
		{ "under the limit",       { 10, 20, 30 },   61, "",   "abc" },
		{ "at the limit",          { 10, 20, 30 },   60, "",   "abc" },
		{ "one byte over",         { 10, 20, 30 },   59, "c",  "ab" },
		{ "two needed",            { 10, 40, 30 },   20, "bc", "a" },
		{ "of equal ones, the first", { 30, 30, 5 }, 40, "a",  "bc" },
		{ "one alone too large",   { 100 },          60, "a",  "" },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);
		std::string members;
		for (size_t i = 0; i < c.sizes.size(); i++)
			members += (i ? "," : "") + member(char('a' + i), c.sizes[i]);
		reported(members);

		std::vector<Azure::Device_twin::Held_back> held_back;
		JSON::Object const patch = twin.reported_patch(held_back, c.limit);
		auto const [held, kept] = held_and_kept(patch);
		EXPECT_EQ(held, c.held);
		EXPECT_EQ(kept, c.kept);

		std::string names;
		for (auto const &m : held_back) {
			names += m.name;
			EXPECT_EQ(m.size, c.sizes[m.name[0] - 'a']);
		}
		EXPECT_EQ(names, c.held);

		/* what is kept is the value itself */
		for (char const *k = c.kept; *k; k++) {
			char const name[2] { *k, 0 };
			EXPECT_TRUE(patch.get(name).equals(twin.reported.get(name)));
		}
	}
}


TEST_F(Reported_patch, names_what_it_holds_back_once_per_change)
{
	std::string const small = member('a', 10);
	std::string const large = member('p', TWIN_PROPERTIES_BYTES);

	reported(small + "," + large);
	ASSERT_TRUE(twin.next_patch());
	std::string const line = "reported properties exceed the hub's limit of 32768 bytes, "
	                         "not reporting 'p' (32768 bytes)";
	EXPECT_EQ(log_lines(env, Log_level::ERROR), std::vector<std::string> { line });

	/* the same member held back again: no further line */
	reported(member('a', 11) + "," + large);
	ASSERT_TRUE(twin.next_patch());
	EXPECT_EQ(errors(), 1u);

	/* another one besides: named with it */
	reported(small + "," + member('q', TWIN_PROPERTIES_BYTES + 1) + "," + large);
	ASSERT_TRUE(twin.next_patch());
	ASSERT_EQ(errors(), 2u);
	EXPECT_EQ(log_lines(env, Log_level::ERROR).back(),
	          "reported properties exceed the hub's limit of 32768 bytes, "
	          "not reporting 'q' (32769 bytes), 'p' (32768 bytes)");

	reported(small);
	ASSERT_TRUE(twin.next_patch());
	EXPECT_TRUE(env.logged(Log_level::LOG, "reported properties fit the hub's limit again"));
	EXPECT_EQ(errors(), 2u);
}


TEST_F(Reported_patch, refused_patch_is_kept_back_until_the_document_changes)
{
	reported(member('a', 10));
	std::optional<JSON::Object> patch = twin.next_patch();
	ASSERT_TRUE(patch);
	twin.patch_published("twin_patch_1", *patch);

	/* answers that keep nothing back: another status, another request */
	twin.patch_failed("twin_patch_1", 429);
	twin.patch_failed("twin_patch_0", 400);
	EXPECT_TRUE(twin.next_patch());

	twin.patch_failed("twin_patch_1", 400);
	EXPECT_TRUE(env.logged(Log_level::WARNING, "IoT Hub refused reported properties "
	                       "'twin_patch_1', not sending them again until they change"));

	/* the ROM read again with the same content: nothing to send */
	reported(member('a', 10));
	EXPECT_FALSE(twin.next_patch());

	reported(member('a', 11));
	EXPECT_TRUE(twin.next_patch());
}


TEST_F(Reported_patch, held_back_member_counts_as_reported_when_the_hub_lacks_it)
{
	reported(member('a', 10) + "," + member('p', TWIN_PROPERTIES_BYTES));
	JSON::Object const hub_without = parser.parse(std::string("{") + member('a', 10) + "}");
	JSON::Object const hub_stale   = parser.parse(std::string("{") + member('a', 10) + ","
	                                              + member('p', 5) + "}");

	twin.reported_sent = true;
	twin.compare_reported(hub_without);
	EXPECT_TRUE(twin.reported_sent);

	twin.compare_reported(hub_stale);
	EXPECT_FALSE(twin.reported_sent);
}


/*
 * In a session: the peer's broker takes everything, so what the agent
 * keeps from the hub shows as what the peer never sees
 */
struct Hub_limits_session : Session_fixture
{
	std::vector<Message> patches() const
	{
		return cloud.hub_peer->messages("$iothub/twin/PATCH/properties/reported/");
	}

	void run_steps(unsigned n) { for (unsigned i = 0; i < n; i++) step(); }
};


TEST_F(Hub_limits_session, large_state_rom_is_neither_sent_nor_reported_but_the_rest_is)
{
	/* about 300 KB of telemetry, 40 KB when reduced to its children */
	std::string const state = platform_state(2000, 120);

	cloud.provision_at_once();
	env.rom("version", "<version build=\"7\"/>");
	env.rom("platform_state", state);

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	ASSERT_TRUE(until([&] { return !patches().empty(); }));
	settle();

	/* telemetry: the others go out, this one is named with its size */
	std::vector<std::string> const kinds = telemetry_kinds();
	EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "resource_consumption/platform"), 0);
	EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "connect"), 1);

	std::string const not_sending = "not sending 'resource_consumption' telemetry of ROM "
	                                "'platform_state': ";
	std::vector<std::string> errors = log_lines(Log_level::ERROR);
	auto const telemetry_error = std::find_if(errors.begin(), errors.end(), [&] (auto const &l) {
		return l.rfind(not_sending, 0) == 0; });
	ASSERT_NE(telemetry_error, errors.end());
	size_t const bytes = std::stoul(telemetry_error->substr(not_sending.size()));
	EXPECT_GT(bytes, size_t(MESSAGE_BYTES));
	EXPECT_EQ(*telemetry_error, not_sending + std::to_string(bytes)
	                            + " bytes, more than the hub's limit of 262144");

	/* reported: "platform_state" held back as null, "version" reaches the hub */
	JSON::Object const patch = parser.parse(patches().back().payload);
	EXPECT_EQ(member_type(patch, "platform_state"), json_type_null);
	EXPECT_EQ(std::string(patch.get("version").at(0).string_value<8>("build").string()), "7");
	EXPECT_LE(Azure_iot_agent::Hub_limits::twin_size(patch), size_t(TWIN_PROPERTIES_BYTES));
	EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [] (auto const &l) {
		return l.rfind("reported properties exceed the hub's limit of 32768 bytes, "
		               "not reporting 'platform_state' (", 0) == 0; }), 1);

	/*
	 * The same content again: telemetry compares it with the last one, the
	 * patch goes out once more (its change signal), neither names it again
	 */
	size_t const count = patches().size(), lines = errors.size();
	env.rom("platform_state", state);
	run_steps(150);
	settle();
	EXPECT_EQ(log_lines(Log_level::ERROR).size(), lines);
	EXPECT_EQ(patches().size(), count + 1);

	/* small again: sent and reported */
	env.rom("platform_state", platform_state(2, 5));
	ASSERT_TRUE(until([&] {
		JSON::Object const last = parser.parse(patches().back().payload);
		return member_type(last, "platform_state") == json_type_array; }));
	ASSERT_TRUE(until([&] {
		std::vector<std::string> const k = telemetry_kinds();
		return std::count(k.begin(), k.end(), "resource_consumption/platform") == 1; }));
	EXPECT_TRUE(env.logged(Log_level::LOG, "reported properties fit the hub's limit again"));
}


TEST_F(Hub_limits_session, refused_patch_is_not_sent_again_until_it_changes)
{
	cloud.provision_at_once();
	cloud.hub_peer->answer_twin_patch = false;
	env.rom("version", "<version build=\"7\"/>");

	start();
	ASSERT_TRUE(until_state(State::LOOP));
	ASSERT_TRUE(until([&] { return !patches().empty(); }));
	/* the answer to the second twin request may earn a patch of its own */
	run_steps(150);
	settle();

	size_t const count = patches().size();
	std::string const rid = request_id(patches().back().topic);
	cloud.hub_peer->publish("$iothub/twin/res/400/?$rid=" + rid,
	                        "{\"errorCode\":400004,\"message\":\"too large\"}");
	ASSERT_TRUE(until_logged(Log_level::WARNING, "IoT Hub refused reported properties '"
	                         + rid + "', not sending them again until they change"));

	/* the ROM signals the same content a few times: nothing is sent */
	for (unsigned i = 0; i < 3; i++) {
		env.rom("version", "<version build=\"7\"/>");
		run_steps(120);
	}
	settle();
	EXPECT_EQ(patches().size(), count);

	/* a change goes out once */
	env.rom("version", "<version build=\"8\"/>");
	ASSERT_TRUE(until([&] { return patches().size() == count + 1; }));
	run_steps(150);
	settle();
	EXPECT_EQ(patches().size(), count + 1);
}
