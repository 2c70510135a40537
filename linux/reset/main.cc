/*
 * gateway_reset: acts on the gateway agent's reset request under systemd
 *
 *   gateway_reset [--state DIR] [--unit NAME] [--systemctl PATH]
 *
 * Started as root by a path unit when the agent's 'system' report appears.
 */

#include <cstdio>
#include <string>

#include <platform/help.h>

#include "resetter.h"

static Platform::Help const help {
	"Acts on the reset request of the gateway's agent, once, as root: takes the\n"
	"reports 'system' (<system state=\"reset\"/>) and 'format_disk'\n"
	"(<mkfs enabled=\"yes\"/>) of the component 'agent' out of init's state\n"
	"directory, logs one line, then reboots the machine, or for a factory\n"
	"reset stops the gateway's unit, removes everything in the state directory\n"
	"(identity, roots, reports; the configuration in /etc stays) and reboots.\n"
	"A 'system' report that asks for no reset is taken and ignored.\n"
	"\n"
	"  --state DIR       init's state directory (default: /var/lib/iot-gateway)\n"
	"  --unit NAME       the gateway's unit (default: iot-gateway.service)\n"
	"  --systemctl PATH  the systemctl to run (default: /bin/systemctl)\n"
	"  --version         the version and the git revision it was built from\n"
	"\n"
	"Reads:  DIR/report/agent/system, DIR/report/agent/format_disk\n"
	"Writes: removes those two reports; for a factory reset all of DIR's content\n"
	"Exit status: 0 when the request was taken and its action started (or there\n"
	"was none), 1 when something failed, 2 for bad arguments\n"
};

namespace {

	char const *usage = "usage: gateway_reset [--state DIR] [--unit NAME] [--systemctl PATH]";

	void log(std::string const &line)
	{
		// Flushed line by line, since stdout is buffered when it is no terminal and the reboot
		// that follows may end this program before it could write the rest.
		std::printf("%s\n", line.c_str());
		std::fflush(stdout);
	}
}


int main(int argc, char **argv)
{
	// The help text names these defaults too; change both together.
	std::string state = "/var/lib/iot-gateway", unit = "iot-gateway.service",
	            systemctl = "/bin/systemctl";

	for (int i = 1; i < argc; i++) {
		std::string const arg = argv[i];
		if (arg == "--help" || arg == "-h") {
			// Answered as soon as it is met, so nothing is taken or reset, whatever options came
			// before.
			std::printf("%s\n\n%s", usage, Platform::help_text());
			return 0;
		}
		if (arg == "--version") {
			Platform::print_version(argv[0]);
			return 0;
		}
		// An option without a value after it, such as a final '--unit', fails the check on i + 1
		// and ends in the usage message with 2. If an option is repeated, the last value counts.
		if ((arg == "--state" || arg == "--unit" || arg == "--systemctl") && i + 1 < argc)
			(arg == "--state" ? state : arg == "--unit" ? unit : systemctl) = argv[++i];
		else {
			std::fprintf(stderr, "%s\n", usage);
			return 2;
		}
	}

	// The resetter keeps references to the two objects before it, so they must be declared first
	// and outlive it.
	Reset::State_dir        state_dir(state);
	Reset::Systemd_machine  machine(systemctl, unit);
	Reset::Resetter         resetter(state_dir, machine, log);
	// Both errors end the run where they occur: if the unit cannot be stopped, neither the removal
	// nor the reboot is reached, and the exit status is 1.
	try { resetter.handle(); }
	catch (Reset::State_dir_error const &e) { log("error: " + e.message); return 1; }
	catch (Reset::Machine_error   const &e) { log("error: " + e.message); return 1; }
	return 0;
}
