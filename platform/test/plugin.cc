/*
 * A plug-in that uses framework symbols without linking the platform:
 * they resolve against the executable that loads it
 */

#include <genode/log.h>
#include <genode/timer.h>

extern "C" void *platform_test_plugin_start(Genode::Env &env)
{
	Genode::log("plug-in loaded, ", Genode::Hex(0x10));
	auto *timer = new Timer::Connection(env);
	timer->trigger_once(1000);
	return timer;
}

extern "C" void platform_test_plugin_stop(void *timer) { delete (Timer::Connection *)timer; }
