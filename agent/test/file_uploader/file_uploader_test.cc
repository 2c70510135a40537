/*
 * File uploader against a local HTTPS hub and blob storage
 */

#include <algorithm>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sys/stat.h>

#include <file_uploader.h>
#include <file_uploader_curl.h>
#include <file_uploader_directory.h>

#include "fixed_time.h"
#include "upload_fixture.h"

#include <gw_test/descriptors.h>

using namespace Agent_test;
using Cloudlink::File_uploader;
using Platform::Log_level;


namespace {

	// Runs the uploader against a local peer that plays both the IoT Hub and the blob storage, and
	// compares the requests the peer recorded. The peer is scripted in JSON with one list of
	// answers each for the SAS request, the PUT and the notification, the order in which a file
	// goes through them. A typical test writes files, starts the peer, calls upload() and then
	// checks the returned status, the sequence given by kinds(), the bodies and the log. The last
	// test needs no network and checks how directory entries are classified.
	std::string const SAS_PATH    = std::string("/devices/") + DEVICE_ID
	                              + "/files?api-version=2020-03-13";
	std::string const NOTIFY_PATH = std::string("/devices/") + DEVICE_ID
	                              + "/files/notifications/?api-version=2020-03-13";

	/* a SAS answer of the hub, the blob host mapped to the test peer */
	std::string sas_answer(std::string const &correlation_id,
	                       std::string const &blob = "blob",
	                       std::string const &host = BLOB_NAME)
	{
		// The token brings its own question mark and an already encoded "%2B", so a second round
		// of encoding would show up as "%252B" in the PUT path.
		return "{\"correlationId\":\"" + correlation_id + "\","
		       "\"hostName\":\"" + host + "\","
		       "\"containerName\":\"logs\","
		       "\"blobName\":\"" + blob + "\","
		       "\"sasToken\":\"?sv=2020-08-04&sig=abc%2Bdef\"}";
	}

	std::string answer(unsigned status, std::string const &body = "")
	{
		/* bodies are JSON texts, embedded as JSON strings */
		std::string escaped;
		for (char c : body) {
			// Quotes and backslashes are the only characters escaped, so a body must hold no line
			// breaks or other control characters.
			if (c == '"' || c == '\\') escaped += '\\';
			escaped += c;
		}
		return "{\"status\":" + std::to_string(status) + ",\"body\":\"" + escaped + "\"}";
	}

	std::string notification(std::string const &correlation_id, bool success, unsigned status)
	{
		// The result is compared with the request body as plain text, so the spaces and the order
		// of the keys count as much as the values.
		return "{ \"correlationId\": \"" + correlation_id + "\", "
		       "\"isSuccess\": " + (success ? "true" : "false") + ", "
		       "\"statusCode\": " + std::to_string(status) + ", "
		       "\"statusDescription\": \""
		       + (success ? "File uploaded successfully" : "File upload failed") + "\" }";
	}

	std::vector<std::string> kinds(std::vector<Request> const &requests)
	{
		std::vector<std::string> result;
		for (auto const &r : requests)
			result.push_back(r.kind);
		return result;
	}

	std::string utc_now()
	{
		// The fields have fixed widths and run from year to second, so comparing two stamps as
		// strings compares their times: "20240131T235959Z" sorts before "20240201T000000Z".
		std::time_t const now = std::time(nullptr);
		std::tm utc { };
		gmtime_r(&now, &utc);
		char buf[32];
		std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &utc);
		return buf;
	}

	/* YYYYmmddTHHMMSSZ */
	bool is_utc_stamp(std::string const &s)
	{
		if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
		// Checks the shape only: index 8 is the 'T', index 15 the 'Z', and the other 14 places
		// must be digits. A month of 99 would pass.
		for (size_t i = 0; i < 15; i++)
			if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
		return true;
	}

	/* 's' as the content of a JSON string (the test texts hold no backslashes) */
	std::string quoted(std::string const &s)
	{
		std::string result;
		for (char c : s) { if (c == '"') result += '\\'; result += c; }
		return result;
	}
}


