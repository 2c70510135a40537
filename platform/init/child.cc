/*
 * One component process started by init
 */

#include "child.h"
#include "log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Init;


Child::Child(std::string const &name, std::vector<std::string> const &argv,
             std::vector<int> const &keep_fds)
:
	_name(name)
{
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) < 0) throw Start_failed();

	std::vector<char *> args;
	for (std::string const &a : argv) args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	pid_t const parent = getpid();

	_pid = fork();
	if (_pid < 0) {
		::close(pipe_fds[0]); ::close(pipe_fds[1]);
		throw Start_failed();
	}

	if (_pid == 0) {
		/* own process group, so that stopping it reaches its helpers too */
		setpgid(0, 0);

		/* die with init even if init itself is killed hard */
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent) _exit(127);

		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGPIPE, SIG_DFL);

		int const null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		dup2(pipe_fds[1], 1);
		dup2(pipe_fds[1], 2);

		for (int fd : keep_fds)
			fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);

		execv(args[0], args.data());
		dprintf(2, "Error: cannot execute '%s': %s\n", args[0], strerror(errno));
		_exit(127);
	}

	/* also from here, so that kill() cannot race the child's setpgid */
	setpgid(_pid, _pid);

	::close(pipe_fds[1]);
	_log_fd  = pipe_fds[0];
	_running = true;
	fcntl(_log_fd, F_SETFL, O_NONBLOCK);
}


Child::~Child()
{
	if (_log_fd >= 0) ::close(_log_fd);
}


void Child::_emit(std::string const &line)
{
	log_line("[" + _name + "] " + line);
}


bool Child::forward_log()
{
	if (_log_fd < 0) return false;

	char buf[4096];
	for (;;) {
		ssize_t const n = read(_log_fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR) continue;
		if (n < 0 && errno == EAGAIN) return true;

		if (n <= 0) {
			if (!_partial.empty()) _emit(_partial);
			_partial.clear();
			::close(_log_fd);
			_log_fd = -1;
			return false;
		}

		_partial.append(buf, n);
		size_t pos;
		while ((pos = _partial.find('\n')) != std::string::npos) {
			_emit(_partial.substr(0, pos));
			_partial.erase(0, pos + 1);
		}
		/* a line that never ends is still forwarded, in pieces */
		if (_partial.size() > 16384) { _emit(_partial); _partial.clear(); }
	}
}


void Child::exited(int status, bool stop_requested)
{
	_running = false;

	/* whatever the component left behind in its group goes with it */
	::kill(-_pid, SIGKILL);

	/* its last words come before its end, even if a helper holds the pipe */
	forward_log();
	if (!_partial.empty()) { _emit(_partial); _partial.clear(); }

	/* the end init asked for is no crash, also for a component that has no handler of SIGTERM */
	if (stop_requested && WIFEXITED(status) && WEXITSTATUS(status) == 0)
		log_line("[init] '" + _name + "' stopped");
	else if (stop_requested && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
		log_line("[init] '" + _name + "' stopped by signal 15");
	else if (WIFEXITED(status))
		log_line("[init] '" + _name + "' exited with value " + std::to_string(WEXITSTATUS(status)));
	else if (WIFSIGNALED(status))
		log_line("[init] '" + _name + "' was killed by signal " + std::to_string(WTERMSIG(status)));
}


void Child::kill(int sig)
{
	if (_pid > 0) ::kill(-_pid, sig);
}
