/*
 * Extension points of the run back end
 *
 * Code that extends the run back end (cross-process sessions, init) uses
 * these calls; they may be made during static initialisation.
 */
#pragma once

#include <functional>
#include <genode/component.h>
#include <platform/backend.h>

namespace Platform {

	/*
	 * A factory may claim a report label: it returns a sink, or nullptr to
	 * let the report be written to the file 'path' as usual. 'path' is the
	 * host file the label is routed to.
	 */
	using Report_sink_factory =
		std::function<Report_sink *(Genode::Env &, char const *label, char const *path)>;

	void set_report_sink_factory(Report_sink_factory);
	Report_sink_factory const &report_sink_factory();

	/* called when the component announces a service */
	using Announce_hook = std::function<void(Genode::Env &, char const *service, Genode::Root &)>;

	void set_announce_hook(Announce_hook);
	Announce_hook const &announce_hook();

	/*
	 * Calls 'fn' on the entrypoint whenever 'fd' is readable or hung up.
	 * Works on both back ends; the test back end polls watched fds in
	 * 'run()'.
	 */
	void watch_fd(Genode::Entrypoint &, int fd, std::function<void()> fn);
	void unwatch_fd(Genode::Entrypoint &, int fd);

	/*
	 * An extra command-line option "--<name> VALUE" of the run back end,
	 * repeatable; 'fn' is called with each value before construction.
	 * Registered options are listed in the usage line.
	 */
	void add_option(char const *name, char const *value_help, std::function<void(char const *value)> fn);

	/*
	 * Calls 'fn' on the entrypoint every 'interval_ms' while started: a
	 * sink whose delivery failed tries it again without a thread
	 */
	class Retry_timer
	{
		private:

			Genode::Entrypoint          &_ep;
			unsigned long const          _interval_ms;
			std::function<void()> const  _fn;
			int                          _fd = -1;   /* timerfd, open while started */

			void _handle();

			Retry_timer(Retry_timer const &) = delete;
			Retry_timer &operator = (Retry_timer const &) = delete;

		public:

			Retry_timer(Genode::Entrypoint &ep, unsigned long interval_ms, std::function<void()> fn)
			: _ep(ep), _interval_ms(interval_ms), _fn(std::move(fn)) { }

			~Retry_timer() { stop(); }

			/* does nothing when started; false (errno set) when no timer could be made */
			bool start();

			void stop();
	};
}
