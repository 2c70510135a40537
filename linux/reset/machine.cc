/*
 * The machine's systemd, through systemctl
 */

#include "machine.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

void Reset::Systemd_machine::_systemctl_run(std::vector<std::string> const &args)
{
	std::vector<std::string> argv { _systemctl };
	argv.insert(argv.end(), args.begin(), args.end());
	std::vector<char *> c_argv;
	// These pointers lead into the strings of argv, so argv must not change from here until the
	// spawn.
	for (std::string &a : argv) c_argv.push_back(a.data());
	c_argv.push_back(nullptr);

	std::string command;
	for (std::string const &a : argv) command += (command.empty() ? "" : " ") + a;

	pid_t pid = -1;
	// No shell is involved, so spaces in an argument need no quoting. The error is the return
	// value, not errno.
	int const err = posix_spawn(&pid, _systemctl.c_str(), nullptr, nullptr, c_argv.data(), environ);
	if (err != 0) throw Machine_error("cannot run '" + command + "': " + std::strerror(err));

	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR) throw Machine_error("cannot wait for '" + command + "'");

	// Death by a signal counts as a failure just like a non-zero exit value.
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		throw Machine_error("'" + command + "' failed");
}
