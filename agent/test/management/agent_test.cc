/*
 * The agent's reaction to the device twin and to direct methods
 *
 * The hub's messages are handed to the handlers as the MQTT client would
 * hand them over; the broker round trip is covered by the session tests.
 */

#include <gtest/gtest.h>

#include <genode/reconstructible.h>
#include <platform/test_env.h>

#include "main.h"
#include "../support/occurrences.h"

#include <functional>
#include <string>

using Level = Platform::Log_level;
using namespace std::string_literals;

namespace {

	// A twin response topic carries the status and request id itself, here 200. The document it
	// brings holds the desired properties in a "desired" member, while the payload of a patch
	// topic is the desired properties themselves.
	char const *twin_document_topic = "$iothub/twin/res/200/?$rid=twin_document_1";
	char const *desired_patch_topic = "$iothub/twin/PATCH/properties/desired/?$version=7";

	struct Agent : testing::Test
	{
		Platform::Test::Env env { };

		// Stays empty until start(), so that the ROMs can be filled first. Tests that need other
		// ROMs at construction destruct it, change them and call start() again.
		Genode::Constructible<Azure_iot_agent::Main> main { };

		JSON::Parser parser { };

		// Runs before SetUp(), so the configuration and the identity are in place when the agent
		// is constructed.
		Agent()
		{
			env.rom("agent_config", "<config arch=\"arm_v8a\" iot_hub_hostname=\"hub.example.net\""
			                        " iot_dps_id_scope=\"0ne0001\"/>");
			env.rom("identity", "device-1");
		}

		// The destructor body runs before the members go, so the global pointer is cleared while
		// its agent still exists and can't lead from one test into the next.
		~Agent() { Azure_iot_agent::main_object = nullptr; }

		// The global pointer is set between construction and start(), so code that reaches the
		// agent through it during start() finds the new object. The final run lets outstanding
		// work finish before the test body looks at reports and log.
		void start()
		{
			main.construct(env);
			Azure_iot_agent::main_object = &*main;
			main->start();
			env.run();
		}

		void SetUp() override { start(); }

		// Takes the route of a received message: topic, parsed payload, then whatever the handler
		// left to be done. An exception from the handler passes through and skips the run, so
		// tests that expect one call the handler directly.
		void twin(char const *topic, std::string const &payload)
		{
			main->_on_twin_response(MQTT::Topic(topic), parser.parse(payload));
			env.run();
		}

		// The text in "desired" is pasted in as it is and must be valid JSON on its own.
		void twin_document(std::string const &desired)
		{
			twin(twin_document_topic, "{\"desired\":" + desired + ",\"reported\":{}}");
		}

		void desired_patch(std::string const &desired) { twin(desired_patch_topic, desired); }

		// Replaces the whole ROM, so each call has to name every archive that still counts, not
		// just the one that changed.
		void download_state(std::string const &nodes)
		{
			env.rom("download_state", "<depot>" + nodes + "</depot>");
			env.run();
		}

		std::vector<std::string> const &deploy_files() const { return env.reports("dynamic_deploy"); }

		/* the configuration routes the deploy file back, as it is now */
		static constexpr char const *deploy_file_there = "dynamic_deploy_report";

		void route_deploy_file_back()
		{
			env.rom(deploy_file_there, env.last_report("dynamic_deploy"));
			env.run();
		}

		// Gives the JSON text of the value, in which a slash appears as "\/". Where a test expects
		// the member to be absent, it asks has() instead.
		std::string reported(char const *name) const
		{
			return main->_device_twin.reported.get(name).text();
		}

		// Both level and complete text must match, so a line with an addition such as "(not an
		// object)" is not counted for its shorter form.
		unsigned count_log(Level level, std::string const &text) const
		{
			unsigned n = 0;
			for (auto const &line : env.log())
				if (line.level == level && line.text == text) n++;
			return n;
		}
	};

	// Two usable start entries around one without "pkg". Walking it yields "a" and "c" and
	// complains about index 1; only "a" brings a version of its own.
	std::string const three_starts = R"({
		"installation": { "image": [ { "path": "u/image/one" }, { "path": "u/image/two" } ] },
		"dynamic": { "deploy": [
			{ "start": { "name": "a", "pkg": "u/pkg/a/1", "version": "2" } },
			{ "start": { "name": "b" } },
			{ "start": { "name": "c", "pkg": "u/pkg/c/1" } } ] } })";
}


/*
 * Desired properties
 */

TEST_F(Agent, twin_document_requests_images_and_packages)
{
	// There is no request yet when this state arrives, so it ends nothing. It matters later, when
	// the deploy file is written and asks which packages are installed.
	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>");
	// The counts below must cover the handling of the twin document alone.
	env.clear_log();

	twin_document(three_starts);

	EXPECT_TRUE(main->_device_twin.received);

	// Package "a" is requested although it is already done, because the request step doesn't look
	// at the download state. The order is packages first, then images, independent of the order in
	// the document.
	EXPECT_EQ(env.last_report("installation"),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"u/pkg/a/1\" source=\"false\"/>\n"
		"\t<archive path=\"u/pkg/c/1\" source=\"false\"/>\n"
		"\t<image path=\"u/image/one\"/>\n"
		"\t<image path=\"u/image/two\"/>\n"
		"</installation>\n");

	/* once when requesting, once when writing the deploy file */
	EXPECT_EQ(count_log(Level::ERROR, "JSON: no such key: 'pkg'"), 2u);
	EXPECT_EQ(count_log(Level::WARNING, "ignoring malformed \"start\" entry (index 1)"), 2u);

	/* the package done before the twin arrived is in the first deploy file */
	ASSERT_EQ(deploy_files().size(), 1u);
	// Of the two usable entries only "a" is done. "c" was requested just now and is left out until
	// a later write.
	EXPECT_EQ(deploy_files()[0],
		"<config>\n"
		"\t<start name=\"a\" pkg=\"u/pkg/a/1\" version=\"2\"/>\n"
		"</config>\n");
	EXPECT_TRUE(env.logged(Level::LOG, "writing deploy file 'dynamic_deploy'"));
	EXPECT_TRUE(env.logged(Level::LOG, "generating config reports"));

	/* the reported download state starts over */
	EXPECT_EQ(reported("download_state"), "[ { \"@type\": \"empty\" } ]");
	// Resetting the reported value is itself a change, so the document counts as unsent again.
	EXPECT_FALSE(main->_device_twin.reported_sent);
}


