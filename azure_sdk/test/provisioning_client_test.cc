/*
 * Checks the provisioning client against fixed texts: what its builders write, and how one call
 * turns a received topic and a JSON body into a registration response. The fixture's parse()
 * copies both inputs into heap blocks of exact size and keeps them until the next parse, so the
 * spans in a response can be read and checked for lying inside the payload. Separate tables then
 * break either the topic or the body while the other part stays valid, and expect a specific error
 * for each fault. The inherited failure count separates bad arguments from bad messages.
 */
#include "test_support.h"

#include <azure/az_iot.h>

#include <memory>

using namespace Azure_sdk_test;

namespace {

// The client keeps a span into endpoint, as a test below confirms, so the strings are members that
// live as long as client.
struct Dps : Precondition_recorder
{
	std::string const endpoint { "global.dps.example.net" };
	std::string const scope { "0ne00000001" };
	std::string const registration { "reg-7" };
	az_iot_provisioning_client client { };

	void SetUp() override
	{
		Precondition_recorder::SetUp();
		ASSERT_EQ(az_iot_provisioning_client_init(&client, span(endpoint), span(scope),
		                                          span(registration), nullptr), AZ_OK);
	}

	/* Parses from exact-size heap copies so reads past either are caught. */
	az_result parse(std::string const &topic, std::string const &payload,
	                az_iot_provisioning_client_register_response &out)
	{
		// Replacing the blocks frees those of the previous call, so spans in an earlier response
		// dangle from here on. Read a response before calling parse again.
		_topic.reset(new uint8_t[topic.size()]);
		_payload.reset(new uint8_t[payload.size()]);
		memcpy(_topic.get(), topic.data(), topic.size());
		memcpy(_payload.get(), payload.data(), payload.size());
		// Kept for in_payload, since a unique_ptr to an array does not know its length.
		_payload_size = payload.size();
		return az_iot_provisioning_client_parse_received_topic_and_payload(
			&client, az_span_create(_topic.get(), (int32_t)topic.size()),
			az_span_create(_payload.get(), (int32_t)payload.size()), &out);
	}

	bool in_payload(az_span s) const { return inside(s, _payload.get(), _payload_size); }

	private:

		std::unique_ptr<uint8_t[]> _topic, _payload;
		size_t _payload_size = 0;
};

std::string const assigning_topic = "$dps/registrations/res/202/?$rid=1&retry-after=3";

} /* namespace */