struct Uploader_test : Fixture
{
	Driven_uploader uploader { env };

	void write_log(std::string const &name, std::string const &content)
	{
		env.write_file("/etc/log/" + name, content);
	}

	File_uploader::Status upload(char const *dir = "/etc/log") { return uploader.upload(dir); }
};


TEST_F(Uploader_test, two_files_and_a_subdirectory_take_three_requests_each)
{
	write_log("agent.log", "agent log line\n");
	// Longer than the 65536 bytes of body that are compared below, so this file also covers an
	// upload beyond that size.
	write_log("modem.log", std::string(100000, 'm'));
	write_log("old/ignored.log", "in a subdirectory");

	// There are two SAS answers but a single one for PUT and notification, although two files go
	// up: the peer uses the last answer of a list again for further requests.
	start_peer("{\"sas\":[" + answer(200, sas_answer("c1", "b1")) + ","
	                        + answer(200, sas_answer("c2", "b2")) + "],"
	           "\"put\":[" + answer(201) + "],"
	           "\"notify\":[" + answer(204) + "]}");

	/* the hub's success status is the call's */
	std::string const before = utc_now();
	EXPECT_EQ(204, upload());
	std::string const after = utc_now();

	auto const r = requests();
	// This has to be an ASSERT, because the loop below indexes six requests without checking the
	// size again.
	ASSERT_EQ((std::vector<std::string> { "sas", "put", "notify", "sas", "put", "notify" }),
	          kinds(r));


	std::vector<std::string> uploaded;
	// Answers are tied to the order of requests, not to file names: the first file sent gets "c1"
	// and "b1", whichever of the two it is. The name is therefore taken from the request body.
	for (unsigned file = 0; file < 2; file++) {
		Request const &sas    = r[file*3];
		Request const &put    = r[file*3 + 1];
		Request const &notify = r[file*3 + 2];
		std::string const correlation = file == 0 ? "c1" : "c2";
		std::string const blob        = file == 0 ? "b1" : "b2";

		/* SAS request at the hub, by its name, with the device certificate */
		EXPECT_EQ("POST", sas.method);
		EXPECT_EQ(SAS_PATH, sas.path);
		EXPECT_EQ(HUB_NAME, sas.header("Host"));
		EXPECT_EQ(DEVICE_ID, sas.client_cn);
		EXPECT_EQ("cloud_agent", sas.header("User-Agent"));
		EXPECT_EQ("application/json", sas.header("Content-Type"));
		EXPECT_EQ("application/json", sas.header("Accept"));
		auto names = sas.header_names();
		// A missing header yields the size of the list as its position, so presence is checked
		// separately by value. The lambda holds names by reference and looks at the PUT headers
		// once names is reassigned below.
		auto pos = [&] (char const *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
		EXPECT_LT(pos("User-Agent"), pos("Content-Type"));
		EXPECT_LT(pos("Content-Type"), pos("Accept"));

		/* {"blobName":"<file>_<YYYYmmddTHHMMSSZ>"} */
		std::string const prefix = "{\"blobName\":\"", suffix = "\"}";
		std::string const &b = sas.body;
		// The 17 characters are the underscore and the 16 of the stamp. The strict comparison
		// demands at least one character of file name in front, which keeps the substr() calls
		// below in range.
		ASSERT_TRUE(b.size() > prefix.size() + suffix.size() + 17
		            && b.starts_with(prefix) && b.ends_with(suffix)) << b;
		std::string const blob_name = b.substr(prefix.size(), b.size() - prefix.size() - suffix.size());
		// For "agent.log_20240131T235959Z" with its 26 characters, the name is the first 9, the
		// underscore sits at index 9 and the stamp starts at index 10.
		std::string const file_name = blob_name.substr(0, blob_name.size() - 17);
		std::string const stamp     = blob_name.substr(blob_name.size() - 16);
		ASSERT_TRUE(file_name == "agent.log" || file_name == "modem.log") << b;
		ASSERT_EQ('_', blob_name[blob_name.size() - 17]) << b;
		ASSERT_TRUE(is_utc_stamp(stamp)) << b;
		// Stamps have a resolution of one second, so the file may carry the same stamp as either
		// bound; hence the inclusive comparisons.
		EXPECT_GE(stamp, before);
		EXPECT_LE(stamp, after);
		uploaded.push_back(file_name);

		/* PUT at the blob host with the SAS token appended as it came */
		EXPECT_EQ("PUT", put.method);
		EXPECT_EQ("/logs/" + blob + "?sv=2020-08-04&sig=abc%2Bdef", put.path);
		EXPECT_EQ(BLOB_NAME, put.header("Host"));
		EXPECT_EQ("BlockBlob", put.header("x-ms-blob-type"));
		EXPECT_EQ("cloud_agent", put.header("User-Agent"));
		names = put.header_names();
		EXPECT_LT(pos("User-Agent"), pos("x-ms-blob-type"));
		std::string const content = env.read_file("/etc/log/" + file_name);
		EXPECT_EQ(std::to_string(content.size()), put.header("Content-Length"));
		EXPECT_EQ(content.size(), put.body_length);
		// The recorded body is compared up to 65536 bytes. For the 100000 bytes of modem.log, the
		// remaining 34464 are covered by the length check above alone.
		EXPECT_EQ(content.substr(0, 65536), put.body);

		/* notification in json-c's default form */
		EXPECT_EQ("POST", notify.method);
		EXPECT_EQ(NOTIFY_PATH, notify.path);
		EXPECT_EQ(HUB_NAME, notify.header("Host"));
		EXPECT_EQ("application/json", notify.header("Content-Type"));
		EXPECT_EQ(notification(correlation, true, 201), notify.body);

		EXPECT_TRUE(env.logged(Log_level::LOG, "uploading file at '/etc/log/" + file_name
		                                       + "' to blob storage"));
	}
	// The order in which a directory lists its entries is not defined, so the names are sorted
	// before the comparison.
	std::sort(uploaded.begin(), uploaded.end());
	EXPECT_EQ((std::vector<std::string> { "agent.log", "modem.log" }), uploaded);

	EXPECT_TRUE(env.logged(Log_level::LOG, "uploading every file in directory '/etc/log'"));
	EXPECT_TRUE(env.logged(Log_level::LOG, "notifying IoT Hub of file upload, response code was 201"));
	for (auto const &line : env.log())
		EXPECT_NE(Log_level::ERROR, line.level) << line.text;
}


TEST_F(Uploader_test, blob_name_is_file_name_and_upload_time)
{
	struct Case { std::time_t now; char const *blob; bool clock_failed; };
	// The first time is the last second of a month, so using local time instead of UTC would
	// change the date in most time zones. The second is the error value of time(), for which the
	// name falls back to "unknown_time" and the request is still sent.
	Case const cases[] = {
		{ 1706745599,      "agent.log_20240131T235959Z", false },   /* 2024-01-31 23:59:59 UTC */
		{ (std::time_t)-1, "agent.log_unknown_time",     true  },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.blob);
		env.clear_log();
		write_log("agent.log", "a");
		// Refusing the SAS request ends the call after one request, which is enough to see the
		// blob name.
		start_peer("{\"sas\":[" + answer(404) + "]}");

		File_uploader::Status status = 0;
		{
			// The inner block ends the life of this object right after the upload, before the
			// results are checked.
			Agent_test::Fixed_time const time { c.now };
			status = upload();
		}
		EXPECT_EQ(404, status);

		auto const r = requests();
		ASSERT_EQ((std::vector<std::string> { "sas" }), kinds(r));
		EXPECT_EQ(std::string("{\"blobName\":\"") + c.blob + "\"}", r[0].body);
		EXPECT_TRUE(env.logged(Log_level::LOG, std::string("requesting SAS URI for uploading file '")
		                                       + c.blob + "' to blob storage"));
		EXPECT_EQ(c.clock_failed, logged_error("failed to produce timestamp"));
		peer.reset();
	}
}