// A patch is taken as the complete set of wishes: what it doesn't name is withdrawn, not kept from
// the document before.
TEST_F(Agent, patch_replaces_desired_document)
{
	twin_document(three_starts);
	// Makes sure that archives were requested at all, as the empty report below would prove
	// nothing otherwise.
	ASSERT_NE(env.last_report("installation").find("archive"), std::string::npos);

	desired_patch(R"({ "nic_router_config": { "@type": "config", "domain": "uplink" }, "$version": 7 })");

	// The patch names neither images nor packages, yet both outputs are written again. These empty
	// documents are what takes the earlier requests and start nodes back.
	EXPECT_EQ(env.last_report("installation"), "<installation arch=\"arm_v8a\"/>\n");
	EXPECT_EQ(deploy_files().back(), "<config/>\n");
	// "@type" gives the name of the XML node and the string member becomes an attribute.
	EXPECT_EQ(env.last_report("nic_router_config"), "<config domain=\"uplink\"/>\n");

	/* the cleared requests end nothing any more */
	unsigned const writes = deploy_files().size();
	download_state("<archive path=\"u/pkg/c/1\" state=\"done\"/>");
	EXPECT_EQ(deploy_files().size(), writes);
}


/*
 * The twin read again: only a document equal to the one applied in full is
 * left alone, and its reported properties are compared with the device's
 */
TEST_F(Agent, twin_document_read_again)
{
	std::string const desired = R"({ "$version": 4,
		"dynamic": { "deploy": [ { "start": { "name": "a", "pkg": "u/pkg/a/1" } } ] } })";
	auto const document = [&] (std::string const &desired, std::string const &reported) {
		twin(twin_document_topic, "{\"desired\":" + desired + ",\"reported\":" + reported + "}"); };
	auto const applied = [&] { return count_log(Level::LOG, "generating config reports"); };

	document(desired, "{}");
	ASSERT_EQ(applied(), 1u);

	/* unchanged, the hub holding what the device reports: nothing at all */
	std::string const reported = main->_device_twin.reported.text();
	main->_device_twin.reported_sent = true;
	document(desired, reported);
	EXPECT_EQ(applied(), 1u);
	EXPECT_EQ(count_log(Level::LOG, "desired properties unchanged"), 1u);
	EXPECT_EQ(env.reports("installation").size(), 1u);
	EXPECT_TRUE(main->_device_twin.reported_sent);

	/* a hub without a reported member, or with another value: published again */
	for (std::string const &at_hub : { "{\"$version\": 3}"s, "{\"download_state\": []}"s }) {
		main->_device_twin.reported_sent = true;
		document(desired, at_hub);
		EXPECT_FALSE(main->_device_twin.reported_sent) << at_hub;
	}
	EXPECT_EQ(applied(), 1u);

	/* a patch is applied whatever it holds */
	desired_patch(desired);
	EXPECT_EQ(applied(), 2u);

	/* the hub merged a patch of one member: same version, other content */
	desired_patch(R"({ "$version": 5, "nic_router_config": { "@type": "config" } })");
	document(R"({ "$version": 5, "nic_router_config": { "@type": "config" },
		"dynamic": { "deploy": [ { "start": { "name": "a", "pkg": "u/pkg/a/1" } } ] } })", reported);
	EXPECT_EQ(applied(), 4u);
	EXPECT_EQ(env.last_report("installation"),
		"<installation arch=\"arm_v8a\">\n\t<archive path=\"u/pkg/a/1\" source=\"false\"/>\n</installation>\n");

	/* a document that failed half-way is applied again */
	std::string const broken = R"({ "$version": 6, "dynamic": { "deploy": {} } })";
	for (unsigned i = 1; i <= 2; i++) {
		EXPECT_THROW(document(broken, reported), JSON::Exception);
		EXPECT_EQ(count_log(Level::ERROR, "JSON: not an instance of 'array'"), i);
	}
	EXPECT_EQ(count_log(Level::LOG, "desired properties unchanged"), 3u);
}


/*
 * The twin read again with unchanged desired properties restores what they
 * call for where it is missing, and touches nothing that is in place
 */