// The comparison by address shows that endpoint is referred to and not copied. Client, endpoint,
// scope and registration are then spoiled one at a time, which makes 4 refusals.
TEST_F(Dps, options_default_and_init)
{
	EXPECT_EQ(az_span_size(az_iot_provisioning_client_options_default().user_agent), 0);
	EXPECT_EQ(az_span_ptr(client._internal.global_device_endpoint), (uint8_t const *)endpoint.data());
	EXPECT_EQ(str(client._internal.id_scope), scope);
	EXPECT_EQ(str(client._internal.registration_id), registration);
	EXPECT_EQ(az_span_size(client._internal.options.user_agent), 0);
	EXPECT_EQ(failures, 0);

	az_iot_provisioning_client other;
	EXPECT_EQ(az_iot_provisioning_client_init(nullptr, span(endpoint), span(scope), span(registration), nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_provisioning_client_init(&other, AZ_SPAN_EMPTY, span(scope), span(registration), nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_provisioning_client_init(&other, span(endpoint), AZ_SPAN_EMPTY, span(registration), nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_provisioning_client_init(&other, span(endpoint), span(scope), AZ_SPAN_EMPTY, nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(failures, 4);
}

// The two clients differ in the user agent alone, which decides whether the user name gets a
// &ClientVersion= part. The expected texts are complete, so a change to the API version or a
// separator has to be made here too.
TEST_F(Dps, builders_exact_fit_and_one_byte_short)
{
	az_iot_provisioning_client agent_client;
	az_iot_provisioning_client_options options = az_iot_provisioning_client_options_default();
	options.user_agent = AZ_SPAN_FROM_STR("gw%2F1.0");
	ASSERT_EQ(az_iot_provisioning_client_init(&agent_client, span(endpoint), span(scope),
	                                          span(registration), &options), AZ_OK);
	auto *c = &client;
	Builder_case const cases[] = {
		{ "user name", [&](char *b, size_t n, size_t *l) {
			return az_iot_provisioning_client_get_user_name(c, b, n, l); },
		  "0ne00000001/registrations/reg-7/api-version=2019-03-31" },
		{ "user name with user agent", [&](char *b, size_t n, size_t *l) {
			return az_iot_provisioning_client_get_user_name(&agent_client, b, n, l); },
		  "0ne00000001/registrations/reg-7/api-version=2019-03-31&ClientVersion=gw%2F1.0" },
		{ "client id", [&](char *b, size_t n, size_t *l) {
			return az_iot_provisioning_client_get_client_id(c, b, n, l); },
		  "reg-7" },
		{ "register topic", [&](char *b, size_t n, size_t *l) {
			// The request id is not a parameter of this builder: the topic has a fixed $rid=1.
			return az_iot_provisioning_client_register_get_publish_topic(c, b, n, l); },
		  "$dps/registrations/PUT/iotdps-register/?$rid=1" },
		{ "query status topic", [&](char *b, size_t n, size_t *l) {
			return az_iot_provisioning_client_query_status_get_publish_topic(
				c, AZ_SPAN_FROM_STR("4.d0a671a6e1b2e1c8.6b3c4e2a-0b9d"), b, n, l); },
		  "$dps/registrations/GET/iotdps-get-operationstatus/?$rid=1&operationId=4.d0a671a6e1b2e1c8.6b3c4e2a-0b9d" },
	};
	for (auto const &bc : cases)
		check_builder(bc);
	EXPECT_EQ(failures, 0);
}

// Covers a missing client, a client without init, a missing buffer, a size of 0 and an empty
// operation id, with a single bad argument per row.
TEST_F(Dps, builders_reject_invalid_arguments)
{
	char buffer[300];
	az_iot_provisioning_client const *none = nullptr;
	az_iot_provisioning_client uninitialised { };
	check_rejected({
		{ "user name, no client", [&] { return az_iot_provisioning_client_get_user_name(none, buffer, sizeof(buffer), nullptr); } },
		{ "user name, uninitialised", [&] { return az_iot_provisioning_client_get_user_name(&uninitialised, buffer, sizeof(buffer), nullptr); } },
		{ "user name, no buffer", [&] { return az_iot_provisioning_client_get_user_name(&client, nullptr, 10, nullptr); } },
		{ "client id, size 0", [&] { return az_iot_provisioning_client_get_client_id(&client, buffer, 0, nullptr); } },
		{ "register topic, no client", [&] { return az_iot_provisioning_client_register_get_publish_topic(none, buffer, sizeof(buffer), nullptr); } },
		{ "register topic, no buffer", [&] { return az_iot_provisioning_client_register_get_publish_topic(&client, nullptr, 10, nullptr); } },
		{ "query topic, empty operation id", [&] { return az_iot_provisioning_client_query_status_get_publish_topic(&client, AZ_SPAN_EMPTY, buffer, sizeof(buffer), nullptr); } },
	});
}

/*
 * The SDK's rules for response bodies, each group of rows one rule, with
 * every output field of the accepted ones.
 */
TEST_F(Dps, parse_rules)
{
	using Op = az_iot_provisioning_client_operation_status;
	Op const UNASSIGNED = AZ_IOT_PROVISIONING_STATUS_UNASSIGNED,
	         ASSIGNING  = AZ_IOT_PROVISIONING_STATUS_ASSIGNING,
	         ASSIGNED   = AZ_IOT_PROVISIONING_STATUS_ASSIGNED,
	         FAILED     = AZ_IOT_PROVISIONING_STATUS_FAILED,
	         DISABLED   = AZ_IOT_PROVISIONING_STATUS_DISABLED;
	az_result const NOT_FOUND = AZ_ERROR_ITEM_NOT_FOUND, BAD_CHAR = AZ_ERROR_UNEXPECTED_CHAR;

	// Holds the outputs of an accepted row. The defaults describe a plain topic with status 200
	// and nothing else, so a row lists just what differs, and a field it leaves out is still
	// checked as 0 or empty. Designated initialisers must follow the declaration order, so
	// reordering these fields breaks the rows.
	struct Expected
	{
		// The status from the topic, even where the body seems to contradict it: 401 with an
		// "assigning" body gives 401 and ASSIGNING.
		int status = 200;
		Op op = UNASSIGNED;
		// Comes from retry-after in the topic, wherever it stands relative to $rid; 0 when it is
		// absent.
		uint32_t retry_after = 0;
		char const *operation_id = "", *hub = "", *device = "";
		// Depends on the kind of body. Inside registrationState, errorCode 400209 is expected as
		// 400 here, its leading three digits, and as 400209 in extended. In an error body this
		// field repeats the topic's status instead: errorCode 400207 under status 200 gives 200.
		int error_code = 0;
		uint32_t extended = 0;
		// timestamp has two sources: lastUpdatedDateTimeUtc of registrationState, or timestampUtc
		// of an error body. payload is the raw JSON text of the member, braces included, for
		// example {"k":[1,2]}.
		char const *message = "", *tracking_id = "", *timestamp = "", *payload = "";
	};
	struct Case
	{
		char const *name;
		std::string topic, payload;
		az_result result;
		Expected out;
	};

	std::string const ok  = "$dps/registrations/res/200/?$rid=1";
	std::string const err = "$dps/registrations/res/401/?$rid=1";
	// Stops right before the value of registrationState. A row adds that value and the brace that
	// closes the outer object, so "[]}" makes it an array and "null}" makes it null.
	std::string const assigned_body = R"({"operationId":"o","status":"assigned","registrationState":)";

	// With both operationId and status present the body is an operation; otherwise it is an error
	// body and needs a top-level errorCode. So {"status":"assigned","errorCode":401002} is
	// accepted as FAILED, while {"status":"assigned"} gives NOT_FOUND. A known member of the wrong
	// type gives NOT_FOUND, and the right type with an unusable value gives BAD_CHAR, such as
	// "Assigned" with a capital letter or 401.5 as an error code.
	Case const cases[] = {
		/* operations */
		{ "assigning, compact", assigning_topic,
		  R"({"operationId":"4.abc.def","status":"assigning"})", AZ_OK,
		  { .status = 202, .op = ASSIGNING, .retry_after = 3, .operation_id = "4.abc.def" } },
		{ "assigning, as json-c prints it", "$dps/registrations/res/202/?$rid=1&retry-after=0",
		  R"({ "operationId": "4.abc.def", "status": "assigning" })", AZ_OK,
		  { .status = 202, .op = ASSIGNING, .operation_id = "4.abc.def" } },
		{ "retry-after before rid", "$dps/registrations/res/202/?retry-after=17&$rid=1",
		  R"({"operationId":"o","status":"unassigned"})", AZ_OK,
		  { .status = 202, .op = UNASSIGNED, .retry_after = 17, .operation_id = "o" } },
		{ "assigned", ok,
		  R"({"operationId":"4.abc","status":"assigned","registrationState":{
		      "x509":{"enrollmentGroupId":"g"},"registrationId":"reg-7",
		      "createdDateTimeUtc":"2024-01-01T00:00:00Z","assignedHub":"hub.example.net",
		      "deviceId":"reg-7","status":"assigned","substatus":"initialAssignment",
		      "lastUpdatedDateTimeUtc":"2024-01-01T00:00:01Z","etag":"IjAwMDAi",
		      "payload":{"k":[1,2]}}})", AZ_OK,
		  { .op = ASSIGNED, .operation_id = "4.abc", .hub = "hub.example.net", .device = "reg-7",
		    .timestamp = "2024-01-01T00:00:01Z", .payload = R"({"k":[1,2]})" } },
		{ "failed with registration error", ok,
		  R"({"operationId":"4.f","status":"failed","registrationState":{"registrationId":"reg-7",
		      "status":"failed","errorCode":400209,"errorMessage":"Custom allocation failed"}})", AZ_OK,
		  { .op = FAILED, .operation_id = "4.f", .error_code = 400, .extended = 400209,
		    .message = "Custom allocation failed" } },
		{ "disabled", ok, R"({"operationId":"4.d","status":"disabled"})", AZ_OK,
		  { .op = DISABLED, .operation_id = "4.d" } },
		{ "any status below 400", "$dps/registrations/res/399/?$rid=1&retry-after=5",
		  R"({"operationId":"o3","status":"assigning"})", AZ_OK,
		  { .status = 399, .op = ASSIGNING, .retry_after = 5, .operation_id = "o3" } },
		{ "the body decides, not the topic's status", err,
		  R"({"operationId":"o4","status":"assigning"})", AZ_OK,
		  { .status = 401, .op = ASSIGNING, .operation_id = "o4" } },

		/* without both operationId and status: an error body, which needs errorCode */
		{ "unauthorized error body", err,
		  R"({"errorCode":401002,"trackingId":"t-1","message":"The device is unauthorized.",
		      "timestampUtc":"2024-01-01T00:00:00.000Z"})", AZ_OK,
		  { .status = 401, .op = FAILED, .error_code = 401, .extended = 401002,
		    .message = "The device is unauthorized.", .tracking_id = "t-1",
		    .timestamp = "2024-01-01T00:00:00.000Z" } },
		{ "throttled with retry-after", "$dps/registrations/res/429/?$rid=1&retry-after=10",
		  R"({"errorCode":429001,"message":"throttled"})", AZ_OK,
		  { .status = 429, .op = FAILED, .retry_after = 10, .error_code = 429, .extended = 429001,
		    .message = "throttled" } },
		{ "error body under status 200", ok, R"({"errorCode":400207,"message":"m"})", AZ_OK,
		  { .op = FAILED, .error_code = 200, .extended = 400207, .message = "m" } },
		{ "operation ID without status", ok, R"({"operationId":"o5","errorCode":500001})", AZ_OK,
		  { .op = FAILED, .error_code = 200, .extended = 500001 } },
		{ "status without operation ID", err, R"({"status":"assigned","errorCode":401002})", AZ_OK,
		  { .status = 401, .op = FAILED, .error_code = 401, .extended = 401002 } },
		{ "error body without errorCode", err, R"({"trackingId":"t","message":"m"})", NOT_FOUND, { } },
		{ "empty error body", "$dps/registrations/res/500/?$rid=1", "{}", NOT_FOUND, { } },
		{ "operation ID only", ok, R"({"operationId":"o"})", NOT_FOUND, { } },
		{ "status only", ok, R"({"status":"assigned"})", NOT_FOUND, { } },
		{ "errorCode only inside registrationState", ok,
		  R"({"status":"failed","registrationState":{"errorCode":400209}})", NOT_FOUND, { } },

		/* assignedHub and deviceId come together */
		{ "hub without device", ok, assigned_body + R"({"assignedHub":"h"}})", NOT_FOUND, { } },
		{ "device without hub", ok, assigned_body + R"({"deviceId":"d"}})", NOT_FOUND, { } },
		{ "neither", ok, assigned_body + R"({"registrationId":"reg-7"}})", AZ_OK,
		  { .op = ASSIGNED, .operation_id = "o" } },
		{ "both empty", ok, assigned_body + R"({"deviceId":"","assignedHub":""}})", AZ_OK,
		  { .op = ASSIGNED, .operation_id = "o" } },

		/* a known member of the wrong JSON type */
		{ "operationId a number", ok, R"({"operationId":1,"status":"assigned"})", NOT_FOUND, { } },
		{ "operationId null", ok, R"({"operationId":null,"status":"assigned"})", NOT_FOUND, { } },
		{ "status a number", ok, R"({"operationId":"o","status":2})", NOT_FOUND, { } },
		{ "status null", ok, R"({"operationId":"o","status":null})", NOT_FOUND, { } },
		{ "registrationState an array", ok, assigned_body + "[]}", NOT_FOUND, { } },
		{ "registrationState null", ok, assigned_body + "null}", NOT_FOUND, { } },
		{ "assignedHub a boolean", ok, assigned_body + R"({"assignedHub":true,"deviceId":"d"}})", NOT_FOUND, { } },
		{ "deviceId null", ok, assigned_body + R"({"assignedHub":"h","deviceId":null}})", NOT_FOUND, { } },
		{ "registration errorCode a string", ok, assigned_body + R"({"errorCode":"400209"}})", NOT_FOUND, { } },
		{ "errorMessage a number", ok, assigned_body + R"({"errorMessage":5}})", NOT_FOUND, { } },
		{ "lastUpdatedDateTimeUtc an object", ok, assigned_body + R"({"lastUpdatedDateTimeUtc":{}}})", NOT_FOUND, { } },
		{ "errorCode a string", err, R"({"errorCode":"401002"})", NOT_FOUND, { } },
		{ "errorCode null", err, R"({"errorCode":null,"message":"m"})", NOT_FOUND, { } },
		{ "trackingId a number", err, R"({"errorCode":401002,"trackingId":1})", NOT_FOUND, { } },
		{ "message an array", err, R"({"errorCode":401002,"message":["m"]})", NOT_FOUND, { } },
		{ "timestampUtc false", err, R"({"errorCode":401002,"timestampUtc":false})", NOT_FOUND, { } },

		/* the right type, but not a value of it */
		{ "unknown status", ok, R"({"operationId":"o","status":"Assigned"})", BAD_CHAR, { } },
		{ "negative error code", ok, assigned_body + R"({"errorCode":-1}})", BAD_CHAR, { } },
		{ "fractional error code", err, R"({"errorCode":401.5})", BAD_CHAR, { } },
		{ "huge error code", err, R"({"errorCode":99999999999})", BAD_CHAR, { } },

		/* unknown members are skipped with their children */
		{ "unknown members of every kind", "$dps/registrations/res/202/?$rid=1&retry-after=2",
		  R"({"a":[1,-2.5e+3,true,false,null,{"b":[[]]}],"operationId":"x\"y\u00e9\/z",
		      "c":{},"status":"assigning","d":"}"})", AZ_OK,
		  { .status = 202, .op = ASSIGNING, .retry_after = 2, .operation_id = R"(x\"y\u00e9\/z)" } },
		{ "known names inside unknown members", ok,
		  R"({"x":{"operationId":5,"status":null,"errorCode":"e"},"operationId":"o",
		      "registrationState":{"y":{"assignedHub":"h","deviceId":7}},"status":"assigned"})", AZ_OK,
		  { .op = ASSIGNED, .operation_id = "o" } },
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.result != AZ_OK) {
			// Some of these bodies fail late, after valid members have been read, as with
			// {"operationId":"o","status":2}. The output must still keep its old content, so a
			// parser that stores members as it meets them would fail here.
			check_refused_untouched<az_iot_provisioning_client_register_response>(c.name, c.result, [&](auto *out) {
				return parse(c.topic, c.payload, *out); });
			continue;
		}
		az_iot_provisioning_client_register_response r;
		// The 0x5a pattern would show up in an optional field that the parser left unset, since
		// the rows expect 0 or an empty span there.
		memset(&r, 0x5a, sizeof(r));
		ASSERT_EQ(parse(c.topic, c.payload, r), AZ_OK);
		Expected const &e = c.out;
		az_iot_provisioning_client_registration_state const &s = r.registration_state;
		EXPECT_EQ((int)r.status, e.status);
		EXPECT_EQ(r.operation_status, e.op);
		EXPECT_EQ(r.retry_after_seconds, e.retry_after);
		EXPECT_EQ(str(r.operation_id), e.operation_id);
		EXPECT_EQ(str(s.assigned_hub_hostname), e.hub);
		EXPECT_EQ(str(s.device_id), e.device);
		EXPECT_EQ((int)s.error_code, e.error_code);
		EXPECT_EQ(s.extended_error_code, e.extended);
		EXPECT_EQ(str(s.error_message), e.message);
		EXPECT_EQ(str(s.error_tracking_id), e.tracking_id);
		EXPECT_EQ(str(s.error_timestamp), e.timestamp);
		EXPECT_EQ(str(s.payload), e.payload);

		/* the agent keeps the payload alive because the spans point into it */
		for (az_span text : { r.operation_id, s.assigned_hub_hostname, s.device_id,
		                      s.error_message, s.error_tracking_id, s.error_timestamp, s.payload })
			EXPECT_TRUE(in_payload(text));
	}
	// A bad body is a fault of the message, so its refusal must not be counted as a caller error.
	EXPECT_EQ(failures, 0);
}

