/*
 * The example of platform/API.md, kept compiling and passing
 */

#include <gtest/gtest.h>
#include <genode/component.h>
#include <genode/log.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <platform/test_env.h>

namespace Demo { struct Main; }

// Publishes the name attribute of the "config" ROM as a "state" report, once from the constructor
// and again from the signal handler when the ROM changes. The test runs the component in a test
// environment and compares the report text after each of two configurations.
struct Demo::Main
{
	Genode::Env &_env;
	Genode::Attached_rom_dataspace _config { _env, "config" };
	Genode::Expanding_reporter     _reporter { _env, "state", "state" };
	Genode::Signal_handler<Main>   _config_handler { _env.ep(), *this, &Main::_handle_config };

	void _handle_config()
	{
		_config.update();
		_reporter.generate([&] (Genode::Xml_generator &xml) {
			xml.attribute("name", _config.xml().attribute_value("name", Genode::String<64>()));
		});
	}

	Main(Genode::Env &env) : _env(env)
	{
		_config.sigh(_config_handler);
		// Content that is there at start raises no signal, so it has to be handled by a direct
		// call.
		_handle_config();
		Genode::log("demo started");
	}
};

TEST(Api_example, reports_the_configured_name)
{
	Platform::Test::Env env;
	env.rom("config", "<config name=\"a\"/>");
	Demo::Main main(env);
	env.run();

	EXPECT_EQ(env.last_report("state"), "<state name=\"a\"/>\n");
	EXPECT_TRUE(env.logged(Platform::Log_level::LOG, "demo started"));

	env.rom("config", "<config name=\"b\"/>");
	env.run();
	// One report from the constructor and one from the change; the first run() adds none.
	ASSERT_EQ(env.reports("state").size(), 2u);
	EXPECT_EQ(env.last_report("state"), "<state name=\"b\"/>\n");
}
