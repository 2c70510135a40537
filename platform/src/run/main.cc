/*
 * Start of a component on the run back end
 */

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <genode/log.h>
#include <platform/help.h>
#include <platform/name_service.h>
#include "args.h"
#include "run_backend.h"

/* the component defines exactly one of them */
namespace Component { void construct(Genode::Env &) __attribute__((weak)); }
namespace Libc::Component { void construct(Libc::Env &) __attribute__((weak)); }

int main(int argc, char **argv)
{
	using namespace Platform::Run;

	Args args;
	std::string error;
	if (!parse_args(argc, argv, args, error)) {
		fprintf(stderr, "%s: %s\n%s\n", argv[0], error.c_str(), usage(argv[0]).c_str());
		return 2;
	}
	if (args.help) {
		fputs(help(argv[0]).c_str(), stdout);
		return 0;
	}
	if (args.version) {
		Platform::print_version(argv[0]);
		return 0;
	}
	if (!args.hosts_file.empty() && !Platform::load_host_table(args.hosts_file.c_str(), error)) {
		fprintf(stderr, "%s: hosts file: %s\n%s\n", argv[0], error.c_str(), usage(argv[0]).c_str());
		return 2;
	}

	/* a peer closing a socket must not end the component */
	signal(SIGPIPE, SIG_IGN);

	/*
	 * SIGTERM and SIGINT are a request to stop: taken on the entrypoint,
	 * so the component ends with 0 after the current handler and the
	 * destructors of its objects run (peers see an orderly goodbye)
	 */
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGTERM);
	sigaddset(&stop_signals, SIGINT);
	sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
	int const stop_fd = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);

	/* never destroyed: static objects of the component may outlive main */
	auto *ep      = new Genode::Entrypoint();
	auto *backend = new Backend(args.config, *ep);
	Platform::current_backend(backend);
	auto *env     = new Libc::Env(*backend, *ep);

	backend->watch_fd(stop_fd, [=] {
		signalfd_siginfo info;
		if (read(stop_fd, &info, sizeof(info)) == sizeof(info)) backend->exit(0);
	});

	try {
		if (&Libc::Component::construct) Libc::Component::construct(*env);
		else if (&Component::construct) Component::construct(*env);
		else { Genode::error("component defines no construct function"); return 1; }
	} catch (...) {
		Genode::error("exception during component construction: ",
		              Platform::current_exception_name().c_str());
		fflush(nullptr);
		_Exit(1);
	}

	backend->run();

	fflush(nullptr);
	exit(backend->exit_value());
}