TEST_F(Agent, twin_read_again_writes_a_deploy_file_that_is_not_there)
{
	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>");
	std::string const desired = R"({ "$version": 4,
		"dynamic": { "deploy": [ { "start": { "name": "a", "pkg": "u/pkg/a/1" } } ] } })";
	std::string const written =
		"<config>\n"
		"\t<start name=\"a\" pkg=\"u/pkg/a/1\" version=\"0\"/>\n"
		"</config>\n";

	twin_document(desired);
	ASSERT_EQ(deploy_files(), std::vector<std::string> { written });
	route_deploy_file_back();

	struct Case { char const *what; std::function<void()> change; };
	Case const cases[] = {
		{ "deleted",   [&] { env.remove_rom(deploy_file_there); } },
		{ "emptied",   [&] { env.rom(deploy_file_there, ""); } },
		{ "truncated", [&] { env.rom(deploy_file_there, written.substr(0, 20)); } },
		{ "changed",   [&] { env.rom(deploy_file_there, "<config/>\n"); } },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);
		size_t const writes = deploy_files().size();

		/* in place: nothing is written */
		twin_document(desired);
		EXPECT_EQ(deploy_files().size(), writes);

		c.change();
		env.run();
		twin_document(desired);
		ASSERT_EQ(deploy_files().size(), writes + 1);
		EXPECT_EQ(deploy_files().back(), written);
		route_deploy_file_back();
	}
	EXPECT_EQ(count_log(Level::LOG, "desired properties unchanged"), 8u);
	EXPECT_EQ(env.reports("installation").size(), 1u);
	EXPECT_EQ(count_log(Level::LOG, "generating config reports"), 1u);
}


TEST_F(Agent, twin_read_again_requests_what_is_not_installed)
{
	std::string const desired = R"({ "$version": 4,
		"installation": { "image": [ { "path": "u/image/os" } ] },
		"dynamic": { "deploy": [
			{ "start": { "name": "a", "pkg": "u/pkg/a/1" } },
			{ "start": { "name": "b", "pkg": "u/pkg/b/1" } },
			{ "start": { "name": "c", "pkg": "u/pkg/c/1" } } ] } })";
	auto const requests = [&] (char const *path) {
		return count_log(Level::LOG, "installing package '"s + path + "'")
		     + count_log(Level::LOG, "installing image '"s + path + "'"); };

	twin_document(desired);
	ASSERT_EQ(env.reports("installation").size(), 1u);

	/* a done, b and the image failed, c still on its way */
	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>"
	               "<archive path=\"u/pkg/b/1\" state=\"failed\"/>"
	               "<archive path=\"u/pkg/c/1\" state=\"fetching\"/>"
	               "<image path=\"u/image/os\" state=\"unavailable\"/>");
	ASSERT_TRUE(env.logged(Level::ERROR, "failed to install 'u/pkg/b/1': failed"));
	std::string const reported_state = reported("download_state");

	twin_document(desired);

	/* the failed ones only, and published with c, which is pending still */
	EXPECT_EQ(requests("u/pkg/a/1"), 1u);
	EXPECT_EQ(requests("u/pkg/b/1"), 2u);
	EXPECT_EQ(requests("u/pkg/c/1"), 1u);
	EXPECT_EQ(requests("u/image/os"), 2u);
	EXPECT_FALSE(env.logged(Level::WARNING, "ignoring duplicate download request for 'u/pkg/c/1'"));
	ASSERT_EQ(env.reports("installation").size(), 2u);
	EXPECT_EQ(env.last_report("installation"),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"u/pkg/b/1\" source=\"false\"/>\n"
		"\t<archive path=\"u/pkg/c/1\" source=\"false\"/>\n"
		"\t<image path=\"u/image/os\"/>\n"
		"</installation>\n");

	/* a, done while c was pending, is started now */
	EXPECT_EQ(deploy_files().back(),
		"<config>\n"
		"\t<start name=\"a\" pkg=\"u/pkg/a/1\" version=\"0\"/>\n"
		"</config>\n");

	/* what the hub was told of the downloads stands */
	EXPECT_EQ(reported("download_state"), reported_state);

	/* the requests made again are pending: read once more, nothing moves */
	size_t const writes = deploy_files().size();
	twin_document(desired);
	EXPECT_EQ(requests("u/pkg/b/1"), 2u);
	EXPECT_EQ(env.reports("installation").size(), 2u);
	EXPECT_EQ(deploy_files().size(), writes);

	/* and end as requests do */
	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>"
	               "<archive path=\"u/pkg/b/1\" state=\"done\"/>"
	               "<archive path=\"u/pkg/c/1\" state=\"done\"/>"
	               "<image path=\"u/image/os\" state=\"done\"/>");
	EXPECT_TRUE(env.logged(Level::LOG, "'u/pkg/b/1' installed successfully"));
	EXPECT_FALSE(main->_depot_installer->requests_pending());

	/* all installed: nothing is requested, the last to end was the image */
	EXPECT_EQ(deploy_files().size(), writes);
	twin_document(desired);
	EXPECT_EQ(env.reports("installation").size(), 2u);
	EXPECT_FALSE(main->_depot_installer->requests_pending());
	ASSERT_EQ(deploy_files().size(), writes + 1);
	EXPECT_EQ(Agent_test::occurrences(deploy_files().back(), "<start "), 3u);
}


TEST_F(Agent, twin_read_again_takes_up_a_changed_base)
{
	std::string const desired = R"({ "$version": 4,
		"dynamic": { "deploy": [ { "start": { "name": "a", "pkg": "u/pkg/a/1" } } ] } })";

	/* the comparison is with the report routed back, or else with the last written */
	for (bool const routed_back : { true, false }) {
		SCOPED_TRACE(routed_back ? "routed back" : "not routed back");
		main.destruct();
		env.remove_rom(deploy_file_there);
		env.rom("dynamic_deploy", "<config prio_levels=\"4\"><parent-provides/><start name=\"x\"/></config>");
		env.rom("download_state", "<depot><archive path=\"u/pkg/a/1\" state=\"done\"/></depot>");
		start();

		twin_document(desired);
		if (routed_back) route_deploy_file_back();
		size_t const writes = deploy_files().size();
		twin_document(desired);
		EXPECT_EQ(deploy_files().size(), writes);

		env.rom("dynamic_deploy", "<config prio_levels=\"2\"><parent-provides/><default caps=\"100\"/></config>");
		env.run();
		twin_document(desired);
		ASSERT_EQ(deploy_files().size(), writes + 1);
		EXPECT_EQ(deploy_files().back(),
			"<config prio_levels=\"2\">\n"
			"\t<parent-provides/>\n"
			"\t<default caps=\"100\"/>\n"
			"\t<start name=\"a\" pkg=\"u/pkg/a/1\" version=\"0\"/>\n"
			"</config>\n");

		/* the base taken up is kept: read again, nothing is written */
		if (routed_back) route_deploy_file_back();
		twin_document(desired);
		EXPECT_EQ(deploy_files().size(), writes + 1);
	}
}


