/*
 * init: starts the components of one system configuration as processes
 *
 *   init [--state DIR] [--bin DIR] [--timestamps] CONFIG
 */

#include "config.h"
#include "log.h"
#include "state.h"
#include "supervisor.h"

#include <platform/help.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Init;

namespace {

	enum { STOP_GRACE_MS = 3000 };

	// Monotonic, so that setting the wall clock neither shortens nor prolongs a delay. 4 s and
	// 250000000 ns give 4250.
	long long now_ms()
	{
		timespec ts { };
		clock_gettime(CLOCK_MONOTONIC, &ts);
		return ts.tv_sec * 1000ll + ts.tv_nsec / 1000000;
	}

	char const *usage_text()
	{
		return "usage: init [--state DIR] [--bin DIR] [--timestamps] CONFIG";
	}

	void help()
	{
		printf("%s\n\n%s", usage_text(),
			"Starts the components of the system configuration CONFIG (XML) as\n"
			"processes, routes their ROMs and reports, forwards their log lines to\n"
			"stderr as \"[<component>] <line>\", restarts the components that have a\n"
			"<restart> policy, runs those with a <repeat> policy again after their\n"
			"interval, and stops them all on SIGINT or SIGTERM.\n"
			"\n"
			"  --state DIR    state directory (default: the 'state' attribute of CONFIG,\n"
			"                 relative to its directory, else ./state)\n"
			"  --bin DIR      directory of the component binaries (default: the 'bin'\n"
			"                 attribute, else the directory of init)\n"
			"  --timestamps   prefix every line with the time, UTC, ISO 8601 with\n"
			"                 milliseconds\n"
			"  --version      the version and the git revision it was built from\n"
			"\n"
			"Reads:  CONFIG, the files its <rom file=...> and hosts=... name\n"
			"Writes: in DIR: rom/, report/, session/, hosts/ (made anew each run),\n"
			"        root/<component>/ (kept)\n"
			"Exit status: 0 when stopped by a signal or when every component exited\n"
			"with 0; 1 for a bad configuration or a failed component; 2 for bad\n"
			"arguments. Details: platform/init/README.md\n");
	}
}


int main(int argc, char **argv)
{
	std::string state_dir, bin_dir, config_path;

	for (int i = 1; i < argc; i++) {
		std::string const arg = argv[i];
		if (arg == "--help" || arg == "-h") { help(); return 0; }
		if (arg == "--version") { Platform::print_version(argv[0]); return 0; }
		// An option without its value matches no branch and ends in the usage error, as does a
		// second CONFIG. When an option is repeated, the last value wins.
		if ((arg == "--state" || arg == "--bin") && i + 1 < argc)
			(arg == "--state" ? state_dir : bin_dir) = argv[++i];
		else if (arg == "--timestamps")
			log_timestamps() = true;
		else if (arg.size() && arg[0] != '-' && config_path.empty())
			config_path = arg;
		else { error_line(usage_text()); return 2; }
	}
	if (config_path.empty()) { error_line(usage_text()); return 2; }

	/* signals are taken from a signalfd, from before the first child on */
	sigset_t mask;
	// A signal must be blocked to be queued for the signalfd instead of taking its default action.
	// Children inherit the mask and the ignored SIGPIPE; Child resets both before exec.
	sigemptyset(&mask);
	sigaddset(&mask, SIGINT);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGCHLD);
	sigprocmask(SIG_BLOCK, &mask, nullptr);
	signal(SIGPIPE, SIG_IGN);
	int const signal_fd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

	Config    config;
	Listeners listeners;
	try {
		config = read_config(config_path, state_dir, bin_dir);
		prepare_state(config, listeners);
	}
	catch (Config_error const &e) {
		error_line(e.message);
		return 1;
	}
	catch (std::exception const &e) {
		error_line(std::string("cannot use configuration '") + config_path + "': " + e.what());
		return 1;
	}

	Supervisor components(config, listeners, now_ms());

	/* the servers hold their listening sockets now: a dead server refuses its clients */
	listeners.close_all();

	long long deadline = 0;
	bool killed = false;

	while (components.any_running() || components.any_log_open() || components.any_pending()) {

		// 'fds' and 'owners' run in parallel: entry 0 is the signalfd and has no owner, each
		// further entry is the log pipe of the child at the same index.
		std::vector<pollfd> fds { { signal_fd, POLLIN, 0 } };
		std::vector<Child *> owners { nullptr };
		components.for_each_log([&] (Child &c) {
			fds.push_back({ c.log_fd(), POLLIN, 0 });
			owners.push_back(&c);
		});

		long long timeout = components.next_restart_in(now_ms());
		// Clamped at 0, since poll() takes a negative timeout as waiting without end: a deadline
		// missed by 5 ms would otherwise block init.
		if (components.stopping()) timeout = std::max(0ll, deadline - now_ms());

		/* children that are gone but whose log pipe a grandchild holds */
		if (!components.any_running() && timeout < 0) timeout = 200;

		// Capped at an hour, which fits an int; a longer wait is computed anew in the next round.
		// After EINTR 'revents' is still 0 everywhere, so the round goes on to reap().
		int const n = poll(fds.data(), fds.size(), (int)std::min(timeout, 3600000ll));
		if (n < 0 && errno != EINTR) break;

		for (size_t i = 1; i < fds.size(); i++)
			if (fds[i].revents) owners[i]->forward_log();

		if (fds[0].revents) {
			signalfd_siginfo info;
			while (read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
				// SIGCHLD serves only to wake poll(). Several exits can merge into one pending
				// signal, so reap() runs in each round rather than once per signal.
				if (info.ssi_signo == SIGCHLD) continue;
				// A second SIGINT or SIGTERM is read but does not extend the deadline.
				if (!components.stopping()) {
					log_line("[init] stopping all components");
					deadline = now_ms() + STOP_GRACE_MS;
					components.stop(SIGTERM);
				}
			}
		}

		components.reap(now_ms());
		components.restart_due(now_ms());

		// The new deadline keeps poll() from spinning while killed processes are yet to be reaped.
		// SIGKILL is repeated each second if needed, but announced once.
		if (components.stopping() && now_ms() >= deadline && components.any_running()) {
			if (!killed)
				log_line("[init] killing what did not stop within "
				         + std::to_string(STOP_GRACE_MS / 1000) + " s");
			killed = true;
			components.stop(SIGKILL);
			deadline = now_ms() + 1000;
		}

		// With n == 0, poll() timed out without any output, so a log pipe still held open by a
		// leftover process no longer keeps init alive. A pending start does, as the hourly cap
		// also ends in a timeout.
		if (!components.any_running() && !components.any_pending() && n == 0) break;
	}

	// Taken before the final stop() below, so that this call cannot influence the exit status.
	bool const stopped_by_signal = components.stopping();

	/* nothing started by us outlives us */
	components.stop(SIGKILL);
	while (waitpid(-1, nullptr, 0) > 0) ;

	// A stop by signal yields 0 even if a component failed earlier.
	return stopped_by_signal ? 0 : (components.failure() ? 1 : 0);
}