TEST_F(Uploader_test, blob_name_is_percent_encoded_in_the_sas_uri_only)
{
	struct Case { char const *file, *encoded; };
	// Reserved characters and spaces are encoded by byte value, so '%' itself becomes "%25" and
	// '#' becomes "%23". The last case shows that '-', '_', '.' and '~' stay as they are.
	Case const cases[] = {
		{ "agent log.txt",          "agent%20log.txt" },
		{ "it's \"quoted\".log",    "it%27s%20%22quoted%22.log" },
		{ "50%#?&.log",             "50%25%23%3F%26.log" },
		{ "plain-name_1.~log",      "plain-name_1.~log" },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.file);
		env.clear_log();
		std::string const blob = std::string(c.file) + "_20240131T235959Z";
		write_log(c.file, "content");

		/* the hub puts the blob below the device's name, as the real one does */
		start_peer("{\"sas\":[" + answer(200, sas_answer("c1", quoted(std::string(DEVICE_ID) + "/" + blob))) + "],"
		           "\"put\":[" + answer(201) + "],\"notify\":[" + answer(204) + "]}");

		File_uploader::Status status = 0;
		{
			Agent_test::Fixed_time const time { 1706745599 };
			status = upload();
		}
		EXPECT_EQ(204, status);

		auto const r = requests();
		ASSERT_EQ((std::vector<std::string> { "sas", "put", "notify" }), kinds(r));
		// The SAS request carries the name unencoded, with nothing but JSON escaping of the
		// quotes.
		EXPECT_EQ("{\"blobName\":\"" + quoted(blob) + "\"}", r[0].body);
		// The slash between device and blob name must survive as a path separator, while the rest
		// of the name is encoded and the token is appended unchanged.
		EXPECT_EQ("/logs/" + std::string(DEVICE_ID) + "/" + c.encoded
		          + "_20240131T235959Z?sv=2020-08-04&sig=abc%2Bdef", r[1].path);
		EXPECT_EQ("content", r[1].body);
		EXPECT_EQ(notification("c1", true, 201), r[2].body);

		peer.reset();
		// Without the removal the next case would find two files in the directory and send more
		// requests than it expects.
		std::filesystem::remove(env.host_path(std::string("/etc/log/") + c.file));
	}
}


