/*
 * The log upload in a running hub session: the agent stays responsive
 *
 * A slow HTTPS peer stands in for the hub's upload requests and the blob
 * storage, the brokers and the scripted peer for the MQTT side.
 */

#include <gtest/gtest.h>

#include <memory>

#include "hub_peer.h"
#include "session.h"

using namespace Agent_test;
using Message = Scripted_peer::Message;

namespace {

	char const *const BLOB_HOST = "gwteststore.blob.core.windows.net";

	/* 200 KB at 40 KB/s: some five seconds of upload */
	std::size_t const LOG_SIZE = 200*1000;
	unsigned    const PUT_RATE = 40*1000;

	std::string plan()
	{
		std::string const sas = std::string("{\\\"correlationId\\\":\\\"c1\\\",")
		                      + "\\\"hostName\\\":\\\"" + BLOB_HOST + "\\\","
		                      + "\\\"containerName\\\":\\\"logs\\\",\\\"blobName\\\":\\\"b\\\","
		                      + "\\\"sasToken\\\":\\\"?sig=x\\\"}";
		return "{\"sas\":[{\"status\":200,\"body\":\"" + sas + "\"}],"
		       "\"put\":[{\"status\":201,\"rate\":" + std::to_string(PUT_RATE) + "}],"
		       "\"notify\":[{\"status\":204}]}";
	}
}


struct Upload_session : Session_fixture
{
	Gw_test::Test_pki::Files const https_files {
		cloud.pki.server("https", { hub_host(), BLOB_HOST }, { }) };

	Gw_test::Temp_dir peer_dir { "upload_session_peer" };

	std::unique_ptr<Hub_peer> https { };

	Upload_session() : Session_fixture({ 20000, std::chrono::seconds(60) })
	{
		https = std::make_unique<Hub_peer>(peer_dir.path(),
			Hub_peer::Tls { https_files.cert, https_files.key, cloud.pki.ca().cert }, plan());

		std::string const port = std::to_string(https->port());
		env.set_hosts("127.0.0.1:" + port + " " + hub_host() + ":443\n"
		            + "127.0.0.1:" + port + " " + BLOB_HOST + ":443\n" + cloud.hosts());

		env.write_file("/etc/log/agent.log", std::string(LOG_SIZE, 'l'));

		cloud.provision_at_once();
		start();
	}

	std::vector<Message> responses() const { return cloud.hub_peer->messages("$iothub/methods/res/"); }

	/* the response to request 'rid', if one came */
	std::optional<Message> response(std::string const &rid) const
	{
		for (Message const &m : responses())
			if (request_id(m.topic) == rid)
				return m;
		return std::nullopt;
	}

	void call(char const *method, std::string const &rid, std::string const &args = "{}")
	{
		cloud.hub_peer->publish(std::string("$iothub/methods/POST/") + method + "/?$rid=" + rid, args);
	}

	bool until_answered(std::string const &rid) { return until([&] { return bool(response(rid)); }); }

	unsigned kinds(char const *kind) const
	{
		unsigned n = 0;
		for (Request const &r : https->requests())
			n += r.kind == kind;
		return n;
	}

	/* the PUT of the file is under way */
	bool until_uploading()
	{
		return until_logged(Log_level::LOG, "uploading file at '/etc/log/agent.log' to blob storage");
	}
};


TEST_F(Upload_session, methods_and_desired_patches_are_served_while_an_upload_runs)
{
	ASSERT_TRUE(until_state(State::LOOP));

	call("upload_log_files", "1");
	ASSERT_TRUE(until_uploading());

	call("test_echo", "2", "{\"message\":\"during the upload\"}");
	ASSERT_TRUE(until_answered("2"));
	EXPECT_EQ(response("2")->topic, "$iothub/methods/res/200/?$rid=2");
	EXPECT_FALSE(response("1")) << "the upload ended before the echo: too fast a peer to show anything";

	cloud.hub_peer->publish("$iothub/twin/PATCH/properties/desired/?$version=3",
		R"({"dynamic": {"deploy": [ {"start": {"name": "a", "pkg": "u/pkg/a/1"}} ]}, "$version": 3})");
	ASSERT_TRUE(until_logged(Log_level::LOG, "writing deploy file 'dynamic_deploy'"));

	/* one upload at a time, a second is refused at once */
	call("upload_log_files", "3");
	ASSERT_TRUE(until_answered("3"));
	EXPECT_EQ(response("3")->topic, "$iothub/methods/res/409/?$rid=3");
	EXPECT_TRUE(parser.parse(response("3")->payload).equals(parser.parse(std::string(
		"{\"message\":\"an upload of the log files is already running\"}"))));
	EXPECT_FALSE(response("1"));
	EXPECT_EQ(kinds("notify"), 0u);

	/* the upload's own answer once its last request ended: the hub's status */
	ASSERT_TRUE(until_answered("1"));
	EXPECT_EQ(response("1")->topic, "$iothub/methods/res/204/?$rid=1");
	EXPECT_TRUE(parser.parse(response("1")->payload).equals(JSON::Object()));

	std::vector<Request> const requests = https->requests();
	ASSERT_EQ(requests.size(), 3u);
	EXPECT_EQ(requests[1].body_length, LOG_SIZE);

	/* and a new one may start */
	EXPECT_FALSE(agent->main._file_uploader->running());
	call("upload_log_files", "4");
	ASSERT_TRUE(until_answered("4"));
	EXPECT_EQ(response("4")->topic, "$iothub/methods/res/204/?$rid=4");

	EXPECT_FALSE(env.logged(Log_level::LOG, "reconnecting MQTT client"));
}


TEST_F(Upload_session, reset_during_an_upload_ends_it_and_answers_it_first)
{
	ASSERT_TRUE(until_state(State::LOOP));

	struct Case { char const *method, *upload_rid, *reset_rid, *report; };
	Case const cases[] = {
		{ "reboot",        "1", "2", "system" },
		{ "factory_reset", "3", "4", "format_disk" },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.method);
		std::size_t const answered = responses().size();
		unsigned const notified = kinds("notify");

		env.clear_log();
		call("upload_log_files", c.upload_rid);
		ASSERT_TRUE(until_uploading());

		call(c.method, c.reset_rid);
		ASSERT_TRUE(until_answered(c.reset_rid));

		/* the upload's answer went out first */
		std::vector<Message> const answers = responses();
		ASSERT_EQ(answers.size(), answered + 2);
		EXPECT_EQ(answers[answered].topic, std::string("$iothub/methods/res/503/?$rid=") + c.upload_rid);
		EXPECT_TRUE(parser.parse(answers[answered].payload).equals(parser.parse(std::string(
			"{\"message\":\"the upload of the log files was cancelled: the device resets\"}"))));
		EXPECT_EQ(answers[answered + 1].topic, std::string("$iothub/methods/res/200/?$rid=") + c.reset_rid);
		EXPECT_FALSE(agent->main._file_uploader->running());

		/* the reset at its usual time, nothing more of the upload */
		EXPECT_TRUE(until([&] { return !env.reports(c.report).empty(); }, 400));
		settle();
		EXPECT_EQ(kinds("notify"), notified);
		EXPECT_EQ(responses().size(), answered + 2);

		/* libcurl's end of the transfer leaves the MQTT connection alone */
		EXPECT_FALSE(env.logged(Log_level::LOG, "reconnecting MQTT client"));
	}
	EXPECT_EQ(env.last_report("system"), "<system state=\"reset\"/>\n");
	EXPECT_EQ(env.last_report("format_disk"), "<mkfs enabled=\"yes\"/>\n");
}
