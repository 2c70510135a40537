/*
 * Running helper programs from tests
 */

#include <gw_test/process.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs programs by fork and exec with their output collected through a pipe, and reads and writes
// whole files. run_process() drains the pipe before it waits, because a child blocked on a full
// pipe would never exit. run_checked() builds on it and puts command line and output into the
// exception. On files that cannot be opened, read_file() returns an empty string while
// write_file() throws.
int Gw_test::run_process(std::vector<std::string> const &argv, std::string *output)
{
	std::vector<char *> args;
	// The pointers refer to the strings in argv, which outlive the exec. The list must end with a
	// null pointer.
	for (std::string const &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	int fds[2];
	// Both ends close at exec, but the copies made by dup2() do not inherit the flag and stay open
	// as the program's stdout and stderr.
	if (pipe2(fds, O_CLOEXEC) != 0)
		throw std::runtime_error(std::string("pipe: ") + strerror(errno));

	pid_t const pid = fork();
	if (pid < 0) {
		close(fds[0]); close(fds[1]);
		throw std::runtime_error(std::string("fork: ") + strerror(errno));
	}
	if (pid == 0) {
		int const null_fd = open("/dev/null", O_RDONLY);
		if (null_fd >= 0) dup2(null_fd, 0);
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		execvp(args[0], args.data());
		// A program that cannot be executed thus shows up as exit status 127.
		_exit(127);
	}
	// While the parent holds a write end, read() would never report the end of the output.
	close(fds[1]);

	std::string out;
	char buf[4096];
	for (;;) {
		ssize_t const n = read(fds[0], buf, sizeof(buf));
		if (n > 0) { out.append(buf, size_t(n)); continue; }
		if (n < 0 && errno == EINTR) continue;
		break;
	}
	close(fds[0]);

	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }

	if (output) *output = out;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


void Gw_test::run_checked(std::vector<std::string> const &argv)
{
	std::string out;
	int const status = run_process(argv, &out);
	if (status == 0)
		return;

	std::string cmd;
	for (std::string const &a : argv) cmd += (cmd.empty() ? "" : " ") + a;
	throw std::runtime_error("command failed (" + std::to_string(status) + "): "
	                         + cmd + "\n" + out);
}


std::string Gw_test::read_file(std::string const &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}


void Gw_test::write_file(std::string const &path, std::string const &content, unsigned mode)
{
	int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0)
		throw std::runtime_error("cannot create " + path + ": " + strerror(errno));

	size_t done = 0;
	while (done < content.size()) {
		// write() may take fewer bytes than offered, so the loop continues after those already
		// written.
		ssize_t const n = write(fd, content.data() + done, content.size() - done);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) {
			close(fd);
			throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
		}
		done += size_t(n);
	}
	// The mode given to open() is reduced by the umask and ignored for an existing file; this sets
	// it exactly.
	fchmod(fd, mode);
	close(fd);
}