TEST_F(Uploader_test, sas_refusal_stops_the_call_without_upload)
{
	write_log("a.log", "a");
	write_log("b.log", "b");
	// Two files are waiting but a single SAS request is expected: the refusal of the first ends
	// the whole call, and its 404 becomes the result.
	start_peer("{\"sas\":[" + answer(404, "{\"Message\":\"no such device\"}") + "]}");

	EXPECT_EQ(404, upload());
	EXPECT_EQ((std::vector<std::string> { "sas" }), kinds(requests()));
	EXPECT_TRUE(logged_error("curl failed: HTTP response code said error"));
}


TEST_F(Uploader_test, refused_put_is_notified_and_decides_the_result)
{
	struct Case
	{
		char const *title;
		std::string notify;                /* answers of the hub */
		unsigned    result;
		std::vector<std::string> kinds;
	};
	// Both cases return 403, the status of the first refused PUT. In the first one the second file
	// goes up with 201 and is notified with 204, which does not replace the earlier failure; in
	// the second one the 500 of the notification does not replace it either.
	Case const cases[] = {
		/* the hub takes the failure: the next file still goes up */
		{ "notified", "[" + answer(204) + "]", 403,
		  { "sas", "put", "notify", "sas", "put", "notify" } },
		/* the hub refuses the notification too: the upload failed first */
		{ "notification refused", "[" + answer(500) + "]", 403,
		  { "sas", "put", "notify" } },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.title);
		env.clear_log();
		write_log("a.log", "first");
		write_log("b.log", "second");
		start_peer("{\"sas\":[" + answer(200, sas_answer("c1")) + "," + answer(200, sas_answer("c2")) + "],"
		           "\"put\":[" + answer(403, "AuthenticationFailed") + "," + answer(201) + "],"
		           "\"notify\":" + c.notify + "}");

		EXPECT_EQ(c.result, upload());

		auto const r = requests();
		ASSERT_EQ(c.kinds, kinds(r));
		EXPECT_EQ(notification("c1", false, 403), r[2].body);
		// The second file is reached only in the case where the hub accepted the first
		// notification; otherwise there are three requests and no r[5].
		if (r.size() == 6) {
			EXPECT_EQ(notification("c2", true, 201), r[5].body);
		}
		EXPECT_TRUE(env.logged(Log_level::LOG, "notifying IoT Hub of file upload, response code was 403"));
		peer.reset();
	}
}


