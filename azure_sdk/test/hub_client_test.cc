/*
 * Checks the IoT Hub client functions against fixed texts: the strings that the builders must
 * produce, and the fields that the parsers must take from received topics. A fixture provides a
 * client over its own host and device strings. Its inherited failure counter tells a refused
 * argument, which counts as a precondition failure, from a topic or buffer that is merely
 * unsuitable, which does not. The larger case sets are tables run in a loop or through helpers.
 * The parser tests also demand that returned spans lie inside the input, because results refer to
 * the topic instead of copying it.
 */
#include "test_support.h"

#include <azure/az_iot.h>

#include <memory>

using namespace Azure_sdk_test;

namespace {

// Already percent-encoded, with %2F for the slash. The user name rows expect it unchanged, so a
// second encoding to %252F would fail them.
std::string const default_user_agent = "iot-gateway-azsdk%2F1.6.0-beta.1";

// host and device are members, not temporaries, because the client keeps spans into them. They
// must stay alive and unmodified while a test uses client.
struct Hub : Precondition_recorder
{
	std::string const host { "hub.example.net" };
	std::string const device { "dev-1" };
	az_iot_hub_client client { };

	void SetUp() override
	{
		// An override replaces the base version, so the recorder's own set-up has to be called by
		// hand. It goes first so that init already runs under it.
		Precondition_recorder::SetUp();
		// A fatal failure here makes GoogleTest skip the test body, so no test works on a client
		// whose init failed.
		ASSERT_EQ(az_iot_hub_client_init(&client, span(host), span(device), nullptr), AZ_OK);
	}
};

} /* namespace */

TEST_F(Hub, options_default_and_init)
{
	az_iot_hub_client_options const o = az_iot_hub_client_options_default();
	EXPECT_EQ(az_span_size(o.module_id), 0);
	EXPECT_EQ(str(o.user_agent), default_user_agent);
	EXPECT_EQ(az_span_size(o.model_id), 0);
	EXPECT_EQ(o.component_names, nullptr);
	EXPECT_EQ(o.component_names_length, 0);

	/* The client refers to the caller's text; it does not copy it. */
	EXPECT_EQ(az_span_ptr(client._internal.iot_hub_hostname), (uint8_t const *)host.data());
	// Comparing addresses rather than text is what tells a reference from a copy with equal
	// content.
	EXPECT_EQ(az_span_ptr(client._internal.device_id), (uint8_t const *)device.data());
	EXPECT_EQ(str(client._internal.options.user_agent), default_user_agent);

	az_iot_hub_client other;
	az_iot_hub_client_options custom = o;
	custom.module_id = AZ_SPAN_FROM_STR("mod");
	ASSERT_EQ(az_iot_hub_client_init(&other, span(host), span(device), &custom), AZ_OK);
	EXPECT_EQ(str(other._internal.options.module_id), "mod");
	EXPECT_EQ(failures, 0);
}

