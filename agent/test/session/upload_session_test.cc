/*
 * The log upload in a running hub session: the agent stays responsive
 *
 * A slow HTTPS peer stands in for the hub's upload requests and the blob
 * storage, the brokers and the scripted peer for the MQTT side.
 */

#include <gtest/gtest.h>

#include <algorithm>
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


/*
 * A hub that collects the logs and then resets the device: the reset
 * waits until every file is at the blob storage and the upload answered,
 * also when it was asked for just before the upload
 */
TEST_F(Upload_session, reset_waits_for_the_running_upload)
{
	ASSERT_TRUE(until_state(State::LOOP));

	/* a second, small file: the reset waits for the last of them */
	std::size_t const SECOND_SIZE = 20*1000;
	env.write_file("/etc/log/second.log", std::string(SECOND_SIZE, 's'));

	struct Case { char const *method; bool reset_first; char const *upload_rid, *reset_rid, *report; };
	Case const cases[] = {
		{ "reboot",        false, "1", "2", "system" },
		{ "factory_reset", false, "3", "4", "format_disk" },
		{ "reboot",        true,  "6", "5", "system" },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(std::string(c.method) + (c.reset_first ? ", asked for first" : ""));
		std::size_t const resets  = env.reports("system").size();
		std::size_t const reports = env.reports(c.report).size();
		std::size_t const seen    = https->requests().size();

		env.clear_log();
		if (c.reset_first) {
			call(c.method, c.reset_rid);
			ASSERT_TRUE(until_answered(c.reset_rid));
			call("upload_log_files", c.upload_rid);
		} else {
			call("upload_log_files", c.upload_rid);
			ASSERT_TRUE(until_uploading());
			call(c.method, c.reset_rid);
		}

		/* the reset is answered at once, the upload goes on */
		ASSERT_TRUE(until_answered(c.reset_rid));
		EXPECT_EQ(response(c.reset_rid)->topic, std::string("$iothub/methods/res/200/?$rid=") + c.reset_rid);
		ASSERT_TRUE(until_logged(Log_level::LOG, "reset waits for the running log upload"));
		EXPECT_EQ(count_logged("reset waits for the running log upload"), 1u);

		/* all files went up and the upload answered before any reset report */
		ASSERT_TRUE(until_answered(c.upload_rid));
		EXPECT_EQ(env.reports("system").size(), resets);
		EXPECT_EQ(env.reports(c.report).size(), reports);
		EXPECT_EQ(response(c.upload_rid)->topic, std::string("$iothub/methods/res/204/?$rid=") + c.upload_rid);

		std::vector<Request> const requests = https->requests();
		ASSERT_EQ(requests.size(), seen + 6);
		std::vector<std::size_t> put;
		for (std::size_t i = seen; i < requests.size(); i++)
			if (requests[i].kind == "put") put.push_back(requests[i].body_length);
		std::sort(put.begin(), put.end());
		EXPECT_EQ(put, (std::vector<std::size_t> { SECOND_SIZE, LOG_SIZE }));
		EXPECT_EQ(requests.back().kind, "notify");

		/* then the reset, after the usual delay for the answer to leave */
		uint64_t const answered_us = env.now_us();
		ASSERT_TRUE(until([&] { return env.reports("system").size() > resets; }, 400));
		EXPECT_GE(env.now_us() - answered_us, 1900*1000u);
		EXPECT_EQ(env.reports(c.report).size(), reports + 1);
		EXPECT_EQ(env.reports("system").size(), resets + 1);

		EXPECT_FALSE(env.logged(Log_level::LOG, "reconnecting MQTT client"));
	}
	EXPECT_EQ(env.last_report("system"), "<system state=\"reset\"/>\n");
	EXPECT_EQ(env.last_report("format_disk"), "<mkfs enabled=\"yes\"/>\n");
}
