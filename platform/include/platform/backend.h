/*
 * Interface between the framework classes and a back end (run or test)
 *
 * Exactly one back end is current per process; it is installed at start
 * (run back end: main, test back end: the test environment).
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <genode/log.h>
#include <genode/signal.h>

namespace Genode { class Env; struct Root; }

namespace Platform {

	/* one ROM as the back end delivers it */
	struct Rom_module
	{
		virtual ~Rom_module() { }

		/* the newest content; false when the ROM has no valid content */
		virtual bool fetch(std::string &content) = 0;

		virtual void sigh(Genode::Signal_context_capability) = 0;
	};

	/* where a report label's documents go */
	struct Report_sink
	{
		virtual ~Report_sink() { }
		virtual void submit(char const *data, Genode::size_t len) = 0;
	};

	/* what a watched file descriptor is ready for */
	enum Fd_ready : unsigned { FD_READ = 1, FD_WRITE = 2, FD_ERROR = 4 };

	/* one timer session */
	struct Timer_source
	{
		virtual ~Timer_source() { }
		virtual void sigh(Genode::Signal_context_capability) = 0;
		virtual void trigger_once(Genode::uint64_t us) = 0;
		virtual void trigger_periodic(Genode::uint64_t us) = 0;   /* 0 stops */
	};

	struct Backend
	{
		virtual ~Backend() { }

		/* one complete line without line feed */
		virtual void log(Log_level, char const *text, Genode::size_t len) = 0;

		/* nullptr means the parent refused the session */
		virtual std::unique_ptr<Rom_module>   open_rom(Genode::Env &, char const *label) = 0;
		virtual std::unique_ptr<Report_sink>  open_report(Genode::Env &, char const *label) = 0;
		virtual std::unique_ptr<Timer_source> open_timer(Genode::Env &) = 0;

		/* monotonic time since the back end started */
		virtual Genode::uint64_t now_us() = 0;

		virtual void exit(int value) = 0;
		virtual void announce(Genode::Env &, char const *service, Genode::Root &) = 0;

		/*
		 * Calls 'fn' on the entrypoint with the 'Fd_ready' bits while 'fd'
		 * is ready for what 'interest' names, or has an error or hang-up
		 * (always reported). Watching a watched fd again replaces both.
		 */
		virtual void watch_fd(int fd, unsigned interest, std::function<void(unsigned ready)> fn) = 0;
		virtual void unwatch_fd(int fd) = 0;

		/* calls 'fn' on the entrypoint when 'fd' is readable or hung up */
		void watch_fd(int fd, std::function<void()> fn)
		{
			watch_fd(fd, FD_READ, [fn = std::move(fn)] (unsigned) { fn(); });
		}

		/* host directory that is the component's "/" */
		virtual char const *root_dir() const = 0;
	};

	/* the current back end, nullptr before one is installed */
	Backend *current_backend();
	void current_backend(Backend *);

	/* name of the exception in flight, for log lines of dispatchers */
	std::string current_exception_name();
}
