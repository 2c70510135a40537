/*
 * Report sink of the run back end that talks to a Report service
 *
 * The session is opened at construction. A service that cannot be reached
 * then (stalled, not started yet) or that goes away later (killed,
 * restarted by init) loses nothing: the newest report stays pending and
 * the session is opened again every second until the service is back and
 * has the report.
 */

#pragma once

#include <session/report_client.h>

#include <genode/component.h>
#include <platform/backend.h>
#include <platform/run.h>

#include <memory>
#include <string>

namespace Session_transport { class Session_sink; }


class Session_transport::Session_sink : public Platform::Report_sink
{
	private:

		Genode::Entrypoint            &_ep;
		std::string const              _path, _label;
		std::unique_ptr<Report_client> _client { };
		std::string                    _last   { };   /* newest report */
		bool                           _lost     = false;
		Platform::Retry_timer          _retry;   /* started while the service is away */

		void _open(size_t size);
		void _close();
		void _deliver();
		void _service_lost(char const *what);
		void _handle_retry();

		Session_sink(Session_sink const &) = delete;
		Session_sink &operator = (Session_sink const &) = delete;

	public:

		enum { RETRY_INTERVAL_MS = 1000 };

		Session_sink(Genode::Entrypoint &ep, char const *path, char const *label);

		~Session_sink();

		void submit(char const *data, Genode::size_t len) override;
};
