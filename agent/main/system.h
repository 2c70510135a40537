/*
 * System control: reset and disk formatting requested by report
 *
 * Both requests are published after a delay, so that the direct method
 * that asked for them can still answer the hub first. While held, a due
 * request waits: a reset must not cut off work the hub asked for before
 * it, such as an upload of the logs.
 */

#pragma once

#include <genode/component.h>
#include <genode/reporter.h>
#include <genode/signal.h>
#include <genode/timer.h>

namespace Management { class System; }


class Management::System
{
	private:

		Genode::Expanding_reporter _system_reporter;
		Genode::Expanding_reporter _format_disk_reporter;

		Timer::Connection               _reboot_timer;
		Genode::Signal_handler<System>  _reboot_handler;

		Timer::Connection               _factory_reset_timer;
		Genode::Signal_handler<System>  _factory_reset_handler;

		/* requested and not yet reported: armed, or waiting for the release */
		bool _reboot_due        = false;
		bool _factory_reset_due = false;

		bool _held = false;

		void _reset();
		void _enable_format_disk();

		void _handle_reboot();
		void _handle_factory_reset();

	public:

		System(Genode::Env &env);

		/* re-arming replaces a pending expiry, so requests coalesce */
		void schedule_reboot(Genode::uint64_t delay_us);
		void schedule_factory_reset(Genode::uint64_t delay_us);

		/* a request that falls due while held waits for 'release' */
		void hold() { _held = true; }

		/* the requests that fell due meanwhile follow 'delay_us' later */
		void release(Genode::uint64_t delay_us);

		bool held()       const { return _held; }
		bool reset_due()  const { return _reboot_due || _factory_reset_due; }
};
