/*
 * Start-up of the cloud agent: configuration, identity, credential renewal
 */

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include <platform/test_env.h>

#include "agent.h"
#include "log_order.h"
#include "timestamp.h"

using Agent_test::Agent;
using Platform::Log_level;
using State = Azure_iot_agent::Main::State;

namespace {

	// Both names are non-empty and the three required attributes are present, so a test using this
	// text varies just the identity or the credentials.
	char const *valid_config =
		"<config arch=\"arm_v8a\" iot_hub_hostname=\"hub.example.net\""
		" iot_dps_id_scope=\"0ne0001\"/>";

	// rfind with start position 0 can match at the start of the line and nowhere else, so the rest
	// of the line is not searched. Lines of every log level count.
	bool logged_prefix(Platform::Test::Env const &env, std::string const &prefix)
	{
		for (std::string const &line : env.log_texts())
			if (line.rfind(prefix, 0) == 0)
				return true;
		return false;
	}

	// Callers compare the whole vector, so a second, unexpected error line fails the test as much
	// as a missing one.
	std::vector<std::string> errors(Platform::Test::Env const &env)
	{
		return Agent_test::log_lines(env, Log_level::ERROR);
	}

	/* configuration failed: no line about the hub, no timer, no handler */
	void expect_passive(Platform::Test::Env &env, Agent &agent)
	{
		EXPECT_FALSE(logged_prefix(env, "IoT Hub is '"));
		EXPECT_FALSE(logged_prefix(env, "registration ID is '"));
		EXPECT_EQ(env.armed_timers(), 0u);
		EXPECT_EQ(agent.main._state, State::INIT);

		/* nothing watches the credentials either */
		env.rom("certificate", "new");
		// Both credentials are set because a change of one alone does not move the state even in a
		// running agent.
		env.rom("private_key", "new");
		env.advance_ms(1000);
		EXPECT_FALSE(env.logged(Log_level::LOG, "received new certificate"));
		EXPECT_EQ(env.armed_timers(), 0u);
		EXPECT_EQ(agent.main._state, State::INIT);
	}
}


TEST(Start_up, bad_configuration_leaves_the_agent_passive)
{
	std::string const missing = "missing config attribute ";
	std::string const no_xml  = "'agent_config' is not valid XML";

	// The expected text is the complete error line. In the case with 'Arch' and 'iot_hub_host',
	// the two missing names come first, in the order arch, hub, scope, then the two unread names
	// in brackets. 'depot_download_requests_max' is a known optional attribute and so appears in
	// neither list.
	struct Case { char const *config; std::string error; } const cases[] = {
		{ "<config iot_hub_hostname=\"h\" iot_dps_id_scope=\"s\"/>", missing + "'arch'" },
		{ "<config arch=\"a\" iot_dps_id_scope=\"s\"/>",             missing + "'iot_hub_hostname'" },
		{ "<config arch=\"a\" iot_hub_hostname=\"h\"/>",             missing + "'iot_dps_id_scope'" },
		/* empty names would fail the SDK's preconditions, which abort */
		{ "<config arch=\"a\" iot_hub_hostname=\"\" iot_dps_id_scope=\"s\"/>",
		  missing + "'iot_hub_hostname' (empty)" },
		{ "<config arch=\"a\" iot_hub_hostname=\"h\" iot_dps_id_scope=\"\"/>",
		  missing + "'iot_dps_id_scope' (empty)" },
		/* misspelt: the name that is not read is shown beside the missing one */
		{ "<config arch=\"a\" iot_hub_hostname=\"h\" iot_dps_idscope=\"s\"/>",
		  missing + "'iot_dps_id_scope' (unknown: 'iot_dps_idscope')" },
		{ "<config Arch=\"a\" iot_hub_host=\"h\" iot_dps_id_scope=\"s\""
		  " depot_download_requests_max=\"3\"/>",
		  missing + "'arch', 'iot_hub_hostname' (unknown: 'Arch', 'iot_hub_host')" },
		/* well-formed, but of no attributes at all */
		{ "<empty/>", missing + "'arch', 'iot_hub_hostname', 'iot_dps_id_scope'" },
		{ "not even xml", no_xml },
		{ "<config arch=\"a\" iot_hub_hostname=\"h\" iot_dps_id_scope=\"s\"", no_xml },
		{ "<config arch=\"a\" iot_hub_hostname=\"h\" iot_dps_id_scope=\"s\"></other>", no_xml },
		{ "<config arch=\"a iot_hub_hostname=\"h\" iot_dps_id_scope=\"s\"/>", no_xml },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.config);
		// A fresh environment per case keeps ROMs and log lines of one case out of the next.
		Platform::Test::Env env;
		env.rom("agent_config", c.config);
		env.rom("identity", "device-1");

		// The ROMs must exist by now: the constructor calls start() and runs the environment, so
		// the outcome is already in the log when it returns. Being declared after 'env', the agent
		// is also destroyed before it.
		Agent agent(env);

		EXPECT_EQ(errors(env), std::vector<std::string> { c.error });
		expect_passive(env, agent);
	}

	/* no configuration at all is a configuration without attributes */
	Platform::Test::Env env;
	env.rom("identity", "device-1");
	// The agents of the loop are gone at this point. Two must not overlap, because the constructor
	// sets the global main_object and the destructor resets it to null, whichever agent it pointed
	// to.
	Agent agent(env);
	EXPECT_EQ(errors(env), std::vector<std::string> {
		"missing config attribute 'arch', 'iot_hub_hostname', 'iot_dps_id_scope'" });
	expect_passive(env, agent);
}


