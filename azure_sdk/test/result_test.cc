/* Numeric values of the interface: code built against the real SDK relies
 * on them, so they must match it bit for bit. */

#include <azure/az_core.h>
#include <azure/az_iot.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The expected value is unsigned so that error codes, which have the top bit set, can be written
// as plain hex literals.
struct Result_case { char const *name; az_result value; uint32_t expected; };

// Success is 0x00010000 and not zero, so code that compares a result with 0 to detect success
// would go wrong. The name is kept as text because an enumerator has none at run time.
Result_case const result_cases[] = {
	{ "AZ_OK",                            AZ_OK,                            0x00010000u },
	{ "AZ_ERROR_CANCELED",                AZ_ERROR_CANCELED,                0x80010000u },
	{ "AZ_ERROR_ARG",                     AZ_ERROR_ARG,                     0x80010001u },
	{ "AZ_ERROR_NOT_ENOUGH_SPACE",        AZ_ERROR_NOT_ENOUGH_SPACE,        0x80010002u },
	{ "AZ_ERROR_NOT_IMPLEMENTED",         AZ_ERROR_NOT_IMPLEMENTED,         0x80010003u },
	{ "AZ_ERROR_ITEM_NOT_FOUND",          AZ_ERROR_ITEM_NOT_FOUND,          0x80010004u },
	{ "AZ_ERROR_UNEXPECTED_CHAR",         AZ_ERROR_UNEXPECTED_CHAR,         0x80010005u },
	{ "AZ_ERROR_UNEXPECTED_END",          AZ_ERROR_UNEXPECTED_END,          0x80010006u },
	{ "AZ_ERROR_NOT_SUPPORTED",           AZ_ERROR_NOT_SUPPORTED,           0x80010007u },
	{ "AZ_ERROR_DEPENDENCY_NOT_PROVIDED", AZ_ERROR_DEPENDENCY_NOT_PROVIDED, 0x80010008u },
	{ "AZ_ERROR_OUT_OF_MEMORY",           AZ_ERROR_OUT_OF_MEMORY,           0x80020001u },
	{ "AZ_ERROR_CLOCK",                   AZ_ERROR_CLOCK,                   0x80020002u },
	{ "AZ_ERROR_JSON_INVALID_STATE",      AZ_ERROR_JSON_INVALID_STATE,      0x80030001u },
	{ "AZ_ERROR_JSON_NESTING_OVERFLOW",   AZ_ERROR_JSON_NESTING_OVERFLOW,   0x80030002u },
	{ "AZ_ERROR_JSON_READER_DONE",        AZ_ERROR_JSON_READER_DONE,        0x80030003u },
	{ "AZ_ERROR_IOT_TOPIC_NO_MATCH",      AZ_ERROR_IOT_TOPIC_NO_MATCH,      0x80050001u },
	{ "AZ_ERROR_IOT_END_OF_PROPERTIES",   AZ_ERROR_IOT_END_OF_PROPERTIES,   0x80050002u },
};

} /* namespace */

// Each code is checked as a number, through both predicates and by its sign. For example,
// 0x80010001 has bit 31 set, so it must count as failed, not as succeeded, and be below zero.
TEST(Az_result, values_and_predicates)
{
	// The sign test below relies on bit 31 being the sign bit. In a wider type 0x80010000 would be
	// a positive number.
	static_assert(sizeof(az_result) == 4);
	for (auto const &c : result_cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ((uint32_t)c.value, c.expected);
		// Taken from the expected number and not from the value under test, so a wrong enumerator
		// cannot bend its own expectation. 0x80010002 leaves 0x80000000, which becomes true;
		// 0x00010000 leaves 0, which becomes false.
		bool const error = c.expected & 0x80000000u;
		EXPECT_EQ(az_result_failed(c.value), error);
		EXPECT_EQ(az_result_succeeded(c.value), !error);
		/* Callers test "negative means failure" as well. */
		EXPECT_EQ(c.value < 0, error);
	}
}