// A null client, an empty host and an empty device are tried one at a time with the other
// arguments valid, so a refusal has a single cause.
TEST_F(Hub, init_rejects_invalid_arguments)
{
	az_iot_hub_client other;
	EXPECT_EQ(az_iot_hub_client_init(nullptr, span(host), span(device), nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_hub_client_init(&other, AZ_SPAN_EMPTY, span(device), nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_hub_client_init(&other, span(host), AZ_SPAN_EMPTY, nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(failures, 3);
}

// Builds three clients and one property list, then hands a table of builder calls to
// check_builder. A row pairs a call with its complete expected text, which also fixes the length,
// for example 5 for "dev-1".
TEST_F(Hub, builders_exact_fit_and_one_byte_short)
{
	// The two options reach different outputs: "edge" appears in the client id, the user name and
	// the telemetry topic, while the model id appears at the end of the user name alone.
	az_iot_hub_client module_client;
	az_iot_hub_client_options options = az_iot_hub_client_options_default();
	options.module_id = AZ_SPAN_FROM_STR("edge");
	options.model_id = AZ_SPAN_FROM_STR("dtmi:com:example:gw;1");
	ASSERT_EQ(az_iot_hub_client_init(&module_client, span(host), span(device), &options), AZ_OK);

	az_iot_hub_client bare_client;
	az_iot_hub_client_options bare = az_iot_hub_client_options_default();
	// With an empty agent the whole &DeviceClientType= part disappears, so the user name ends
	// after the api-version value.
	bare.user_agent = AZ_SPAN_EMPTY;
	ASSERT_EQ(az_iot_hub_client_init(&bare_client, span(host), span(device), &bare), AZ_OK);

	// Backs props, which writes into it: "a=1" takes 3 bytes and "&bb=22" takes 6 more. It must
	// stay in scope for the table, since the calls run later in the loop.
	char props_buffer[64];
	az_iot_message_properties props;
	ASSERT_EQ(az_iot_message_properties_init(&props, AZ_SPAN_FROM_BUFFER(props_buffer), 0), AZ_OK);
	ASSERT_EQ(az_iot_message_properties_append(&props, AZ_SPAN_FROM_STR("a"), AZ_SPAN_FROM_STR("1")), AZ_OK);
	ASSERT_EQ(az_iot_message_properties_append(&props, AZ_SPAN_FROM_STR("bb"), AZ_SPAN_FROM_STR("22")), AZ_OK);

	auto *c = &client;
	auto *m = &module_client;
	// The lambdas capture locals by reference and run inside check_builder while those locals
	// still exist. They take buffer, size and length as parameters, so that the helper can choose
	// the size and repeat a call with another.
	Builder_case const cases[] = {
		{ "client id", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_get_client_id(c, b, n, l); },
		  "dev-1" },
		{ "client id with module", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_get_client_id(m, b, n, l); },
		  "dev-1/edge" },
		{ "user name", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_get_user_name(c, b, n, l); },
		  "hub.example.net/dev-1/?api-version=2020-09-30&DeviceClientType=" + default_user_agent },
		{ "user name without user agent", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_get_user_name(&bare_client, b, n, l); },
		  "hub.example.net/dev-1/?api-version=2020-09-30" },
		{ "user name with module and model", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_get_user_name(m, b, n, l); },
		  "hub.example.net/dev-1/edge/?api-version=2020-09-30&DeviceClientType="
		  + default_user_agent + "&model-id=dtmi:com:example:gw;1" },
		{ "telemetry topic", [&](char *b, size_t n, size_t *l) {
			// Null properties are a valid choice here, unlike a null client or buffer: the topic
			// then ends with the slash after events.
			return az_iot_hub_client_telemetry_get_publish_topic(c, nullptr, b, n, l); },
		  "devices/dev-1/messages/events/" },
		{ "telemetry topic with module", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_telemetry_get_publish_topic(m, nullptr, b, n, l); },
		  "devices/dev-1/modules/edge/messages/events/" },
		{ "telemetry topic with properties", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_telemetry_get_publish_topic(c, &props, b, n, l); },
		  "devices/dev-1/messages/events/a=1&bb=22" },
		{ "method response 200", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_methods_response_get_publish_topic(c, AZ_SPAN_FROM_STR("1"), 200, b, n, l); },
		  "$iothub/methods/res/200/?$rid=1" },
		{ "method response 404", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_methods_response_get_publish_topic(c, AZ_SPAN_FROM_STR("a1b2"), 404, b, n, l); },
		  "$iothub/methods/res/404/?$rid=a1b2" },
		{ "method response 0", [&](char *b, size_t n, size_t *l) {
			// The status is printed without padding: 0 gives a topic of 29 characters with this
			// request id, and 65535 in the next row gives one of 33.
			return az_iot_hub_client_methods_response_get_publish_topic(c, AZ_SPAN_FROM_STR("7"), 0, b, n, l); },
		  "$iothub/methods/res/0/?$rid=7" },
		{ "method response 65535", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_methods_response_get_publish_topic(c, AZ_SPAN_FROM_STR("7"), 65535, b, n, l); },
		  "$iothub/methods/res/65535/?$rid=7" },
		{ "twin document", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_twin_document_get_publish_topic(c, AZ_SPAN_FROM_STR("twin_document_1"), b, n, l); },
		  "$iothub/twin/GET/?$rid=twin_document_1" },
		{ "twin patch", [&](char *b, size_t n, size_t *l) {
			return az_iot_hub_client_twin_patch_get_publish_topic(c, AZ_SPAN_FROM_STR("twin_patch_18446744073709551615"), b, n, l); },
		  "$iothub/twin/PATCH/properties/reported/?$rid=twin_patch_18446744073709551615" },
	};
	for (auto const &bc : cases)
		check_builder(bc);
	EXPECT_EQ(failures, 0);
}