TEST(Start_up, empty_arch_is_an_architecture_name)
{
	Platform::Test::Env env;
	// Unlike the hub name and the ID scope, 'arch' may be empty. It has to be present, though:
	// leaving it out is an error.
	env.rom("agent_config", "<config arch=\"\" iot_hub_hostname=\"hub.example.net\""
	                        " iot_dps_id_scope=\"0ne0001\"/>");
	env.rom("identity", "device-1");

	Agent agent(env);

	EXPECT_TRUE(errors(env).empty());
	EXPECT_TRUE(env.logged(Log_level::LOG, "IoT Hub is 'hub.example.net'"));
	EXPECT_EQ(agent.main._state, State::CONNECT_DPS);
	EXPECT_EQ(env.armed_timers(), 1u);

	/* handed to the depot installer as it is */
	agent.main._depot_installer->install_image("u/image/x", nullptr, nullptr);
	// The image is added first, since the report checked next is expected to list it.
	agent.main._depot_installer->trigger_installation();
	EXPECT_EQ(env.last_report("installation"),
	          "<installation arch=\"\">\n\t<image path=\"u/image/x\"/>\n</installation>\n");
}


TEST(Start_up, identity_that_is_no_registration_id)
{
	// One character more than the longest ID that registration_id_from_identity_rom accepts.
	std::string const too_long(129, 'x');

	// nullopt means that no ROM is created, which differs from an empty one. Content with a zero
	// byte needs its explicit length, as the string would otherwise end there: "\0device" with 7
	// keeps all its bytes. The literal "\x7f" stands apart from "ELF" because E is a hex digit and
	// would be taken into the escape.
	struct Case { char const *title; std::optional<std::string> content; } const cases[] = {
		{ "no identity ROM",       std::nullopt },
		{ "empty before the zero", std::string("\0device", 7) },
		{ "binary garbage",        std::string("\x7f" "ELF\x02\x01\xff\xfe\x1b[2J", 12) },
		{ "line feed",             std::string("device-7\n") },
		{ "blanks",                std::string(" spaced id ") },
		{ "slash",                 std::string("dev/ice") },
		{ "not ASCII",             std::string("d\xc3\xa9vice") },
		{ "129 characters",        too_long },
		{ "cut to 256, too long",  std::string(300, 'x') },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.title);
		Platform::Test::Env env;
		env.rom("agent_config", valid_config);
		if (c.content)
			env.rom("identity", *c.content);

		Agent agent(env);

		/* the bytes themselves do not go into the log */
		EXPECT_EQ(errors(env), std::vector<std::string> { "'identity' not valid" });
		// The configuration is valid here, so this shows that the hub line waits for a usable
		// identity too.
		EXPECT_FALSE(logged_prefix(env, "IoT Hub is '"));
		EXPECT_FALSE(logged_prefix(env, "registration ID is '"));
		EXPECT_EQ(env.armed_timers(), 0u);

		/* a later identity does not start the agent */
		env.rom("identity", "device-1");
		env.advance_ms(1000);
		EXPECT_EQ(agent.main._state, State::INIT);
		EXPECT_EQ(env.armed_timers(), 0u);
	}
}


