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


void System::schedule_reboot(Genode::uint64_t delay_us)
{
	_reboot_due = true;
	_reboot_timer.trigger_once(delay_us);
}


void System::schedule_factory_reset(Genode::uint64_t delay_us)
{
	_factory_reset_due = true;
	_factory_reset_timer.trigger_once(delay_us);
}


void System::release(Genode::uint64_t delay_us)
{
	if (!_held)
		return;

	_held = false;
	if (_reboot_due)        schedule_reboot(delay_us);
	if (_factory_reset_due) schedule_factory_reset(delay_us);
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
	/* 'release' arms the timer again */
	if (_held)
		return;

	_reboot_due = false;
	Genode::log("rebooting system");
	_reset();
}


void System::_handle_factory_reset()
{
	if (_held)
		return;

	_factory_reset_due = false;
	Genode::log("factory resetting system");

	/* the disk must be marked for formatting before the machine resets */
	_enable_format_disk();
	_reset();
}
