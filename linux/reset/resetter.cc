/*
 * Acting on the agent's reset request
 */

#include "resetter.h"

using namespace Reset;

Request Resetter::handle()
{
	std::optional<std::string> const system = _state.take_report("agent", "system");
	if (!system) {
		_log("no reset request in '" + _state.path() + "'");
		return Request::NONE;
	}
	// Taken even if the system report turns out to ask for nothing; otherwise a left-over could
	// turn a later reboot request into a factory reset.
	std::optional<std::string> const format_disk = _state.take_report("agent", "format_disk");

	Request const r = request(system, format_disk);
	switch (r) {
	case Request::NONE:
		_log("ignoring the gateway's system report: it asks for no reset");
		break;

	case Request::REBOOT:
		_log("rebooting on the gateway's request");
		_machine.reboot();
		break;

	case Request::FACTORY_RESET:
		_log("factory reset on the gateway's request: removing its state in '"
		     + _state.path() + "', then rebooting");
		/* nothing of the gateway runs while its state goes */
		_machine.stop_gateway();
		// Reached only if the stop did not throw. An error in here in turn skips the reboot.
		_state.wipe();
		_machine.reboot();
		break;
	}
	return r;
}