TEST(Start_up, registration_id_from_identity_rom)
{
	std::string const longest(128, 'x');

	// The ID ends at the first zero byte. Of the 15 bytes in the first case, 6 form "device"; the
	// line feed behind the zero does no harm, while one within the ID makes it invalid.
	struct Case { std::string content, expected; } const cases[] = {
		{ std::string("device\0garbage\n", 15), "device" },
		{ longest,                              longest },
		{ "Device-7.a_b:C",                     "Device-7.a_b:C" },
		{ "7",                                  "7" },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.expected);
		Platform::Test::Env env;
		env.rom("agent_config", valid_config);
		env.rom("identity", c.content);

		Agent agent(env);

		EXPECT_TRUE(env.logged(Log_level::LOG, "IoT Hub is 'hub.example.net'"));
		EXPECT_TRUE(env.logged(Log_level::LOG, "registration ID is '" + c.expected + "'"));

		/* the same text is the registration ID and the device ID */
		EXPECT_EQ(std::string(agent.main._provisioning_client->registration_id.string()), c.expected);
		EXPECT_EQ(std::string(agent.main._hub_client->device_id.string()), c.expected);
		EXPECT_EQ(agent.main._state, State::CONNECT_DPS);
	}
}


TEST(Start_up, configured_agent_starts_its_state_timer)
{
	Platform::Test::Env env;
	env.rom("agent_config",
	        "<config arch=\"arm_v8a\" iot_hub_hostname=\"hub.example.net\""
	        " iot_dps_id_scope=\"0ne0001\" depot_download_requests_max=\"7\"/>");
	env.rom("identity", "device-1");

	Agent agent(env);

	std::vector<std::string> const expected { "IoT Hub is 'hub.example.net'",
	                                          "registration ID is 'device-1'" };
	// The whole log is compared, across all levels, so the optional attribute must not cause a
	// line of its own.
	EXPECT_EQ(env.log_texts(), expected);
	EXPECT_EQ(agent.main._state, State::CONNECT_DPS);
	EXPECT_EQ(env.armed_timers(), 1u);
	EXPECT_EQ(agent.main._hub_client->twin_document_count, 0u);
	EXPECT_EQ(agent.main._hub_client->twin_patch_count, 0u);

	/* the configuration is read once */
	env.rom("agent_config", "<config arch=\"x\" iot_hub_hostname=\"other\" iot_dps_id_scope=\"y\"/>");
	env.run();
	EXPECT_EQ(std::string(agent.main._hub_client->host_name.string()), "hub.example.net");
}


/*
 * The renewal is observed before the first state step, so no connection
 * is attempted here; the reconnection itself is covered with a broker.
 */
TEST(Start_up, credential_renewal_needs_certificate_and_key)
{
	enum Order { CERT_FIRST, KEY_FIRST };

	for (Order order : { CERT_FIRST, KEY_FIRST }) {
		SCOPED_TRACE(order == CERT_FIRST ? "certificate first" : "key first");
		Platform::Test::Env env;
		env.rom("agent_config", valid_config);
		env.rom("identity", "device-1");

		Agent agent(env);
		// Start-up leaves the state at CONNECT_DPS, the very state a renewal leads to. Without
		// moving it to LOOP first, the checks below could not tell whether the renewal did
		// anything.
		agent.main._state = State::LOOP;

		char const *first  = order == CERT_FIRST ? "certificate" : "private_key";
		char const *second = order == CERT_FIRST ? "private_key" : "certificate";

		env.rom(first, "renewed");
		// Running between the two updates lets the first one be handled alone, which proves that
		// one credential is not enough.
		env.run();
		EXPECT_EQ(agent.main._state, State::LOOP);

		env.rom(second, "renewed");
		env.run();
		EXPECT_EQ(agent.main._state, State::CONNECT_DPS);
		EXPECT_TRUE(env.logged(Log_level::LOG, "received new certificate"));
		EXPECT_TRUE(env.logged(Log_level::LOG, "received new private key"));

		/* both flags are consumed: a single further change moves nothing */
		agent.main._state = State::LOOP;
		// Had the flag of the second credential stayed set, this change would complete the pair
		// and move the state to CONNECT_DPS again.
		env.rom(first, "renewed again");
		env.run();
		EXPECT_EQ(agent.main._state, State::LOOP);
	}
}


