/*
 * Registry of the run back end's extension points
 *
 * Lives in the core library so that extensions registered at static
 * initialisation link into every executable.
 */

#include <cstdio>
#include <cstring>
#include <platform/help.h>
#include <platform/run.h>
#include "extensions.h"

using namespace Platform;

// Stores the factory, hook, options and help text that extensions register, and forwards
// descriptor watches to the current back end. Each stored value is a function-local static, built
// on first use, because a registering constructor in another source file may run before statics at
// file level here would be ready. Setting the factory, hook or help text replaces the earlier one,
// while options add up.
static Report_sink_factory &_factory() { static Report_sink_factory f; return f; }
static Announce_hook       &_hook()    { static Announce_hook h; return h; }

std::vector<Platform::Option> &Platform::options() { static std::vector<Option> o; return o; }

void Platform::set_report_sink_factory(Report_sink_factory f) { _factory() = std::move(f); }
Report_sink_factory const &Platform::report_sink_factory() { return _factory(); }

void Platform::set_announce_hook(Announce_hook h) { _hook() = std::move(h); }
Announce_hook const &Platform::announce_hook() { return _hook(); }

void Platform::add_option(char const *name, char const *value_help, std::function<void(char const *)> fn)
{
	options().push_back(Option { name, value_help, std::move(fn) });
}

// With no current back end the request is dropped silently and fn is never called.
void Platform::watch_fd(Genode::Entrypoint &, int fd, std::function<void()> fn)
{
	if (Backend *b = current_backend()) b->watch_fd(fd, std::move(fn));
}

void Platform::unwatch_fd(Genode::Entrypoint &, int fd)
{
	if (Backend *b = current_backend()) b->unwatch_fd(fd);
}

static char const *&_help() { static char const *text = nullptr; return text; }

Platform::Help::Help(char const *text) { _help() = text; }

char const *Platform::help_text() { return _help(); }

void Platform::print_version(char const *argv0)
{
	char const *slash = std::strrchr(argv0, '/');
	std::printf("%s %s\n", slash ? slash + 1 : argv0, version());
}