TEST_F(Dps, parse_rejects_malformed_topics)
{
	std::string const body = R"({"operationId":"o","status":"assigning"})";
	// A slash delimits the status. "202?$rid=1" has none and does not match at all, while
	// "202?$rid=1/" has one at the end, so the text before it is taken as the status and fails on
	// its characters. A status of four digits, 2020, is refused with the same error, and so is a
	// retry-after of 4294967296, one more than 32 bits hold.
	struct { char const *topic; az_result result; } const cases[] = {
		{ "$dps/registrations/res/", AZ_ERROR_IOT_TOPIC_NO_MATCH },
		{ "$dps/registrations/res/202", AZ_ERROR_IOT_TOPIC_NO_MATCH },
		{ "$dps/registrations/res/202?$rid=1", AZ_ERROR_IOT_TOPIC_NO_MATCH },
		{ "$dps/registrations/res/202?$rid=1/", AZ_ERROR_UNEXPECTED_CHAR },
		{ "$dps/registrations/res/202/x", AZ_ERROR_IOT_TOPIC_NO_MATCH },
		{ "$dps/registrations/res/abc/?$rid=1", AZ_ERROR_UNEXPECTED_CHAR },
		{ "$dps/registrations/res/2020/?$rid=1", AZ_ERROR_UNEXPECTED_CHAR },
		{ "$dps/registrations/res/202/?$rid=1&retry-after=", AZ_ERROR_UNEXPECTED_CHAR },
		{ "$dps/registrations/res/202/?$rid=1&retry-after=x", AZ_ERROR_UNEXPECTED_CHAR },
		{ "$dps/registrations/res/202/?$rid=1&retry-after=-1", AZ_ERROR_UNEXPECTED_CHAR },
		{ "$dps/registrations/res/202/?$rid=1&retry-after=4294967296", AZ_ERROR_UNEXPECTED_CHAR },
		{ "$dps/registrations/PUT/iotdps-register/?$rid=1", AZ_ERROR_IOT_TOPIC_NO_MATCH },
		{ "$iothub/twin/res/200/?$rid=1", AZ_ERROR_IOT_TOPIC_NO_MATCH },
		{ "$dps", AZ_ERROR_IOT_TOPIC_NO_MATCH },
	};
	for (auto const &c : cases)
		check_refused_untouched<az_iot_provisioning_client_register_response>(c.topic, c.result, [&](auto *out) {
			return parse(c.topic, body, *out); });
	EXPECT_EQ(failures, 0);
}

