/*
 * Acting on the agent's reset request: taken from the state directory
 * first, logged in one line, then done
 */
#pragma once

#include "machine.h"
#include "request.h"
#include "state_dir.h"

#include <functional>
#include <string>

namespace Reset {

	class Resetter
	{
		public:

			using Log = std::function<void (std::string const &)>;

		private:

			State_dir &_state;
			Machine   &_machine;
			Log const  _log;

		public:

			Resetter(State_dir &state, Machine &machine, Log const &log)
			: _state(state), _machine(machine), _log(log) { }

			/*
			 * Take the agent's 'system' and 'format_disk' reports and do what
			 * they ask: a reboot, or the state removed and a reboot. Without a
			 * 'system' report nothing is taken or done.
			 *
			 * \throw State_dir_error, Machine_error
			 */
			Request handle();
	};
}
