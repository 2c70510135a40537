/*
 * One component process started by init
 */

#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Init { class Child; }


class Init::Child
{
	private:

		std::string const _name;
		pid_t             _pid      = -1;
		int               _log_fd   = -1;   /* read end of the child's stdout/stderr */
		std::string       _partial  { };    /* log text without its line end yet */
		bool              _running  = false;

		void _emit(std::string const &line);

		Child(Child const &) = delete;
		Child &operator = (Child const &) = delete;

	public:

		/*
		 * Start 'argv[0]' with 'argv'; 'keep_fds' stay open across exec
		 *
		 * \throw Start_failed
		 */
		Child(std::string const &name, std::vector<std::string> const &argv,
		      std::vector<int> const &keep_fds);

		~Child();

		struct Start_failed { };

		std::string const &name() const { return _name; }
		pid_t pid()     const { return _pid; }
		int   log_fd()  const { return _log_fd; }
		bool  running() const { return _running; }

		/* forward the available log lines; false once the pipe is closed */
		bool forward_log();

		/*
		 * The child has been reaped with 'status' (from waitpid);
		 * 'stop_requested' when init itself asked it to stop
		 */
		void exited(int status, bool stop_requested);

		/* signal the child's process group */
		void kill(int sig);
};
