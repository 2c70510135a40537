/*
 * System control: reset and disk formatting requested by report
 */

#include <genode/log.h>

#include "system.h"

using namespace Management;


System::System(Genode::Env &env)
:
	_system_reporter(env, "system", "system"),
	_format_disk_reporter(env, "mkfs", "format_disk"),
	_reboot_timer(env),
	_reboot_handler(env.ep(), *this, &System::_handle_reboot),
	_factory_reset_timer(env),
	_factory_reset_handler(env.ep(), *this, &System::_handle_factory_reset)
{
	_reboot_timer.sigh(_reboot_handler);
	_factory_reset_timer.sigh(_factory_reset_handler);
}


void System::_reset()
{
	_system_reporter.generate([&] (Genode::Xml_generator &xml) {
		xml.attribute("state", "reset"); });
}


void System::_enable_format_disk()
{
	_format_disk_reporter.generate([&] (Genode::Xml_generator &xml) {
		xml.attribute("enabled", "yes"); });
}


void System::_handle_reboot()
{
	Genode::log("rebooting system");
	_reset();
}


void System::_handle_factory_reset()
{
	Genode::log("factory resetting system");

	/* the disk must be marked for formatting before the machine resets */
	_enable_format_disk();
	_reset();
}