// Two events write the deploy file: the arrival of desired properties, and a package success that
// leaves no request pending, be it for a package or an image.
TEST_F(Agent, deploy_file_follows_last_package_success)
{
	// The base has start nodes on both sides of another node, to show that each one is dropped and
	// the rest is kept.
	env.rom("dynamic_deploy", "<config prio_levels=\"4\">"
	                          "<start name=\"old\"/><parent-provides/><start name=\"older\"/>"
	                          "</config>");
	// Leaves three requests pending: image "one" and packages "a" and "b".
	twin_document(R"({
		"installation": { "image": [ { "path": "u/image/one" } ] },
		"dynamic": { "deploy": [
			{ "start": { "name": "a", "pkg": "u/pkg/a/1" } },
			{ "start": { "name": "b", "pkg": "u/pkg/b/1" } } ] } })");

	ASSERT_EQ(deploy_files().size(), 1u);
	// Written on arrival, while nothing is installed: the base without its start nodes and with no
	// new ones.
	EXPECT_EQ(deploy_files()[0],
		"<config prio_levels=\"4\">\n"
		"\t<parent-provides/>\n"
		"</config>\n");

	/* other requests pending: no write */
	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>");
	// "a" has ended, but "b" and the image are left.
	EXPECT_EQ(deploy_files().size(), 1u);

	/* a failure writes nothing */
	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>"
	               "<image path=\"u/image/one\" state=\"failed\"/>");
	// A failure ends its request too, so only "b" is left now. The repeated entry for "a" has no
	// effect, as that request is gone.
	EXPECT_EQ(deploy_files().size(), 1u);

	/* the last pending request succeeded with a package */
	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>"
	               "<archive path=\"u/pkg/b/1\" state=\"done\"/>");
	ASSERT_EQ(deploy_files().size(), 2u);
	// The entries follow the order of the desired properties and include "a", whose success came
	// two states earlier but is still listed as done. Without a "version" member the value is "0".
	EXPECT_EQ(deploy_files()[1],
		"<config prio_levels=\"4\">\n"
		"\t<parent-provides/>\n"
		"\t<start name=\"a\" pkg=\"u/pkg/a/1\" version=\"0\"/>\n"
		"\t<start name=\"b\" pkg=\"u/pkg/b/1\" version=\"0\"/>\n"
		"</config>\n");

	/* the download state also becomes the reported one */
	EXPECT_NE(reported("download_state").find("u\\/pkg\\/b\\/1"), std::string::npos);
}


// Only the success of a package triggers the write. Here the package ends first, with the image
// pending, and the image ends last.
TEST_F(Agent, last_request_ending_with_image_writes_no_deploy_file)
{
	twin_document(R"({
		"installation": { "image": [ { "path": "u/image/one" } ] },
		"dynamic": { "deploy": [ { "start": { "name": "a", "pkg": "u/pkg/a/1" } } ] } })");
	// The write caused by the twin document; the count has to stay at this value.
	ASSERT_EQ(deploy_files().size(), 1u);

	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>");
	EXPECT_EQ(deploy_files().size(), 1u);

	// Now nothing is pending and "a" is installed, but the request that ended is an image, so the
	// count doesn't move.
	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>"
	               "<image path=\"u/image/one\" state=\"done\"/>");
	EXPECT_EQ(deploy_files().size(), 1u);
}


