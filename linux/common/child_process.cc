/*
 * A host program run by a component
 */

#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Linux;


bool Command_result::exited_with(int value) const
{
	return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == value;
}


std::string Linux::describe_wait_status(int status)
{
	if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
	return "exit value " + std::to_string(WEXITSTATUS(status));
}


Child_process::Child_process(std::vector<std::string> const &argv)
{
	int out[2], err[2], exec_report[2];
	if (argv.empty()) throw Start_failed("no program");
	if (pipe2(out, O_CLOEXEC)) throw Start_failed(strerror(errno));
	if (pipe2(err, O_CLOEXEC)) {
		int const e = errno; close(out[0]); close(out[1]);
		throw Start_failed(strerror(e));
	}
	if (pipe2(exec_report, O_CLOEXEC)) {
		int const e = errno; close(out[0]); close(out[1]); close(err[0]); close(err[1]);
		throw Start_failed(strerror(e));
	}

	std::vector<char *> args;
	for (std::string const &a : argv) args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	pid_t const parent = getpid();
	_pid = fork();
	if (_pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent) _exit(127);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGPIPE, SIG_DFL);
		int const null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
		execv(args[0], args.data());
		int const e = errno;
		[[maybe_unused]] ssize_t const n = write(exec_report[1], &e, sizeof(e));
		_exit(127);
	}
	int const fork_errno = errno;
	close(out[1]); close(err[1]); close(exec_report[1]);
	if (_pid < 0) {
		close(out[0]); close(err[0]); close(exec_report[0]);
		throw Start_failed(strerror(fork_errno));
	}

	/* the report pipe closes at the exec, or carries the errno of a failed one */
	int exec_errno = 0;
	ssize_t n;
	do n = read(exec_report[0], &exec_errno, sizeof(exec_errno)); while (n < 0 && errno == EINTR);
	close(exec_report[0]);
	_out_fd = out[0];
	_err_fd = err[0];
	if (n == sizeof(exec_errno)) {
		stop();
		close(_out_fd); close(_err_fd);
		throw Start_failed(strerror(exec_errno));
	}
	fcntl(_out_fd, F_SETFL, O_NONBLOCK);
	fcntl(_err_fd, F_SETFL, O_NONBLOCK);
}


Child_process::~Child_process()
{
	stop();
	if (_out_fd >= 0) close(_out_fd);
	if (_err_fd >= 0) close(_err_fd);
}


bool Child_process::try_reap()
{
	if (_reaped) return true;
	int status = 0;
	if (waitpid(_pid, &status, WNOHANG) != _pid) return false;
	_status = status;
	_reaped = true;
	return true;
}


bool Child_process::wait(int ms)
{
	for (int waited = 0; !try_reap(); waited += 5) {
		if (waited >= ms) return false;
		usleep(5000);
	}
	return true;
}


void Child_process::stop(int grace_ms)
{
	if (_pid <= 0 || try_reap()) return;
	::kill(_pid, SIGTERM);
	if (wait(grace_ms)) return;
	::kill(_pid, SIGKILL);
	int status = 0;
	while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) ;
	_status = status;
	_reaped = true;
}


Command_result Linux::run_command(std::vector<std::string> const &argv, int timeout_ms,
                                  size_t max_output)
{
	using Clock = std::chrono::steady_clock;
	Child_process child(argv);
	Command_result result;

	auto const deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
	bool out_open = true, err_open = true;
	while (out_open || err_open) {
		int const left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - Clock::now()).count();
		if (left <= 0) { result.timed_out = true; break; }

		pollfd fds[2] = { { out_open ? child.out_fd() : -1, POLLIN, 0 },
		                  { err_open ? child.err_fd() : -1, POLLIN, 0 } };
		if (poll(fds, 2, left) < 0 && errno != EINTR) break;

		auto drain = [&] (pollfd const &p, bool &open, std::string &into) {
			if (!open || !p.revents) return;
			char buf[4096];
			ssize_t const n = read(p.fd, buf, sizeof(buf));
			if (n > 0) into.append(buf, std::min((size_t)n, max_output - std::min(max_output, into.size())));
			else if (n == 0 || errno != EAGAIN) open = false;
		};
		drain(fds[0], out_open, result.out);
		drain(fds[1], err_open, result.err);
	}
	/* both pipes closed: the program is ending */
	if (!result.timed_out) {
		int const left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - Clock::now()).count();
		result.timed_out = !child.wait(std::max(left, 0));
	}
	child.stop();
	result.wait_status = child.wait_status();
	return result;
}
