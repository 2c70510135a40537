/*
 * What a reset does to the machine: the gateway's service stopped, the
 * machine rebooted
 */
#pragma once

#include <genode/exception.h>

#include <string>
#include <vector>

namespace Reset {

	struct Machine_error : Genode::Exception
	{
		std::string const message;
		Machine_error(std::string const &message) : message(message) { }
	};

	struct Machine
	{
		virtual ~Machine() { }

		/* returns once the service has stopped; \throw Machine_error */
		virtual void stop_gateway() = 0;

		/* \throw Machine_error */
		virtual void reboot() = 0;
	};

	/* the machine's systemd, through systemctl */
	class Systemd_machine : public Machine
	{
		private:

			std::string const _systemctl, _unit;

			void _systemctl_run(std::vector<std::string> const &args);

		public:

			Systemd_machine(std::string const &systemctl, std::string const &unit)
			: _systemctl(systemctl), _unit(unit) { }

			void stop_gateway() override { _systemctl_run({ "stop", _unit }); }

			/* queued: the reboot stops this program's unit too */
			void reboot() override { _systemctl_run({ "--no-block", "reboot" }); }
	};
}