// Images are requested before packages, and the start entries are read before any report is
// generated. A "deploy" member of the wrong type thus raises midway, with the image request made
// and the later steps left out.
TEST_F(Agent, deployment_not_an_array_leaves_the_handler)
{
	twin_document(three_starts);
	// The first document has already caused reports, so the checks compare with these counts
	// instead of expecting none.
	unsigned const installations = env.reports("installation").size();
	unsigned const writes        = deploy_files().size();
	// Set by hand, because the handler would clear it when resetting the reported download state.
	// Staying true shows that this step was not reached.
	main->_device_twin.reported_sent = true;
	env.clear_log();

	// Calls the handler without the fixture's helper, so that the exception can be caught right at
	// the call.
	EXPECT_THROW(main->_on_twin_response(MQTT::Topic(desired_patch_topic), parser.parse(R"({
		"installation": { "image": [ { "path": "u/image/three" } ] },
		"dynamic": { "deploy": { "start": { "name": "a", "pkg": "u/pkg/a/1" } } },
		"management_deploy": { "@type": "config" } })"s)), JSON::Exception);

	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: not an instance of 'array'"));
	EXPECT_TRUE(env.logged(Level::LOG, "installing image 'u/image/three'"));

	/* steps after the package requests are not taken */
	EXPECT_EQ(env.reports("installation").size(), installations);
	EXPECT_EQ(deploy_files().size(), writes);
	EXPECT_TRUE(main->_device_twin.reported_sent);
	EXPECT_FALSE(env.logged(Level::LOG, "generating config reports"));
	EXPECT_TRUE(env.reports("management_deploy").empty());
}


// A malformed part costs only itself: the handler warns, skips it and goes on with the rest.
TEST_F(Agent, malformed_installation_members)
{
	struct Case { char const *desired; char const *warning; };
	// The four cases go from the outside in: the wrong type for "installation", for "image", for
	// an entry, and for the "path" of an entry. The last case also has an entry with no "path" at
	// all.
	Case const cases[] = {
		{ R"({"installation": [ ], "dynamic": {"deploy": [ {"start": {"name": "a", "pkg": "u/pkg/a/1"}} ]}})",
		  "ignoring malformed \"installation\" (not an object)" },
		{ R"({"installation": {"image": {"path": "u/image/x"}}})",
		  "ignoring malformed \"image\" (not an array)" },
		{ R"({"installation": {"image": [ "u/image/x", {"path": "u/image/y"} ]}})",
		  "ignoring malformed \"image\" entry (not an object)" },
		{ R"({"installation": {"image": [ {"path": 3}, {"name": "x"}, {"path": "u/image/y"} ]}})",
		  "ignoring malformed \"image\" entry" },
	};

	// Each patch withdraws the requests of the one before, so the cases don't mix, and the cleared
	// log ties the warning to its own case.
	for (Case const &c : cases) {
		SCOPED_TRACE(c.desired);
		env.clear_log();
		desired_patch(c.desired);
		EXPECT_TRUE(env.logged(Level::WARNING, c.warning));
	}

	/* "dynamic" is still processed after a malformed "installation" */
	desired_patch(cases[0].desired);
	// The log was last cleared for the fourth case, which names no package, so this line can only
	// come from the patch just sent.
	EXPECT_TRUE(env.logged(Level::LOG, "installing package 'u/pkg/a/1'"));

	/* the walk goes on after a malformed image entry */
	desired_patch(cases[3].desired);
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: not an instance of 'string'"));
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: no such key: 'path'"));
	// Of three entries one is usable. Package "a" from the previous patch is gone as well, since
	// this patch doesn't name it.
	EXPECT_EQ(env.last_report("installation"),
		"<installation arch=\"arm_v8a\">\n"
		"\t<image path=\"u/image/y\"/>\n"
		"</installation>\n");
}


TEST_F(Agent, zero_byte_in_archive_paths_is_no_shorter_path)
{
	env.clear_log();
	// In a raw string literal the escape reaches the JSON parser as written, so it is the parser
	// that turns it into a zero byte.
	desired_patch(R"({
		"installation": { "image": [ { "path": "demo/image/o\u0000s" }, { "path": "u/image/y" } ] },
		"dynamic": { "deploy": [
			{ "start": { "name": "a", "pkg": "u/pkg/a\u0000/evil/1" } },
			{ "start": { "name": "b", "pkg": "u/pkg/b/1" } } ] },
		"nic_router_config": { "@type": "config", "domain": "up\u0000link" } })");

	/* each entry is skipped with its warning, the others go on */
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: zero byte in value of 'path'"));
	EXPECT_TRUE(env.logged(Level::WARNING, "ignoring malformed \"image\" entry"));
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: zero byte in value of 'pkg'"));
	EXPECT_TRUE(env.logged(Level::WARNING, "ignoring malformed \"start\" entry (index 0)"));
	EXPECT_EQ(env.last_report("installation"),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"u/pkg/b/1\" source=\"false\"/>\n"
		"\t<image path=\"u/image/y\"/>\n"
		"</installation>\n");
	// These are the paths that would be left if the values were cut at the zero byte.
	EXPECT_FALSE(env.logged(Level::LOG, "installing image 'demo/image/o'"));
	EXPECT_FALSE(env.logged(Level::LOG, "installing package 'u/pkg/a'"));

	/* nor is a config report written with the value cut short */
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: can't transform to XML, zero byte in attribute value"));
	EXPECT_TRUE(env.reports("nic_router_config").empty());
}


// Whatever kind of response arrives, only desired properties may lead to reports. The cases differ
// in whether they mark the twin as received.
TEST_F(Agent, twin_responses_other_than_desired_properties)
{
	/* an error status changes nothing */
	twin("$iothub/twin/res/404/?$rid=twin_document_1", "{}");
	EXPECT_TRUE(env.logged(Level::ERROR, "Azure: invalid IoT status code: 404"));
	// Starting the agent doesn't set the flag, and the error status leaves it as it was.
	EXPECT_FALSE(main->_device_twin.received);

	/* the answer to a reported patch only marks the twin received */
	twin("$iothub/twin/res/204/?$rid=twin_patch_1&$version=3", "{}");
	EXPECT_TRUE(main->_device_twin.received);
	EXPECT_TRUE(deploy_files().empty());
	EXPECT_TRUE(env.reports("installation").empty());

	/* a twin document without desired properties */
	main->_device_twin.received = false;
	twin(twin_document_topic, R"({"reported": {}})");
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: no such key: 'desired'"));
	EXPECT_TRUE(env.logged(Level::ERROR, "failed to update device twin: missing 'desired' properties"));
	// The twin counts as received even though its document was unusable.
	EXPECT_TRUE(main->_device_twin.received);
	EXPECT_TRUE(deploy_files().empty());

	/* response types the handler does not know */
	for (int type : { int(AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REQUEST_ERROR), 0, 7 }) {
		SCOPED_TRACE(type);
		env.clear_log();
		main->_device_twin.received = false;

		// Built by hand and passed in behind the topic parsing, so that the type can be chosen
		// freely. The status is OK, which leaves the type as the only reason for rejection.
		az_iot_hub_client_twin_response response { };
		response.response_type = az_iot_hub_client_twin_response_type(type);
		response.status        = AZ_IOT_STATUS_OK;
		// The payload does have desired properties. If the type were accepted, a deploy file would
		// be written and the checks below would notice.
		main->_take_twin_response(response, parser.parse(R"({"desired": {"dynamic": {}}})"s));
		env.run();

		EXPECT_TRUE(env.logged(Level::ERROR, "failed to update device twin: invalid twin response type"));
		EXPECT_TRUE(main->_device_twin.received);
		EXPECT_TRUE(deploy_files().empty());
		EXPECT_TRUE(env.reports("installation").empty());
	}

	/* a topic the SDK rejects */
	EXPECT_THROW(main->_on_twin_response(MQTT::Topic("$iothub/twin/nothing"), parser.parse("{}"s)),
	             Azure::Exception);
	EXPECT_TRUE(env.logged(Level::ERROR,
		"Azure: failed to parse twin response: error code 0xffffffff80050001"));
}