/*
 * A storage service refuses a blob too large for it before reading its
 * body and closes the connection, or resets it without an answer:
 * libcurl's words alone name neither the file nor the refusal
 */
TEST_F(Uploader_test, put_ended_by_the_storage_names_the_file_and_refusal)
{
	write_log("huge.log", "");
	std::filesystem::resize_file(env.root() + "/etc/log/huge.log", 2ull << 30);

	struct Case { char const *put; unsigned status; char const *error; };
	Case const cases[] = {
		{ "{\"status\":413,\"refuse\":true}", 413,
		  "blob storage refused file '/etc/log/huge.log' with HTTP 413" },
		{ "{\"reset\":true}", 500,
		  "upload of file '/etc/log/huge.log' ended after " },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.put);
		env.clear_log();
		start_peer("{\"sas\":[" + answer(200, sas_answer("c1")) + "],"
		           "\"put\":[" + c.put + "],\"notify\":[" + answer(204) + "]}");

		EXPECT_EQ(c.status, upload());

		auto const r = requests();
		ASSERT_EQ((std::vector<std::string> { "sas", "put", "notify" }), kinds(r));
		EXPECT_EQ(notification("c1", false, c.status), r[2].body);

		auto const lines = env.log_texts();
		EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&] (std::string const &l) {
			return l.starts_with(c.error); })) << c.error;
		peer.reset();
	}
}


TEST_F(Uploader_test, sas_answer_without_token_ends_the_file)
{
	write_log("a.log", "a");
	// The status is 200 and the other fields are present, so the missing token alone makes the
	// answer unusable. The call reports 500 instead of passing on the hub's 200.
	start_peer("{\"sas\":[" + answer(200, "{\"correlationId\":\"c1\",\"hostName\":\"h\","
	                                      "\"containerName\":\"c\",\"blobName\":\"b\"}") + "]}");

	EXPECT_EQ(500, upload());
	EXPECT_EQ((std::vector<std::string> { "sas" }), kinds(requests()));

	auto const texts = env.log_texts();
	auto const it = std::find(texts.begin(), texts.end(), "JSON: no such key: 'sasToken'");
	ASSERT_NE(texts.end(), it);
	// The next check reads the line after the match, so that line must exist. Together they fix
	// the order: first the cause, then the consequence.
	ASSERT_NE(texts.end(), it + 1);
	EXPECT_EQ("failed to construct SAS URI", *(it + 1));
}


TEST_F(Uploader_test, sas_answer_with_wrong_types_or_no_json_ends_the_file)
{
	struct Case { char const *body; char const *first_error; };
	// A number in place of the host name is a type error, whereas an array and an empty body are
	// both reported as a missing first key.
	Case const cases[] = {
		{ "{\"correlationId\":\"c\",\"hostName\":7,\"containerName\":\"c\","
		  "\"blobName\":\"b\",\"sasToken\":\"?s\"}",   "JSON: not an instance of 'string'" },
		{ "[\"hostName\"]",                             "JSON: no such key: 'hostName'" },
		{ "",                                           "JSON: no such key: 'hostName'" },
	};

	for (Case const &c : cases) {
		SCOPED_TRACE(c.body);
		env.clear_log();
		write_log("a.log", "a");
		start_peer("{\"sas\":[" + answer(200, c.body) + "]}");

		EXPECT_EQ(500, upload());
		EXPECT_EQ((std::vector<std::string> { "sas" }), kinds(requests()));
		EXPECT_TRUE(logged_error(c.first_error));
		EXPECT_TRUE(logged_error("failed to construct SAS URI"));
		peer.reset();
	}
}


