/*
 * Cross-process Report sessions in the run back end
 *
 * Client side: a report label whose route is a Unix socket (init points
 * the label there) is sent through a Report session at that socket instead
 * of being written to a file.
 *
 * Server side: init hands a serving component one listening socket per
 * client ("--serve Report:<client>=<fd>"); when the component announces its
 * "Report" root, each socket is served from the entrypoint.
 */

#include <session/report_server.h>

#include "session_sink.h"

#include <genode/log.h>
#include <genode/report_session.h>
#include <genode/root.h>
#include <platform/run.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <sys/stat.h>

using namespace Session_transport;

namespace {

	/* adapts a root to what the transport needs of a service */
	struct Root_backend : Report_backend
	{
		Genode::Root &root;

		Root_backend(Genode::Root &root) : root(root) { }

		Opened open(char const *args) override
		{
			Genode::Session *session = root.session(args);
			auto *report = dynamic_cast<Report::Session *>(session);
			if (!report) { root.close(session); throw Genode::Service_denied(); }

			Genode::Dataspace_capability const ds = report->dataspace();
			int const fd = Platform::dataspace_fd(ds);
			if (ds.size() && fd < 0) { root.close(session); throw Genode::Service_denied(); }

			return { session, fd, ds.size() };
		}

		void submit(void *session, size_t length) override
		{
			dynamic_cast<Report::Session *>((Genode::Session *)session)->submit(length);
		}

		void close(void *session) override { root.close((Genode::Session *)session); }
	};

	struct Ep_watcher : Fd_watcher
	{
		Genode::Entrypoint &ep;

		Ep_watcher(Genode::Entrypoint &ep) : ep(ep) { }

		void watch(int fd, std::function<void()> fn) override { Platform::watch_fd(ep, fd, fn); }
		void unwatch(int fd) override { Platform::unwatch_fd(ep, fd); }
	};

	struct Listener { std::string client; int fd; };

	struct Service
	{
		Root_backend backend;
		Ep_watcher   watcher;
		std::list<std::unique_ptr<Report_server>> servers { };

		Service(Genode::Root &root, Genode::Entrypoint &ep) : backend(root), watcher(ep) { }
	};

	/* state of the run back end's process, one per component */
	std::list<Listener> &listeners() { static std::list<Listener> l; return l; }

	/* never destroyed: at exit the roots they refer to may be gone already */
	std::list<std::unique_ptr<Service>> &services()
	{
		static auto *s = new std::list<std::unique_ptr<Service>>;
		return *s;
	}

	void add_listener(char const *value)
	{
		/* "Report:<client>=<fd>" */
		char const *colon = strchr(value, ':');
		char const *equal = strrchr(value, '=');
		if (!colon || !equal || equal < colon || strncmp(value, "Report", colon - value) != 0) {
			Genode::error("invalid --serve argument '", value, "'");
			return;
		}
		char *end = nullptr;
		long const fd = strtol(equal + 1, &end, 10);
		if (!end || *end || fd < 0) {
			Genode::error("invalid --serve argument '", value, "'");
			return;
		}
		listeners().push_back({ std::string(colon + 1, equal), int(fd) });
	}

	void announce(Genode::Env &env, char const *name, Genode::Root &root)
	{
		if (strcmp(name, "Report") != 0) return;

		services().push_back(std::make_unique<Service>(root, env.ep()));
		Service &service = *services().back();

		for (Listener const &l : listeners())
			service.servers.push_back(std::make_unique<Report_server>(
				l.fd, l.client.c_str(), service.backend, service.watcher));
		listeners().clear();
	}

	Platform::Report_sink *open_sink(Genode::Env &env, char const *label, char const *path)
	{
		struct stat st { };
		if (!path || stat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
			return nullptr;
		return new Session_sink(env.ep(), path, label);
	}

	struct Registration
	{
		Registration()
		{
			Platform::add_option("serve", "Report:CLIENT=FD", add_listener);
			Platform::set_announce_hook(announce);
			Platform::set_report_sink_factory(open_sink);
		}
	} registration;
}