// Each row spoils one argument and leaves the others usable, so a refusal can be traced to that
// argument.
TEST_F(Hub, builders_reject_invalid_arguments)
{
	char buffer[300];
	az_iot_hub_client const *none = nullptr;
	// Value-initialised, so its spans are empty. A client that skipped az_iot_hub_client_init has
	// to be refused like a missing one.
	az_iot_hub_client uninitialised { };
	az_span const rid = AZ_SPAN_FROM_STR("1");
	check_rejected({
		{ "client id, no client", [&] { return az_iot_hub_client_get_client_id(none, buffer, sizeof(buffer), nullptr); } },
		{ "client id, uninitialised client", [&] { return az_iot_hub_client_get_client_id(&uninitialised, buffer, sizeof(buffer), nullptr); } },
		{ "client id, no buffer", [&] { return az_iot_hub_client_get_client_id(&client, nullptr, 10, nullptr); } },
		{ "user name, size 0", [&] { return az_iot_hub_client_get_user_name(&client, buffer, 0, nullptr); } },
		{ "user name, no client", [&] { return az_iot_hub_client_get_user_name(none, buffer, sizeof(buffer), nullptr); } },
		{ "telemetry, no buffer", [&] { return az_iot_hub_client_telemetry_get_publish_topic(&client, nullptr, nullptr, 10, nullptr); } },
		{ "method response, empty request id", [&] { return az_iot_hub_client_methods_response_get_publish_topic(&client, AZ_SPAN_EMPTY, 200, buffer, sizeof(buffer), nullptr); } },
		{ "method response, no client", [&] { return az_iot_hub_client_methods_response_get_publish_topic(none, rid, 200, buffer, sizeof(buffer), nullptr); } },
		{ "twin document, empty request id", [&] { return az_iot_hub_client_twin_document_get_publish_topic(&client, AZ_SPAN_EMPTY, buffer, sizeof(buffer), nullptr); } },
		{ "twin patch, size 0", [&] { return az_iot_hub_client_twin_patch_get_publish_topic(&client, rid, buffer, 0, nullptr); } },
	});
}

TEST_F(Hub, message_properties)
{
	/* Exactly large enough for "k=v&kk=vv", then one more byte is refused. */
	char buffer[9];
	// "k=v" takes 3 bytes and "&kk=vv" takes 6, together 9. The separator belongs to the second
	// append, since the first one starts an empty list.
	az_iot_message_properties props;
	ASSERT_EQ(az_iot_message_properties_init(&props, AZ_SPAN_FROM_BUFFER(buffer), 0), AZ_OK);
	EXPECT_EQ(az_iot_message_properties_append(&props, AZ_SPAN_FROM_STR("k"), AZ_SPAN_FROM_STR("v")), AZ_OK);
	EXPECT_EQ(az_iot_message_properties_append(&props, AZ_SPAN_FROM_STR("kk"), AZ_SPAN_FROM_STR("vv")), AZ_OK);
	EXPECT_EQ(std::string(buffer, 9), "k=v&kk=vv");
	EXPECT_EQ(az_iot_message_properties_append(&props, AZ_SPAN_FROM_STR("x"), AZ_SPAN_FROM_STR("y")),
	          AZ_ERROR_NOT_ENOUGH_SPACE);
	// The refused append needed 4 bytes for "&x=y". It must leave the count at 9, so the list
	// stays usable as it was.
	EXPECT_EQ(props._internal.properties_written, 9);

	/* Existing text is kept and extended. */
	char pre[16] = "a=b";
	// The 3 tells init how many bytes of pre are already properties. The append continues there
	// with "&c=d", 4 bytes, for a total of 7.
	ASSERT_EQ(az_iot_message_properties_init(&props, AZ_SPAN_FROM_BUFFER(pre), 3), AZ_OK);
	EXPECT_EQ(az_iot_message_properties_append(&props, AZ_SPAN_FROM_STR("c"), AZ_SPAN_FROM_STR("d")), AZ_OK);
	EXPECT_EQ(std::string(pre, 7), "a=b&c=d");
	// Running out of space is an ordinary result for the caller to handle, so it has not been
	// counted as a precondition failure.
	EXPECT_EQ(failures, 0);

	// 17 written bytes cannot fit in a 16-byte buffer, so this is a caller error, as are the null
	// list and the empty name below. These do raise the count, to 3.
	EXPECT_EQ(az_iot_message_properties_init(&props, AZ_SPAN_FROM_BUFFER(pre), 17), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_message_properties_init(nullptr, AZ_SPAN_FROM_BUFFER(pre), 0), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_message_properties_append(&props, AZ_SPAN_EMPTY, AZ_SPAN_FROM_STR("d")), AZ_ERROR_ARG);
	EXPECT_EQ(failures, 3);
}

