/*
 * A host program run by a component: its stdout and stderr through pipes
 *
 * The program gets stdin from /dev/null, no descriptor of ours, an empty
 * signal mask (the component blocks the signals it takes through a
 * signalfd) and dies with the component. Destroying the object stops the
 * program (SIGTERM, SIGKILL after a second) and reaps it.
 */

#pragma once

#include <genode/exception.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace Linux {

	class Child_process;

	struct Command_result
	{
		bool        timed_out   = false;
		int         wait_status = 0;     /* from waitpid */
		std::string out { }, err { };

		bool exited_with(int value) const;
	};

	/*
	 * Run 'argv' to its end, its output bounded to 'max_output' bytes per
	 * stream; after 'timeout_ms' it is stopped and 'timed_out' set
	 *
	 * \throw Child_process::Start_failed
	 */
	Command_result run_command(std::vector<std::string> const &argv, int timeout_ms,
	                           size_t max_output = 1 << 20);

	/* "exit value 3", "signal 9" */
	std::string describe_wait_status(int wait_status);
}


class Linux::Child_process
{
	private:

		pid_t _pid    = -1;
		int   _out_fd = -1;
		int   _err_fd = -1;
		bool  _reaped = false;
		int   _status = 0;

		Child_process(Child_process const &) = delete;
		Child_process &operator = (Child_process const &) = delete;

	public:

		/* the program could not be executed; 'reason' is the errno text */
		struct Start_failed : Genode::Exception
		{
			std::string reason;
			Start_failed(std::string r) : reason(std::move(r)) { }
		};

		/* \throw Start_failed */
		explicit Child_process(std::vector<std::string> const &argv);

		~Child_process();

		int out_fd() const { return _out_fd; }
		int err_fd() const { return _err_fd; }

		/* reap the program if it has ended; true once it has */
		bool try_reap();

		/* wait up to 'ms' for the program to end on its own; true once it has */
		bool wait(int ms);

		/* SIGTERM, then SIGKILL after 'grace_ms', and reap */
		void stop(int grace_ms = 1000);

		int wait_status() const { return _status; }
};