// The bound is read when the agent is constructed, so each case needs a new agent.
TEST_F(Agent, depot_request_bound_comes_from_the_configuration)
{
	struct Case { char const *attribute; unsigned max; };
	Case const cases[] = {
		{ "",                                    100 },   /* the default */
		{ " depot_download_requests_max=\"7\"",   7 },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.max);
		// The old agent goes before the ROM changes; start() then constructs one that sees the new
		// attribute from the beginning.
		main.destruct();
		env.rom("agent_config", std::string("<config arch=\"arm_v8a\" iot_hub_hostname=\"hub.example.net\""
		                                    " iot_dps_id_scope=\"0ne0001\"") + c.attribute + "/>");
		start();
		env.clear_log();

		/* one image more than the bound */
		std::string images;
		// Counts up to and including the bound: with 7 the images are i0 to i7, eight in all, of
		// which one is refused.
		for (unsigned i = 0; i <= c.max; i++)
			images += std::string(i ? "," : "") + "{\"path\": \"u/image/i" + std::to_string(i) + "\"}";
		desired_patch("{\"installation\": {\"image\": [" + images + "]}}");

		// One error for one surplus image; the requests within the bound are unaffected.
		EXPECT_EQ(count_log(Level::ERROR, "too many concurrent depot download requests"), 1u);

		EXPECT_EQ(Agent_test::occurrences(env.last_report("installation"), "<image "), c.max);
	}
}


/*
 * Reported properties and config reports
 */

TEST_F(Agent, execution_environment_state_is_reduced_to_children)
{
	// Has something to drop at each level: an attribute of the state, a "ram" attribute, a node
	// inside a child and a service.
	env.rom("dynamic_state",
		"<state version=\"3\">"
		"<child name=\"init\" binary=\"init\" version=\"5\" ram=\"12\"><ram quota=\"1\"/></child>"
		"<service name=\"ROM\"/>"
		"<child name=\"app\" binary=\"app_bin\" version=\"1\"/>"
		"</state>");
	env.run();

	// The value is an array around the one root node. Attributes come out in alphabetical order,
	// not in that of the XML.
	EXPECT_EQ(reported("dynamic_state"),
		"[ { \"@type\": \"state\", \"@content\": [ "
		"{ \"@type\": \"child\", \"binary\": \"init\", \"name\": \"init\", \"version\": \"5\" }, "
		"{ \"@type\": \"child\", \"binary\": \"app_bin\", \"name\": \"app\", \"version\": \"1\" } ] } ]");

	/* every change replaces the value and marks the document unsent */
	main->_device_twin.reported_sent = true;
	env.rom("dynamic_state", "<state><child name=\"a\" binary=\"a\" version=\"2\"/></state>");
	env.run();
	EXPECT_FALSE(main->_device_twin.reported_sent);
	EXPECT_NE(reported("dynamic_state").find("\"version\": \"2\""), std::string::npos);

	/* no children at all */
	env.rom("dynamic_state", "<state><service name=\"ROM\"/></state>");
	env.run();
	// A state whose sub-nodes hold no child is valid and gives an empty list. This differs from
	// "<state/>", which has no content to filter and is rejected below.
	EXPECT_EQ(reported("dynamic_state"), "[ { \"@type\": \"state\", \"@content\": [ ] } ]");

	/* a child without version, or a state without sub-nodes, keeps the last value */
	for (char const *doc : { "<state><child name=\"x\" binary=\"x\"/></state>", "<state/>" }) {
		env.clear_log();
		env.rom("dynamic_state", doc);
		env.run();
		EXPECT_TRUE(env.logged(Level::ERROR, "Failed to report malformed 'dynamic_state' ROM"));
		EXPECT_EQ(reported("dynamic_state"), "[ { \"@type\": \"state\", \"@content\": [ ] } ]");
	}
	// The log is cleared in each round, so this error belongs to the last document, "<state/>".
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: no such key: '@content'"));
}


TEST_F(Agent, every_execution_environment_state_needs_sub_nodes)
{
	for (char const *label : { "platform_state", "management_state", "dynamic_state" }) {
		SCOPED_TRACE(label);
		// A valid state comes first, so that there is a value which the malformed one could
		// overwrite.
		env.rom(label, "<state><child name=\"a\" binary=\"b\" version=\"1\"/></state>");
		env.run();
		std::string const before = reported(label);
		// Would be cleared if the malformed state were taken as a change.
		main->_device_twin.reported_sent = true;

		env.clear_log();
		env.rom(label, "<state/>");
		env.run();

		// Compared as a complete list, so the cause must come before the summary and no further
		// error may appear.
		std::vector<std::string> const errors {
			"JSON: no such key: '@content'",
			std::string("Failed to report malformed '") + label + "' ROM" };
		std::vector<std::string> logged;
		for (auto const &line : env.log())
			if (line.level == Level::ERROR) logged.push_back(line.text);
		EXPECT_EQ(logged, errors);
		EXPECT_EQ(reported(label), before);
		EXPECT_TRUE(main->_device_twin.reported_sent);
	}
}


