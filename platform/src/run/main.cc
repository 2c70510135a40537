/*
 * Start of a component on the run back end
 */

#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <genode/log.h>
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
	if (!args.hosts_file.empty() && !Platform::load_host_table(args.hosts_file.c_str(), error)) {
		fprintf(stderr, "%s: hosts file: %s\n%s\n", argv[0], error.c_str(), usage(argv[0]).c_str());
		return 2;
	}

	/* a peer closing a socket must not end the component */
	signal(SIGPIPE, SIG_IGN);

	/* never destroyed: static objects of the component may outlive main */
	auto *ep      = new Genode::Entrypoint();
	auto *backend = new Backend(args.config, *ep);
	Platform::current_backend(backend);
	auto *env     = new Libc::Env(*backend, *ep);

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