TEST(Start_up, two_certificate_changes_only_log)
{
	Platform::Test::Env env;
	env.rom("agent_config", valid_config);
	env.rom("identity", "device-1");

	Agent agent(env);
	agent.main._state = State::LOOP;

	env.rom("certificate", "renewed");
	// Run after each update, so that the two changes are handled separately and give two log
	// lines.
	env.run();
	env.rom("certificate", "renewed twice");
	env.run();

	unsigned lines = 0;
	// The comparison yields 0 or 1, so the sum counts exact matches.
	for (std::string const &line : env.log_texts())
		lines += line == "received new certificate";
	EXPECT_EQ(lines, 2u);
	// Certificate and key are tracked separately: two changes of the same one do not add up to a
	// pair.
	EXPECT_EQ(agent.main._state, State::LOOP);
}


TEST(Start_up, azure_check_prints_the_result_in_hex)
{
	Platform::Test::Env env;

	EXPECT_NO_THROW(Azure::check(AZ_OK, "succeed"));
	EXPECT_THROW(Azure::check(AZ_ERROR_NOT_ENOUGH_SPACE, "get register topic"), Azure::Exception);
	// The result code is a negative 32-bit value, 0x80010002. Widened to 64 bits it is
	// sign-extended, hence the eight leading f digits.
	EXPECT_TRUE(env.logged(Log_level::ERROR,
		"Azure: failed to get register topic: error code 0xffffffff80010002"));
	// The single line belongs to the failure, so the successful check logged nothing.
	EXPECT_EQ(env.log().size(), 1u);
}


TEST(Timestamp, utc_time_in_the_pattern)
{
	Platform::Test::Env env;

	// The clock is read on both sides of the call, so the stamp can be checked against a range and
	// a second that passes in between does no harm.
	std::time_t const before = std::time(nullptr);
	std::string const stamp = Cloudlink::timestamp("%Y-%m-%dT%H:%M:%S.0000000Z").string();
	std::time_t const after = std::time(nullptr);

	// 19 characters of date and time plus the 9 of ".0000000Z", which is literal text in the
	// pattern and no measured fraction.
	ASSERT_EQ(stamp.size(), 28u) << stamp;
	EXPECT_EQ(stamp.substr(19), ".0000000Z");

	// Zeroed first, because strptime sets just the fields named in its format.
	std::tm utc { };
	ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr) << stamp;
	// timegm reads the fields as UTC. mktime would apply the local time zone and shift the result
	// on a machine not set to UTC.
	std::time_t const stamped = timegm(&utc);
	EXPECT_GE(stamped, before);
	EXPECT_LE(stamped, after);
	EXPECT_TRUE(env.log().empty());
}


TEST(Timestamp, text_longer_than_the_bound_is_empty)
{
	Platform::Test::Env env;

	/* "%%" gives one character: 32 of them fit, a 33rd does not */
	std::string pattern;
	// The bound applies to the result, not to the pattern, which is 64 characters long here.
	for (unsigned i = 0; i < 32; i++)
		pattern += "%%";

	EXPECT_EQ(std::string(Cloudlink::timestamp(pattern.c_str()).string()), std::string(32, '%'));

	/* strftime leaves its buffer undefined then */
	pattern += "x";
	// One character too many gives an empty string, not the first 32 characters.
	EXPECT_EQ(std::string(Cloudlink::timestamp(pattern.c_str()).string()), "");
}