TEST_F(Agent, rom_without_valid_content)
{
	/* absent at construction: no member until the first valid content */
	EXPECT_FALSE(main->_device_twin.reported.has("version"));

	/* zero bytes are no content */
	env.rom("version", "");
	env.run();
	EXPECT_FALSE(main->_device_twin.reported.has("version"));

	env.rom("version", "<info build=\"7\"");
	env.run();
	EXPECT_EQ(reported("version"), "[ { \"@type\": \"empty\" } ]");

	env.rom("version", "<info build=\"8\"/>");
	env.run();
	main->_device_twin.reported_sent = true;

	/* a vanished ROM keeps the last value */
	env.remove_rom("version");
	env.run();
	EXPECT_EQ(reported("version"), "[ { \"@type\": \"info\", \"build\": \"8\" } ]");
	EXPECT_TRUE(main->_device_twin.reported_sent);
}


// State that is present from the start must be reported without waiting for a change of the ROM.
TEST_F(Agent, state_roms_read_at_construction)
{
	main.destruct();
	env.rom("version", "<info build=\"7\"/>");
	env.rom("kvo_installer", "<config a=\"1\"/>");
	env.rom("platform_state", "<state><child name=\"i\" binary=\"b\" version=\"v\"/><x/></state>");
	start();

	EXPECT_EQ(reported("version"), "[ { \"@type\": \"info\", \"build\": \"7\" } ]");
	// The ROM is named "kvo_installer", but the property has "_config" appended. The two names
	// must not be mixed up when looking up one or the other.
	EXPECT_EQ(reported("kvo_installer_config"), "[ { \"@type\": \"config\", \"a\": \"1\" } ]");
	EXPECT_FALSE(main->_device_twin.reported.has("kvo_installer"));
	// The filter also applies at construction: node "x" is dropped. The version is plain text and
	// need not be a number.
	EXPECT_EQ(reported("platform_state"),
		"[ { \"@type\": \"state\", \"@content\": [ "
		"{ \"@type\": \"child\", \"binary\": \"b\", \"name\": \"i\", \"version\": \"v\" } ] } ]");
}


// A desired config is compared with the reported value of the same name, which stems from the ROM.
// Only a difference leads to a report.
TEST_F(Agent, config_report_only_when_not_in_effect)
{
	env.rom("nic_router_config", "<config domain=\"uplink\"><policy label=\"x\"/></config>");
	env.run();

	// The same node as in the ROM, written as JSON: attributes become members, sub-nodes go into
	// "@content".
	std::string const in_effect =
		R"({ "@type": "config", "domain": "uplink", "@content": [ { "@type": "policy", "label": "x" } ] })";

	desired_patch("{ \"nic_router_config\": " + in_effect + " }");
	EXPECT_TRUE(env.reports("nic_router_config").empty());

	/* one attribute changed */
	desired_patch(R"({ "nic_router_config": { "@type": "config", "domain": "downlink",
	                   "@content": [ { "@type": "policy", "label": "x" } ] } })");
	ASSERT_EQ(env.reports("nic_router_config").size(), 1u);
	EXPECT_EQ(env.last_report("nic_router_config"),
		"<config domain=\"downlink\">\n"
		"\t<policy label=\"x\"/>\n"
		"</config>\n");

	/* a reported value of two elements is malformed */
	JSON::Object two = JSON::Object::array();
	two.append(parser.parse(in_effect));
	two.append(parser.parse(in_effect));
	main->_device_twin.reported.set("nic_router_config", two);
	desired_patch("{ \"nic_router_config\": " + in_effect + " }");
	EXPECT_TRUE(env.logged(Level::WARNING, "reported 'nic_router_config' seems to be malformed"));
	// Both elements equal the desired config, yet it is published: a malformed reported value is
	// not accepted as proof that the config is in effect. The other report is the one for
	// "downlink".
	EXPECT_EQ(env.reports("nic_router_config").size(), 2u);
}


// The desired name has the "_config" ending, while the ROM it is compared with and the report it
// is published as go without.
TEST_F(Agent, kvo_installer_config_is_compared_with_its_rom)
{
	env.rom("kvo_installer", "<config a=\"1\"/>");
	env.run();

	desired_patch(R"({ "kvo_installer_config": { "@type": "config", "a": "1" } })");
	EXPECT_TRUE(env.reports("kvo_installer").empty());

	desired_patch(R"({ "kvo_installer_config": { "@type": "config", "a": "2" } })");
	EXPECT_EQ(env.last_report("kvo_installer"), "<config a=\"2\"/>\n");
}


TEST_F(Agent, config_reports_of_other_names)
{
	// The second config can't be turned into XML, as its "@content" is a number. It must not keep
	// the first one from being published.
	std::string const desired = R"({
		"management_deploy":    { "@type": "config", "a": "1" },
		"kvo_installer_config": { "@type": "config", "@content": 5 } })";

	/* nothing reports "management_deploy", so it is published every time */
	desired_patch(desired);
	desired_patch(desired);
	EXPECT_EQ(env.reports("management_deploy").size(), 2u);
	EXPECT_EQ(env.last_report("management_deploy"), "<config a=\"1\"/>\n");

	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: can't transform to XML, @content must be string or list"));
	EXPECT_TRUE(env.logged(Level::ERROR, "failed to generate 'kvo_installer_config' config report"));
	EXPECT_TRUE(env.reports("kvo_installer").empty());
}


/*
 * Direct methods
 */

namespace {

