/*
 * init: starts the components of one system configuration as processes
 *
 *   init [--state DIR] [--bin DIR] CONFIG
 */

#include "child.h"
#include "config.h"
#include "log.h"
#include "state.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <memory>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Init;

namespace {

	enum { STOP_GRACE_MS = 3000 };

	long long now_ms()
	{
		timespec ts { };
		clock_gettime(CLOCK_MONOTONIC, &ts);
		return ts.tv_sec * 1000ll + ts.tv_nsec / 1000000;
	}

	struct Children
	{
		std::list<std::unique_ptr<Child>> all { };

		bool any_running() const
		{
			for (auto const &c : all) if (c->running()) return true;
			return false;
		}

		bool any_log_open() const
		{
			for (auto const &c : all) if (c->log_fd() >= 0) return true;
			return false;
		}

		void reap(int &first_failure)
		{
			for (;;) {
				int status = 0;
				pid_t const pid = waitpid(-1, &status, WNOHANG);
				if (pid <= 0) return;
				for (auto &c : all)
					if (c->pid() == pid && c->running()) {
						c->exited(status);
						bool const ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
						if (!ok && first_failure == 0) first_failure = 1;
					}
			}
		}

		void kill(int sig)
		{
			for (auto &c : all) if (c->running()) c->kill(sig);
		}
	};

	void usage()
	{
		error_line("usage: init [--state DIR] [--bin DIR] CONFIG");
	}
}


int main(int argc, char **argv)
{
	std::string state_dir, bin_dir, config_path;

	for (int i = 1; i < argc; i++) {
		std::string const arg = argv[i];
		if ((arg == "--state" || arg == "--bin") && i + 1 < argc)
			(arg == "--state" ? state_dir : bin_dir) = argv[++i];
		else if (arg.size() && arg[0] != '-' && config_path.empty())
			config_path = arg;
		else { usage(); return 2; }
	}
	if (config_path.empty()) { usage(); return 2; }

	/* signals are taken from a signalfd, from before the first child on */
	sigset_t mask;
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

	Children children;
	int failure = 0;

	for (Start const &s : config.starts) {
		std::vector<int> keep_fds;
		auto const cmd = command_line(config, s, listeners, keep_fds);
		try {
			children.all.push_back(std::make_unique<Child>(s.name, cmd, keep_fds));
		}
		catch (Child::Start_failed) {
			error_line("cannot start '" + s.name + "': " + strerror(errno));
			failure = 1;
		}
	}

	/* the servers hold their listening sockets now */
	listeners.all.clear();

	bool      stopping = false;
	long long deadline = 0;

	while (children.any_running() || children.any_log_open()) {

		std::vector<pollfd> fds { { signal_fd, POLLIN, 0 } };
		std::vector<Child *> owners { nullptr };
		for (auto &c : children.all)
			if (c->log_fd() >= 0) { fds.push_back({ c->log_fd(), POLLIN, 0 }); owners.push_back(c.get()); }

		int timeout = -1;
		if (stopping) timeout = (int)std::max(0ll, deadline - now_ms());

		/* children that are gone but whose log pipe a grandchild holds */
		if (!children.any_running() && timeout < 0) timeout = 200;

		int const n = poll(fds.data(), fds.size(), timeout);
		if (n < 0 && errno != EINTR) break;

		for (size_t i = 1; i < fds.size(); i++)
			if (fds[i].revents) owners[i]->forward_log();

		if (fds[0].revents) {
			signalfd_siginfo info;
			while (read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
				if (info.ssi_signo == SIGCHLD) continue;
				if (!stopping) {
					log_line("[init] stopping all components");
					stopping = true;
					deadline = now_ms() + STOP_GRACE_MS;
					children.kill(SIGTERM);
				}
			}
		}

		children.reap(failure);

		if (stopping && now_ms() >= deadline) {
			children.kill(SIGKILL);
			deadline = now_ms() + 1000;
		}

		if (!children.any_running() && n == 0) break;
	}

	/* nothing started by us outlives us */
	children.kill(SIGKILL);
	while (waitpid(-1, nullptr, 0) > 0) ;

	return stopping ? 0 : failure;
}