TEST_F(Uploader_test, sas_answer_in_several_chunks_still_parses)
{
	write_log("a.log", "a");
	std::string const body = sas_answer("c1");
	// The cuts fall after 20 and 60 characters, the first one inside the value of correlationId,
	// right after "c1". Cutting comes before quoted(), so a backslash is never parted from the
	// quote it escapes.
	std::string const one = body.substr(0, 20), two = body.substr(20, 40),
	                  three = body.substr(60);
	start_peer("{\"sas\":[{\"status\":200,\"chunks\":[\"" + quoted(one)
	           + "\",\"" + quoted(two)
	           + "\",\"" + quoted(three) + "\"]}],"
	           "\"put\":[" + answer(201) + "], \"notify\":[" + answer(200) + "]}");

	EXPECT_EQ(200, upload());

	auto const r = requests();
	ASSERT_EQ((std::vector<std::string> { "sas", "put", "notify" }), kinds(r));
	EXPECT_EQ(notification("c1", true, 201), r[2].body);

	/* every unfinished piece is reported with what came before, and still consumed */
	EXPECT_TRUE(logged_error("JSON: failed to parse '" + one + "'"));
	// The second message shows both pieces joined, which proves that the text is collected across
	// chunks and not parsed piece by piece.
	EXPECT_TRUE(logged_error("JSON: failed to parse '" + one + two + "'"));
	EXPECT_TRUE(logged_error("received invalid JSON response from Azure while uploading file!"));
}


TEST_F(Uploader_test, unfinished_sas_answer_does_not_spoil_the_next_one)
{
	write_log("a.log", "a");
	// The first answer breaks off inside a key. If its text were kept, the complete second answer
	// would be appended to it and fail to parse as well.
	start_peer("{\"sas\":[" + answer(200, "{\"correlationId\":\"c0\",\"hostN") + ","
	                        + answer(200, sas_answer("c1")) + "],"
	           "\"put\":[" + answer(201) + "], \"notify\":[" + answer(200) + "]}");

	EXPECT_EQ(500, upload());
	EXPECT_TRUE(logged_error("JSON: no such key: 'hostName'"));

	EXPECT_EQ(200, upload());
	auto const r = requests();
	ASSERT_EQ((std::vector<std::string> { "sas", "sas", "put", "notify" }), kinds(r));
	EXPECT_EQ(notification("c1", true, 201), r[3].body);
}


TEST_F(Uploader_test, file_vanishing_before_its_upload_is_notified_as_500)
{
	write_log("gone.log", "soon gone");
	// The peer deletes the file while it answers the SAS request, so the uploader has already
	// listed the file but cannot open it any more.
	start_peer("{\"sas\":[{\"status\":200,\"delete\":\"" + env.host_path("/etc/log/gone.log")
	           + "\",\"body\":\"" + quoted(sas_answer("c1"))
	           + "\"}], \"notify\":[" + answer(200) + "]}");

	/* notified, but the file did not go up */
	EXPECT_EQ(500, upload());

	auto const r = requests();
	// No PUT appears because opening the file fails before the transfer starts, yet the hub still
	// learns of the failure through the notification.
	ASSERT_EQ((std::vector<std::string> { "sas", "notify" }), kinds(r));
	EXPECT_EQ(notification("c1", false, 500), r[1].body);
	EXPECT_TRUE(logged_error("failed to open file '/etc/log/gone.log' for transfer"));
}