TEST(Az_iot, status_and_enum_values)
{
	// Enumerators of several types and plain macros all convert to int, so one table and one loop
	// serve them all.
	struct { int value; int expected; } const cases[] = {
		{ AZ_IOT_STATUS_UNKNOWN, 0 },     { AZ_IOT_STATUS_OK, 200 },
		{ AZ_IOT_STATUS_ACCEPTED, 202 },  { AZ_IOT_STATUS_NO_CONTENT, 204 },
		{ AZ_IOT_STATUS_BAD_REQUEST, 400 }, { AZ_IOT_STATUS_UNAUTHORIZED, 401 },
		{ AZ_IOT_STATUS_FORBIDDEN, 403 }, { AZ_IOT_STATUS_NOT_FOUND, 404 },
		{ AZ_IOT_STATUS_NOT_ALLOWED, 405 }, { AZ_IOT_STATUS_NOT_CONFLICT, 409 },
		{ AZ_IOT_STATUS_PRECONDITION_FAILED, 412 }, { AZ_IOT_STATUS_REQUEST_TOO_LARGE, 413 },
		{ AZ_IOT_STATUS_UNSUPPORTED_TYPE, 415 }, { AZ_IOT_STATUS_THROTTLED, 429 },
		{ AZ_IOT_STATUS_CLIENT_CLOSED, 499 }, { AZ_IOT_STATUS_SERVER_ERROR, 500 },
		{ AZ_IOT_STATUS_BAD_GATEWAY, 502 }, { AZ_IOT_STATUS_SERVICE_UNAVAILABLE, 503 },
		{ AZ_IOT_STATUS_TIMEOUT, 504 },
		{ AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_GET, 1 },
		{ AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_DESIRED_PROPERTIES, 2 },
		{ AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REPORTED_PROPERTIES, 3 },
		{ AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REQUEST_ERROR, 4 },
		{ AZ_IOT_PROVISIONING_STATUS_UNASSIGNED, 0 }, { AZ_IOT_PROVISIONING_STATUS_ASSIGNING, 1 },
		{ AZ_IOT_PROVISIONING_STATUS_ASSIGNED, 2 },   { AZ_IOT_PROVISIONING_STATUS_FAILED, 3 },
		{ AZ_IOT_PROVISIONING_STATUS_DISABLED, 4 },
		{ AZ_IOT_DEFAULT_MQTT_CONNECT_PORT, 8883 },
		{ AZ_IOT_DEFAULT_MQTT_CONNECT_KEEPALIVE_SECONDS, 240 },
		{ AZ_HUB_CLIENT_DEFAULT_MQTT_TELEMETRY_QOS, 0 },
	};
	// EXPECT_EQ carries on after a mismatch, so a single run reports every wrong row.
	for (auto const &c : cases)
		EXPECT_EQ(c.value, c.expected);
}

TEST(Az_iot, string_constants)
{
	// The topics must match character for character: the trailing # is the MQTT wildcard for all
	// deeper levels, and a changed letter would subscribe to something else.
	struct { char const *value; char const *expected; } const cases[] = {
		{ AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_SUBSCRIBE_TOPIC, "$iothub/twin/res/#" },
		{ AZ_IOT_HUB_CLIENT_TWIN_PATCH_SUBSCRIBE_TOPIC, "$iothub/twin/PATCH/properties/desired/#" },
		{ AZ_IOT_HUB_CLIENT_METHODS_SUBSCRIBE_TOPIC, "$iothub/methods/POST/#" },
		{ AZ_IOT_PROVISIONING_SERVICE_VERSION, "2019-03-31" },
		{ AZ_IOT_PROVISIONING_CLIENT_REGISTER_SUBSCRIBE_TOPIC, "$dps/registrations/res/#" },
		{ AZ_SDK_VERSION_STRING, "1.6.0-beta.1" },
	};
	// EXPECT_EQ on two char pointers would compare addresses; EXPECT_STREQ compares the text.
	for (auto const &c : cases)
		EXPECT_STREQ(c.value, c.expected);
}
