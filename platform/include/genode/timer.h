/*
 * Timer session
 *
 * Times are in microseconds. Arming the timer again replaces the pending
 * expiry; 'trigger_periodic(0)' stops it.
 */
#pragma once

#include <memory>
#include <genode/component.h>

namespace Platform { struct Timer_source; }

namespace Timer {

	class Connection
	{
		private:

			Genode::Env                            &_env;
			std::unique_ptr<Platform::Timer_source> _source;
			Genode::uint64_t                        _start_us;

		public:

			Connection(Genode::Env &env, char const *label = "");
			Connection(Genode::Env &env, Genode::Entrypoint &, char const *label = "")
			: Connection(env, label) { }
			~Connection();

			Connection(Connection const &) = delete;
			Connection &operator = (Connection const &) = delete;

			void sigh(Genode::Signal_context_capability sigh);
			void trigger_once(Genode::uint64_t us);
			void trigger_periodic(Genode::uint64_t us);

			/* time since the session was opened */
			Genode::uint64_t elapsed_us() const;
			Genode::uint64_t elapsed_ms() const { return elapsed_us() / 1000; }
	};
}