	// The span refers to the string without copying it, so the string must live as long as the
	// span; the callers pass literals. The cast is needed because the SDK takes a non-const
	// pointer, and the terminating zero is not counted.
	az_span span(char const *s)
	{
		return az_span_create((uint8_t *)const_cast<char *>(s), (int32_t)strlen(s));
	}
}


// The answer is the return value, whereas the reset report waits for a timer, so the hub can get
// its response before the system goes down.
TEST_F(Agent, reboot_is_answered_at_once_and_follows_later)
{
	auto const response = main->_answer_direct_method(span("reboot"), parser.parse("{}"s));
	EXPECT_EQ(response.status, 200u);
	EXPECT_EQ(std::string(response.payload.text()), "{ }");
	EXPECT_TRUE(env.reports("system").empty());

	// Checks both sides of the delay: nothing after 1999 ms, the report after one more, at 2000.
	env.advance_ms(1999);
	EXPECT_TRUE(env.reports("system").empty());
	env.advance_ms(1);
	ASSERT_EQ(env.reports("system").size(), 1u);
	EXPECT_EQ(env.last_report("system"), "<system state=\"reset\"/>\n");
	EXPECT_TRUE(env.logged(Level::LOG, "rebooting system"));
	// A plain reboot must leave the disk alone.
	EXPECT_TRUE(env.reports("format_disk").empty());
}


TEST_F(Agent, factory_reset_is_answered_at_once_and_follows_later)
{
	auto const response = main->_answer_direct_method(span("factory_reset"), parser.parse("{}"s));
	EXPECT_EQ(response.status, 200u);

	EXPECT_TRUE(env.reports("format_disk").empty());

	env.advance_ms(2000);
	EXPECT_TRUE(env.logged(Level::LOG, "factory resetting system"));
	// The order matters: the request to format has to be out before the one for the reset.
	EXPECT_EQ(env.report_sequence(), (std::vector<std::string> { "format_disk", "system" }));
	EXPECT_EQ(env.last_report("format_disk"), "<mkfs enabled=\"yes\"/>\n");
	EXPECT_EQ(env.last_report("system"), "<system state=\"reset\"/>\n");
}


// The name is checked against the known methods and the arguments against what the method takes.
// Either mismatch is answered with an empty object and a status.
TEST_F(Agent, malformed_and_unknown_direct_methods)
{
	struct Case { char const *name, *args; unsigned status; char const *error; };
	// Methods without arguments accept nothing but an empty object. The echo needs a "message"
	// that isn't null. Names must match entirely and in case, so neither "reboo" nor
	// "test_echo_more" is taken for a known method.
	Case const cases[] = {
		{ "reboot",           R"({"now": true})", 400, "malformed arguments" },
		{ "factory_reset",    R"([])",            400, "malformed arguments" },
		{ "upload_log_files", R"("x")",           400, "malformed arguments" },
		{ "test_echo",        R"({"msg": "x"})",  400, "malformed arguments" },
		{ "test_echo",        R"([1])",           400, "malformed arguments" },
		{ "test_echo",        R"({"message": null})", 400, "malformed arguments" },
		{ "Reboot",           R"({})",            404, "unknown direct method" },
		{ "REBOOT",           R"({})",            404, "unknown direct method" },
		{ "reboo",            R"({})",            404, "unknown direct method" },
		{ "test_echo_more",   R"({"message": "x"})", 404, "unknown direct method" },
		{ "",                 R"({})",            404, "unknown direct method" },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " " + c.args);
		env.clear_log();
		auto const response = main->_answer_direct_method(span(c.name), parser.parse(std::string(c.args)));
		EXPECT_EQ(response.status, c.status);
		EXPECT_EQ(std::string(response.payload.text()), "{ }");
		EXPECT_TRUE(env.logged(Level::ERROR, c.error));
	}

	/* nothing was scheduled */
	env.advance_ms(5000);
	EXPECT_TRUE(env.reports("system").empty());
	EXPECT_TRUE(env.reports("format_disk").empty());
}


// The whole argument object comes back, not just the message, which goes to the log in addition.
TEST_F(Agent, test_echo_returns_the_arguments)
{
	JSON::Object const args = parser.parse(R"({"message": "hello", "n": 3, "x": {"y": [1, 2]}})"s);

	auto const response = main->_answer_direct_method(span("test_echo"), args);
	EXPECT_EQ(response.status, 200u);
	EXPECT_TRUE(response.payload.equals(args));
	EXPECT_EQ(std::string(response.payload.text()), std::string(args.text()));
	EXPECT_TRUE(env.logged(Level::LOG, "hello"));

	/* the log line holds the first 1024 characters */
	std::string const long_message(1500, 'm');
	// Of 1500 characters the log gets 1024; a longer message is cut, not rejected.
	main->_answer_direct_method(span("test_echo"), parser.parse("{\"message\": \"" + long_message + "\"}"));
	EXPECT_TRUE(env.logged(Level::LOG, long_message.substr(0, 1024)));

	/* a message that is no string is logged as its JSON text */
	main->_answer_direct_method(span("test_echo"), parser.parse(R"({"message": {"a": 1}})"s));
	EXPECT_TRUE(env.logged(Level::LOG, "{ \"a\": 1 }"));
}


TEST_F(Agent, upload_of_empty_log_directory)
{
	// Writing a file and removing it again leaves the directory in place but empty. The removal is
	// done on the host and needs the host's path.
	env.write_file("/etc/log/.keep", "");
	std::remove(env.host_path("/etc/log/.keep").c_str());

	auto const response = main->_answer_direct_method(span("upload_log_files"), parser.parse("{}"s));
	// Having nothing to upload is no error.
	EXPECT_EQ(response.status, 200u);
	EXPECT_EQ(std::string(response.payload.text()), "{ }");
}