/* The SDK's rules for method topics: name up to the first "/?$rid=", request
 * ID all that follows, both possibly empty. */
TEST_F(Hub, methods_parse_received_topic)
{
	az_result const NO_MATCH = AZ_ERROR_IOT_TOPIC_NO_MATCH;
	struct { char const *topic; az_result result; char const *name, *rid; } const cases[] = {
		{ "$iothub/methods/POST/reboot/?$rid=1",              AZ_OK, "reboot", "1" },
		{ "$iothub/methods/POST/upload_log_files/?$rid=ab12", AZ_OK, "upload_log_files", "ab12" },

		/* empty name, empty request ID */
		{ "$iothub/methods/POST//?$rid=1",       AZ_OK, "", "1" },
		{ "$iothub/methods/POST/reboot/?$rid=",  AZ_OK, "reboot", "" },
		{ "$iothub/methods/POST//?$rid=",        AZ_OK, "", "" },

		/* every byte up to the first "/?$rid=", every byte after it */
		{ "$iothub/methods/POST/a/b/?$rid=2",               AZ_OK, "a/b", "2" },
		{ "$iothub/methods/POST/x/?$rid=9&foo=bar",         AZ_OK, "x", "9&foo=bar" },
		{ "$iothub/methods/POST/test_echo/?$rid=3&$rid=4",  AZ_OK, "test_echo", "3&$rid=4" },
		{ "$iothub/methods/POST/m/?$rid=3/?$rid=4",         AZ_OK, "m", "3/?$rid=4" },
		{ "$iothub/methods/POST/na me?/?$rid=\x01",         AZ_OK, "na me?", "\x01" },

		/* without "/?$rid=" */
		{ "$iothub/methods/POST/",                      NO_MATCH, "", "" },
		{ "$iothub/methods/POST/reboot",                NO_MATCH, "", "" },
		{ "$iothub/methods/POST/reboot/",               NO_MATCH, "", "" },
		{ "$iothub/methods/POST/reboot/?",              NO_MATCH, "", "" },
		{ "$iothub/methods/POST/reboot/?$rid",          NO_MATCH, "", "" },
		{ "$iothub/methods/POST/reboot/?rid=1",         NO_MATCH, "", "" },
		{ "$iothub/methods/POST/reboot/x?$rid=1",       NO_MATCH, "", "" },
		{ "$iothub/methods/POST/reboot?$rid=1",         NO_MATCH, "", "" },
		{ "$iothub/methods/POST/x/?foo=bar&$rid=9",     NO_MATCH, "", "" },

		/* other topics */
		{ "$iothub/methods/post/reboot/?$rid=1", NO_MATCH, "", "" },
		{ "$iothub/methods/res/200/?$rid=1",     NO_MATCH, "", "" },
		{ "$iothub/twin/res/200/?$rid=1",        NO_MATCH, "", "" },
		{ "$iothub/methods/POS",                 NO_MATCH, "", "" },
	};
	for (auto const &c : cases) {
		// Owns the characters that the spans will point into, so it has to live until the checks
		// at the end of the loop body.
		std::string const topic = c.topic;
		if (c.result != AZ_OK) {
			// A refused topic must leave the caller's output as it was. The helper supplies the
			// output object and the lambda parses into it. The type is given explicitly because
			// the generic lambda cannot reveal it.
			check_refused_untouched<az_iot_hub_client_method_request>(c.topic, c.result, [&](auto *out) {
				return az_iot_hub_client_methods_parse_received_topic(&client, span(topic), out); });
			continue;
		}
		az_iot_hub_client_method_request request;
		// The fill value makes a field that the parser did not set visible; leftover zeros could
		// pass for an empty span.
		memset(&request, 0x5a, sizeof(request));
		ASSERT_EQ(az_iot_hub_client_methods_parse_received_topic(&client, span(topic), &request), AZ_OK) << c.topic;
		EXPECT_EQ(str(request.name), c.name) << c.topic;
		EXPECT_EQ(str(request.request_id), c.rid) << c.topic;
		EXPECT_TRUE(inside(request.name, topic.data(), topic.size()));
		EXPECT_TRUE(inside(request.request_id, topic.data(), topic.size()));
	}
	EXPECT_EQ(failures, 0);

	az_iot_hub_client_method_request request;
	// An empty topic counts as a caller error, unlike the non-matching ones above. The text "x"
	// would not match either, so AZ_ERROR_ARG shows that the null pointers are checked before the
	// topic is parsed.
	EXPECT_EQ(az_iot_hub_client_methods_parse_received_topic(&client, AZ_SPAN_EMPTY, &request), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_hub_client_methods_parse_received_topic(&client, AZ_SPAN_FROM_STR("x"), nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_hub_client_methods_parse_received_topic(nullptr, AZ_SPAN_FROM_STR("x"), &request), AZ_ERROR_ARG);
	EXPECT_EQ(failures, 3);
}

/* The SDK's rules for twin topics, each group of rows one rule. */
TEST_F(Hub, twin_parse_received_topic)
{
	// In a res topic the type follows from the status: in the rows, 204 gives REPORTED, the other
	// accepted values up to 399 give GET, and 400 or more gives ERROR. DESIRED comes from the
	// PATCH topic instead.
	az_iot_hub_client_twin_response_type const
		GET      = AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_GET,
		DESIRED  = AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_DESIRED_PROPERTIES,
		REPORTED = AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REPORTED_PROPERTIES,
		ERROR    = AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REQUEST_ERROR;
	// The refusals differ by how far parsing got: NO_MATCH for a wrong prefix or other text where
	// the question mark belongs, BAD_CHAR for the status, END when nothing follows the status,
	// NOT_FOUND for a missing required property.
	az_result const NO_MATCH = AZ_ERROR_IOT_TOPIC_NO_MATCH, BAD_CHAR = AZ_ERROR_UNEXPECTED_CHAR,
	                END = AZ_ERROR_UNEXPECTED_END, NOT_FOUND = AZ_ERROR_ITEM_NOT_FOUND;
	az_iot_hub_client_twin_response_type const none { };

	struct
	{
		// The status reaches up to the next slash or the end, so in "204?$rid=1" the question mark
		// counts as a bad digit.
		char const *topic;
		az_result result;
		az_iot_hub_client_twin_response_type type;
		// Needs the full unsigned 32 bits, because 4294967295 is accepted; one more, 4294967296,
		// overflows and is refused as BAD_CHAR.
		uint32_t status;
		// The order of the two properties in the topic does not matter: "$version=12&$rid=p" gives
		// rid "p" and version "12".
		char const *rid, *version;
	} const cases[] = {
		/* the status is parsed first, as az_span_atou32 does */
		{ "$iothub/twin/res/200/?$rid=twin_document_1", AZ_OK, GET, 200, "twin_document_1", "" },
		{ "$iothub/twin/res/+200/?$rid=1",              AZ_OK, GET, 200, "1", "" },
		{ "$iothub/twin/res/000204/?$rid=1",            AZ_OK, REPORTED, 204, "1", "" },
		{ "$iothub/twin/res/4294967295/?$rid=1",        AZ_OK, ERROR, 4294967295u, "1", "" },
		{ "$iothub/twin/res/",                          BAD_CHAR, none, 0, "", "" },
		{ "$iothub/twin/res//?$rid=1",                  BAD_CHAR, none, 0, "", "" },
		{ "$iothub/twin/res/abc/?$rid=1",               BAD_CHAR, none, 0, "", "" },
		{ "$iothub/twin/res/-1/?$rid=1",                BAD_CHAR, none, 0, "", "" },
		{ "$iothub/twin/res/+/?$rid=1",                 BAD_CHAR, none, 0, "", "" },
		{ "$iothub/twin/res/2 0/?$rid=1",               BAD_CHAR, none, 0, "", "" },
		{ "$iothub/twin/res/4294967296/?$rid=1",        BAD_CHAR, none, 0, "", "" },
		{ "$iothub/twin/res/abc",                       BAD_CHAR, none, 0, "", "" },
		{ "$iothub/twin/res/204?$rid=1",                BAD_CHAR, none, 0, "", "" },

		/* no "/" after the status */
		{ "$iothub/twin/res/200",   END, none, 0, "", "" },
		{ "$iothub/twin/res/+404",  END, none, 0, "", "" },

		/* $rid is required, an empty one is a request ID */
		{ "$iothub/twin/res/200/",                   NOT_FOUND, none, 0, "", "" },
		{ "$iothub/twin/res/200/?",                  NOT_FOUND, none, 0, "", "" },
		{ "$iothub/twin/res/204/?$version=3",        NOT_FOUND, none, 0, "", "" },
		{ "$iothub/twin/res/404/?$version=3",        NOT_FOUND, none, 0, "", "" },
		{ "$iothub/twin/res/200/?rid=1&$rid2=1",     NOT_FOUND, none, 0, "", "" },
		{ "$iothub/twin/res/200/?$rid=",             AZ_OK, GET, 200, "", "" },
		{ "$iothub/twin/res/204/?$version=5&$rid=",  AZ_OK, REPORTED, 204, "", "5" },
		{ "$iothub/twin/res/200/x",                  NO_MATCH, none, 0, "", "" },

		/* version only for 204, an empty one when it is missing there */
		{ "$iothub/twin/res/204/?$rid=twin_patch_1&$version=7", AZ_OK, REPORTED, 204, "twin_patch_1", "7" },
		{ "$iothub/twin/res/204/?$version=12&$rid=p",           AZ_OK, REPORTED, 204, "p", "12" },
		{ "$iothub/twin/res/204/?$rid=p",                       AZ_OK, REPORTED, 204, "p", "" },
		{ "$iothub/twin/res/200/?$rid=d&$version=5",            AZ_OK, GET, 200, "d", "" },
		{ "$iothub/twin/res/202/?$rid=d&$version=5",            AZ_OK, GET, 202, "d", "" },
		{ "$iothub/twin/res/399/?$rid=1",                       AZ_OK, GET, 399, "1", "" },
		{ "$iothub/twin/res/400/?$rid=e&$version=5",            AZ_OK, ERROR, 400, "e", "" },
		{ "$iothub/twin/res/404/?$rid=1",                       AZ_OK, ERROR, 404, "1", "" },
		{ "$iothub/twin/res/429/?$version=5&$rid=1",            AZ_OK, ERROR, 429, "1", "" },
		{ "$iothub/twin/res/999/?$rid=1",                       AZ_OK, ERROR, 999, "1", "" },

		/* desired patches need $version; no request ID, status 200 */
		{ "$iothub/twin/PATCH/properties/desired/?$version=3",         AZ_OK, DESIRED, 200, "", "3" },
		{ "$iothub/twin/PATCH/properties/desired/?$rid=1&$version=3",  AZ_OK, DESIRED, 200, "", "3" },
		{ "$iothub/twin/PATCH/properties/desired/?$version=",          AZ_OK, DESIRED, 200, "", "" },
		{ "$iothub/twin/PATCH/properties/desired/",                    NOT_FOUND, none, 0, "", "" },
		{ "$iothub/twin/PATCH/properties/desired/?",                   NOT_FOUND, none, 0, "", "" },
		{ "$iothub/twin/PATCH/properties/desired/?$rid=1",             NOT_FOUND, none, 0, "", "" },
		{ "$iothub/twin/PATCH/properties/desired",                     NO_MATCH, none, 0, "", "" },
		{ "$iothub/twin/PATCH/properties/desired/x",                   NO_MATCH, none, 0, "", "" },

		/* anything else */
		{ "$iothub/twin/PATCH/properties/reported/?$rid=1", NO_MATCH, none, 0, "", "" },
		{ "$iothub/twin/GET/?$rid=1",                       NO_MATCH, none, 0, "", "" },
		{ "$iothub/twin/res",                               NO_MATCH, none, 0, "", "" },
		{ "$iothub/methods/POST/reboot/?$rid=1",            NO_MATCH, none, 0, "", "" },
		{ "devices/dev-1/messages/devicebound/",            NO_MATCH, none, 0, "", "" },
		{ "$",                                              NO_MATCH, none, 0, "", "" },
	};
	for (auto const &c : cases) {
		std::string const topic = c.topic;
		if (c.result != AZ_OK) {
			// This covers late refusals as well: "204/?$version=3" has a valid status but no $rid,
			// and the output must still be untouched.
			check_refused_untouched<az_iot_hub_client_twin_response>(c.topic, c.result, [&](auto *out) {
				return az_iot_hub_client_twin_parse_received_topic(&client, span(topic), out); });
			continue;
		}
		az_iot_hub_client_twin_response response;
		memset(&response, 0x5a, sizeof(response));
		ASSERT_EQ(az_iot_hub_client_twin_parse_received_topic(&client, span(topic), &response), AZ_OK) << c.topic;
		EXPECT_EQ(response.response_type, c.type) << c.topic;
		EXPECT_EQ(status_number(response.status), c.status) << c.topic;
		EXPECT_EQ(str(response.request_id), c.rid) << c.topic;
		EXPECT_EQ(str(response.version), c.version) << c.topic;
		EXPECT_TRUE(inside(response.request_id, topic.data(), topic.size()));
		EXPECT_TRUE(inside(response.version, topic.data(), topic.size()));
	}
	EXPECT_EQ(failures, 0);

	az_iot_hub_client_twin_response response;
	EXPECT_EQ(az_iot_hub_client_twin_parse_received_topic(&client, AZ_SPAN_EMPTY, &response), AZ_ERROR_ARG);
	EXPECT_EQ(az_iot_hub_client_twin_parse_received_topic(&client, AZ_SPAN_FROM_STR("x"), nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(failures, 2);
}

/* Every truncation of a valid topic, in an exact-size heap copy: the parser
 * must never read past it, and what it accepts must lie inside it. */
TEST_F(Hub, truncated_topics_stay_in_bounds)
{
	char const *const topics[] = {
		"$iothub/twin/res/204/?$rid=twin_patch_1&$version=7",
		"$iothub/twin/PATCH/properties/desired/?$version=3",
		"$iothub/methods/POST/test_echo/?$rid=42",
	};
	for (char const *t : topics) {
		// Starts at 1 because an empty topic would count as a precondition failure and spoil the
		// final count of 0. The full length is included, so the complete topic runs too.
		for (size_t n = 1; n <= strlen(t); n++) {
			// Exactly n bytes and no terminator, so a read at index n leaves the allocation and a
			// memory checker can report it.
			std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
			memcpy(copy.get(), t, n);
			az_span const topic = az_span_create(copy.get(), (int32_t)n);

			// Both parsers get each cut, including cuts of the other's topics. A refusal is fine
			// here, so the fields are looked at only after success.
			az_iot_hub_client_twin_response twin;
			if (az_result_succeeded(az_iot_hub_client_twin_parse_received_topic(&client, topic, &twin))) {
				EXPECT_TRUE(inside(twin.request_id, copy.get(), n));
				EXPECT_TRUE(inside(twin.version, copy.get(), n));
			}
			az_iot_hub_client_method_request method;
			if (az_result_succeeded(az_iot_hub_client_methods_parse_received_topic(&client, topic, &method))) {
				// The name is complete in an accepted cut, because acceptance needs the full
				// "/?$rid=" behind it. The first such cut is 37 bytes long with an empty request
				// id; 38 and 39 bytes give "4" and "42".
				EXPECT_EQ(str(method.name), "test_echo") << std::string(t, n);
				EXPECT_TRUE(inside(method.name, copy.get(), n));
				EXPECT_TRUE(inside(method.request_id, copy.get(), n));
			}
		}
	}
	EXPECT_EQ(failures, 0);
}
