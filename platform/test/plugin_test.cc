/*
 * A plug-in resolves framework symbols against the executable
 */

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <platform/test_env.h>

// Loads the plug-in library at run time, calls its start and stop functions and checks in the test
// environment that its log line and its timer reached the platform state of the executable.
TEST(Plugin, resolves_framework_symbols_against_the_host)
{
	Platform::Test::Env env;
	std::string const path = std::string(getenv("GW_BIN_DIR") ? getenv("GW_BIN_DIR") : ".")
	                       + "/platform_test_plugin.lib.so";
	// RTLD_NOW binds the symbols here, so an unresolved function fails the load rather than a
	// later call.
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	ASSERT_TRUE(handle) << dlerror();

	using Start = void *(*)(Genode::Env &);
	using Stop  = void (*)(void *);
	auto start = (Start)dlsym(handle, "platform_test_plugin_start");
	auto stop  = (Stop)dlsym(handle, "platform_test_plugin_stop");
	ASSERT_TRUE(start && stop);

	void *timer = start(env);
	EXPECT_TRUE(env.logged(Platform::Log_level::LOG, "plug-in loaded, 0x10"));
	EXPECT_EQ(env.armed_timers(), 1u);
	// The stop function is code of the library, so it has to run before dlclose().
	stop(timer);
	EXPECT_EQ(env.armed_timers(), 0u);
	dlclose(handle);
}