TEST_F(Uploader_test, file_shrinking_during_its_upload_aborts_the_transfer)
{
	std::size_t const size = 1024*1024;
	write_log("growing.log", std::string(size, 'g'));
	// The peer cuts the file to 1000 bytes during the PUT. The length of 1 MiB has been announced
	// by then, so the uploader runs out of data and has to abort.
	start_peer("{\"sas\":[" + answer(200, sas_answer("c1")) + "],"
	           "\"put\":[{\"status\":201,\"truncate\":[\""
	           + env.host_path("/etc/log/growing.log") + "\",1000]}],"
	           "\"notify\":[" + answer(200) + "]}");

	EXPECT_EQ(500, upload());

	auto const r = requests();
	ASSERT_EQ((std::vector<std::string> { "sas", "put", "notify" }), kinds(r));
	EXPECT_EQ(std::to_string(size), r[1].header("Content-Length"));
	// The peer must have received less than was announced; equal sizes would mean that the file
	// was read completely before the cut and the test proved nothing.
	EXPECT_GT(size, r[1].body_length);

	/* only the interim "100 Continue" came back: 500, not 100 */
	EXPECT_EQ(notification("c1", false, 500), r[2].body);
	EXPECT_TRUE(logged_error("failed to read file for transfer"));
	EXPECT_TRUE(logged_error("curl failed: Operation was aborted by an application callback"));
}


TEST_F(Uploader_test, sas_answer_without_correlation_id_sends_no_notification)
{
	write_log("a.log", "a");
	start_peer("{\"sas\":[" + answer(200, "{\"hostName\":\"" + std::string(BLOB_NAME) + "\","
	           "\"containerName\":\"c\",\"blobName\":\"b\",\"sasToken\":\"?s\"}") + "],"
	           "\"put\":[" + answer(201) + "]}");

	// The blob is stored with 201, but without a correlation ID the hub cannot be told, so the
	// call counts as failed. The missing key shows only after the PUT.
	EXPECT_EQ(500, upload());
	EXPECT_EQ((std::vector<std::string> { "sas", "put" }), kinds(requests()));
	EXPECT_TRUE(logged_error("JSON: no such key: 'correlationId'"));
}


TEST_F(Uploader_test, blob_host_not_named_in_the_certificate_is_refused)
{
	write_log("a.log", "a");
	start_peer("{\"sas\":[" + answer(200, sas_answer("c1", "b", "impostor.blob.core.windows.net")) + "],"
	           "\"notify\":[" + answer(200) + "]}");
	std::string const p = std::to_string(peer->port());
	// The port is known once the peer runs, so the mapping follows start_peer(). The foreign name
	// leads to the same peer, which leaves the certificate's name as the reason for the refusal.
	env.set_hosts("127.0.0.1:" + p + " " + HUB_NAME + ":443\n"
	              "127.0.0.1:" + p + " impostor.blob.core.windows.net:443\n");

	EXPECT_EQ(500, upload());

	auto const r = requests();
	// The connection fails during the TLS handshake, so the peer sees no PUT, while the
	// notification to the correctly named hub still gets through.
	ASSERT_EQ((std::vector<std::string> { "sas", "notify" }), kinds(r));
	EXPECT_EQ(notification("c1", false, 500), r[1].body);
	EXPECT_TRUE(logged_error("curl failed: SSL peer certificate or SSH remote key was not OK"));
}


TEST_F(Uploader_test, unreachable_hub_gives_500)
{
	write_log("a.log", "a");

	/* a port that nobody listens on */
	int const s = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr { };
	// The port stays 0 from the initialiser, which lets the kernel pick a free one; getsockname()
	// then tells which. The socket never listens and is closed before the upload, so a connection
	// is refused.
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	ASSERT_EQ(0, ::bind(s, (sockaddr *)&addr, sizeof(addr)));
	ASSERT_EQ(0, ::getsockname(s, (sockaddr *)&addr, &len));
	::close(s);
	// sin_port is in network byte order and has to be converted before it is used as a number.
	map_hosts(ntohs(addr.sin_port));

	EXPECT_EQ(500, upload());
	EXPECT_TRUE(logged_error("curl failed: Couldn't connect to server"));
}


