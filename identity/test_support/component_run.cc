/*
 * A component binary run on the run back end, for tests
 */

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "component_run.h"

using namespace Identity_test;


// Runs a component binary as a child process inside a temporary directory tree, so that a test can
// feed it ROMs, wait for its end and read its log and reports. start() forks and executes the
// binary with the three directories as options and its stderr appended to the log file.
// wait_exit() polls for the end and reaps the child, and run() chains both and kills a process
// that overstays. They share _pid, which is positive while a child has not been reaped and -1
// otherwise; the destructor and start() decide by it.
Component_run::Component_run()
{
	std::filesystem::create_directories(rom);
	std::filesystem::create_directories(report);
	std::filesystem::create_directories(root);
}


Component_run::~Component_run()
{
	if (_pid > 0) {
		kill(_pid, SIGKILL);
		waitpid(_pid, nullptr, 0);
	}
}


void Component_run::set_rom(std::string const &label, std::string const &content)
{
	/* replaced atomically, so the component never reads half a document */
	std::string const tmp = _dir.path + "/rom.tmp";
	// The temporary file lies beside the rom directory, not in it, so it does not show up as a ROM
	// of its own.
	write_file(tmp, content);
	std::filesystem::rename(tmp, rom + "/" + label);
}


void Component_run::start(std::string const &binary)
{
	if (_pid > 0)
		throw std::logic_error("component already running");

	_pid = fork_child();
	if (_pid == 0) {
		// O_APPEND keeps the output of an earlier run of the same object, so the log covers all
		// runs so far.
		int const fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
		dup2(fd, 2);
		// putenv() keeps the pointer instead of a copy; the strings live in the child's copy of
		// _env until the exec.
		for (auto const &e : _env)
			putenv(const_cast<char *>(e.c_str()));

		/* out of the bounding set, root does not get them back at the exec */
		if (_file_permissions_bind)
			for (int cap : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH })
				if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && getuid() == 0)
					_exit(126);
		execl(binary.c_str(), binary.c_str(), "--rom-dir", rom.c_str(),
		      "--report-dir", report.c_str(), "--root", root.c_str(), (char *)nullptr);
		// Reached only when execl() fails; 127 is what a shell reports for a command it cannot
		// find.
		_exit(127);
	}
}


std::optional<int> Component_run::wait_exit(unsigned timeout_ms)
{
	auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		int status = 0;
		pid_t const r = waitpid(_pid, &status, WNOHANG);
		if (r == _pid) {
			_pid = -1;
			// A child ended by a signal follows the shell's convention: SIGKILL gives 128 + 9 =
			// 137.
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		// Checked after the poll, so even a timeout of 0 looks at the child once.
		if (std::chrono::steady_clock::now() > end)
			return std::nullopt;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}


int Component_run::run(std::string const &binary, unsigned timeout_ms)
{
	start(binary);
	auto const result = wait_exit(timeout_ms);
	if (!result) {
		kill(_pid, SIGKILL);
		waitpid(_pid, nullptr, 0);
		// Marks the child as reaped, so the destructor does not signal a pid that may by then
		// belong to another process.
		_pid = -1;
		return -1;
	}
	return *result;
}


std::vector<std::string> Component_run::log_lines() const
{
	std::vector<std::string> lines;
	std::istringstream in(log_text());
	for (std::string line; std::getline(in, line); ) {
		// "[init] Error: x" becomes "Error: x"; a line that starts with '[' but has no "] " stays
		// whole.
		if (line.size() && line[0] == '[') {
			auto const end = line.find("] ");
			if (end != std::string::npos)
				line = line.substr(end + 2);
		}
		lines.push_back(line);
	}
	return lines;
}