// Text that stops early gives UNEXPECTED_END, and text with a wrong byte gives UNEXPECTED_CHAR.
// Faults are found even in members the parser has no use for, such as "a", and also behind the
// closing brace, so the whole payload has to be read as one document.
TEST_F(Dps, parse_rejects_malformed_json)
{
	std::string const ok = "$dps/registrations/res/200/?$rid=1";
	std::string const err = "$dps/registrations/res/401/?$rid=1";
	// The outer object adds a level: 62 arrays make a depth of 63 and are accepted, 64 arrays make
	// 65 and are refused. The accepted row also carries operationId and status after the arrays,
	// so it succeeds as an operation.
	std::string const deep_ok  = std::string(62, '[') + std::string(62, ']');
	std::string const deep_bad = std::string(64, '[') + std::string(64, ']');
	struct { char const *name; std::string topic, payload; az_result result; } const cases[] = {
		{ "not JSON", ok, "hello", AZ_ERROR_UNEXPECTED_CHAR },
		{ "array", ok, "[1]", AZ_ERROR_UNEXPECTED_CHAR },
		{ "string", ok, R"("x")", AZ_ERROR_UNEXPECTED_CHAR },
		{ "white space only", ok, "  ", AZ_ERROR_UNEXPECTED_END },
		{ "unterminated string", ok, R"({"operationId":"o)", AZ_ERROR_UNEXPECTED_END },
		{ "missing close", ok, R"({"operationId":"o","status":"assigned")", AZ_ERROR_UNEXPECTED_END },
		{ "trailing garbage", ok, R"({"operationId":"o","status":"assigned"}x)", AZ_ERROR_UNEXPECTED_CHAR },
		{ "two documents", ok, R"({"operationId":"o","status":"assigned"}{})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "error body not an object", err, "[]", AZ_ERROR_UNEXPECTED_CHAR },
		{ "error body not JSON", err, "Unauthorized", AZ_ERROR_UNEXPECTED_CHAR },
		{ "missing value", ok, R"({"a":})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "missing colon", ok, R"({"a" 1})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "leading comma", ok, R"({,"a":1})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "trailing comma", ok, R"({"a":1,})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "unquoted key", ok, R"({a:1})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "bad escape", ok, R"({"operationId":"a\x","status":"assigned"})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "short unicode escape", ok, R"({"operationId":"a\u12G4","status":"assigned"})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "raw control character", ok, "{\"operationId\":\"a\nb\",\"status\":\"assigned\"}", AZ_ERROR_UNEXPECTED_CHAR },
		{ "bad literal", ok, R"({"a":nul,"operationId":"o","status":"assigned"})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "leading zero number", ok, R"({"a":01})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "bare minus", ok, R"({"a":-})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "dot without digits", ok, R"({"a":1.})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "exponent without digits", ok, R"({"a":1e})", AZ_ERROR_UNEXPECTED_CHAR },
		{ "nesting too deep", ok, "{\"a\":" + deep_bad + "}", AZ_ERROR_JSON_NESTING_OVERFLOW },
		{ "nesting at the limit", ok, "{\"a\":" + deep_ok + ",\"operationId\":\"o\",\"status\":\"assigned\"}", AZ_OK },
	};
	for (auto const &c : cases) {
		az_iot_provisioning_client_register_response r;
		EXPECT_EQ(parse(c.topic, c.payload, r), c.result) << c.name;
	}
	EXPECT_EQ(failures, 0);

	az_iot_provisioning_client_register_response r;
	// Four caller errors follow: empty payload, empty topic, null output and null client. The
	// topic "x" would not match, so AZ_ERROR_ARG shows that the pointers are checked before the
	// topic is read. White space alone, in contrast, is a message fault, as the table shows.
	EXPECT_EQ(az_iot_provisioning_client_parse_received_topic_and_payload(
		&client, AZ_SPAN_FROM_STR("$dps/registrations/res/200/"), AZ_SPAN_EMPTY, &r), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_provisioning_client_parse_received_topic_and_payload(
		&client, AZ_SPAN_EMPTY, AZ_SPAN_FROM_STR("{}"), &r), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_provisioning_client_parse_received_topic_and_payload(
		&client, AZ_SPAN_FROM_STR("x"), AZ_SPAN_FROM_STR("{}"), nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_provisioning_client_parse_received_topic_and_payload(
		nullptr, AZ_SPAN_FROM_STR("x"), AZ_SPAN_FROM_STR("{}"), &r), AZ_ERROR_ARG);
	EXPECT_EQ(failures, 4);
}

/* Every strict prefix of a valid body is incomplete JSON: it must be
 * refused as such, without reading past the (exact-size) copy. */
TEST_F(Dps, truncated_payloads_are_refused)
{
	// Contains an escaped quote, a number with fraction and exponent, the three literals, an array
	// and a nested object, so the cuts fall inside many kinds of token. The last byte is the brace
	// that closes the document, which is why no shorter prefix is complete.
	std::string const body =
		R"({"operationId":"4.a\"b","status":"assigned","n":[-1.5e3,true,false,null],)"
		R"("registrationState":{"assignedHub":"h","deviceId":"d","errorCode":400209}})";
	az_iot_provisioning_client_register_response r;
	// The whole body must parse first; otherwise the refusals below could come from a fault other
	// than the cut.
	ASSERT_EQ(parse("$dps/registrations/res/200/?$rid=1", body, r), AZ_OK);
	// Starts at 1, since an empty payload is a caller error that would raise the count, and stops
	// before the full size. Cuts within a token matter too: after "tr" the literal is unfinished,
	// not wrong, so the result is UNEXPECTED_END.
	for (size_t n = 1; n < body.size(); n++)
		EXPECT_EQ(parse("$dps/registrations/res/200/?$rid=1", body.substr(0, n), r),
		          AZ_ERROR_UNEXPECTED_END) << body.substr(0, n);
	EXPECT_EQ(failures, 0);
}

// Failed and disabled count as complete along with assigned: the result says that the operation
// has ended, not that it succeeded.
TEST(Dps_operation, complete)
{
	struct { az_iot_provisioning_client_operation_status status; bool complete; } const cases[] = {
		{ AZ_IOT_PROVISIONING_STATUS_UNASSIGNED, false },
		{ AZ_IOT_PROVISIONING_STATUS_ASSIGNING, false },
		{ AZ_IOT_PROVISIONING_STATUS_ASSIGNED, true },
		{ AZ_IOT_PROVISIONING_STATUS_FAILED, true },
		{ AZ_IOT_PROVISIONING_STATUS_DISABLED, true },
	};
	for (auto const &c : cases)
		EXPECT_EQ(az_iot_provisioning_client_operation_complete(c.status), c.complete) << c.status;
}