TEST_F(Uploader_test, no_descriptor_left_is_named)
{
	start_peer("{}");
	write_log("a.log", "a");

	int status = 0;
	{
		Gw_test::No_descriptors_left const exhausted { 1 };   /* for the directory */
		status = upload();
	}
	EXPECT_EQ(500, status);

	/* libcurl takes it for a host it cannot resolve, or a failed start */
	auto const curl_failed = std::find_if(env.log().begin(), env.log().end(),
		[] (Platform::Test::Log_line const &l) { return l.text.rfind("curl failed: ", 0) == 0; });
	ASSERT_NE(curl_failed, env.log().end());
	EXPECT_NE(curl_failed->text.find(" (too many open files)"), std::string::npos)
		<< curl_failed->text;
}


TEST_F(Uploader_test, empty_directory_gives_200_without_requests)
{
	start_peer("{}");

	// With no file there is no hub answer to pass on, so an empty directory counts as success with
	// 200.
	EXPECT_EQ(200, upload());
	EXPECT_TRUE(requests().empty());
	EXPECT_EQ((std::vector<std::string> { "uploading every file in directory '/etc/log'" }),
	          env.log_texts());
}


TEST_F(Uploader_test, missing_directory_gives_500)
{
	// No peer is started, since the call fails on opening the directory, before any request is
	// due.
	EXPECT_EQ(500, upload("/etc/nolog"));
	EXPECT_TRUE(logged_error("failed to open directory '/etc/nolog': No such file or directory"));
}


TEST(Upload_directory, entry_of_unknown_kind_is_looked_at)
{
	Platform::Test::Env env { };
	env.write_file("/etc/log/a.log", "a");
	env.write_file("/etc/log/sub/b.log", "b");
	ASSERT_EQ(0, ::symlink(env.host_path("/etc/log/a.log").c_str(),
	                       env.host_path("/etc/log/link").c_str()));
	// A pipe is neither a file nor a directory nor a link, so it shows that the check asks for a
	// regular file instead of excluding a few kinds.
	ASSERT_EQ(0, ::mkfifo(env.host_path("/etc/log/fifo").c_str(), 0600));

	Cloudlink::Directory const directory { "/etc/log" };

	// DT_UNKNOWN is what some file systems report instead of a kind, and it makes the check look
	// at the disk. The name "gone" exists nowhere: with DT_UNKNOWN it is refused, with DT_REG it
	// is accepted, which proves that a reported kind causes no lookup.
	struct Case { char const *name; unsigned char type; bool regular; };
	Case const cases[] = {
		{ "a.log", DT_UNKNOWN, true  },
		{ "sub",   DT_UNKNOWN, false },
		{ "link",  DT_UNKNOWN, false },   /* links are not followed */
		{ "fifo",  DT_UNKNOWN, false },
		{ "gone",  DT_UNKNOWN, false },
		{ "gone",  DT_REG,     true  },   /* a reported kind is taken as it is */
		{ "a.log", DT_LNK,     false },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
		struct dirent entry { };
		entry.d_type = c.type;
		// Copying at most one byte less than the field holds leaves the last zero of the cleared
		// entry in place, so the name stays terminated.
		std::strncpy(entry.d_name, c.name, sizeof(entry.d_name) - 1);
		EXPECT_EQ(c.regular, directory.regular_file(entry));
	}
}


TEST(Upload_send_buffer, follows_rate_times_round_trip_within_bounds)
{
	using Cloudlink::upload_send_buffer;
	int const min = 8*1024, max = 2*1024*1024;

	/* 1 Mbit/s with a 24 ms round trip: 6 kB, the floor holds the queue short */
	EXPECT_EQ(min, upload_send_buffer(125000, 24000, min, max));

	/* 100 Mbit/s with 50 ms: twice the link's 625 kB in flight */
	EXPECT_EQ(1250000, upload_send_buffer(12500000, 50000, min, max));

	/* nothing measured yet, and far beyond any link */
	EXPECT_EQ(min, upload_send_buffer(0, 0, min, max));
	EXPECT_EQ(max, upload_send_buffer(UINT64_C(10000000000), 1000000, min, max));
}
