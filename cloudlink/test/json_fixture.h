/*
 * Test environment and JSON text parser shared by the JSON tests
 */

#pragma once

#include <cloudlink/json.h>

#include "log_capture.h"

#include <string>

namespace Cloudlink_test {

	struct Json_fixture : testing::Test
	{
		Platform::Test::Env env    { };
		JSON::Parser        parser { };

		JSON::Object parse(std::string const &text) { return parser.parse(text); }
	};
}
