/*
 * The components of a configuration as init runs them: started, reaped,
 * restarted as their policy says, and stopped
 */

#pragma once

#include "child.h"
#include "config.h"
#include "state.h"
#include "status.h"

#include <functional>
#include <list>
#include <memory>

namespace Init { class Supervisor; }


class Init::Supervisor
{
	private:

		struct Component
		{
			Start const           &start;
			std::unique_ptr<Child> child { };
			unsigned               restarts   = 0;
			unsigned long          delay_ms   = start.restart.delay_ms;
			long long              started_ms = 0;
			long long              restart_at = -1;   /* due time of a pending restart or repeat */
			int                    wait_status = -1;  /* of the last run */
		};

		Config const                      &_config;
		std::list<Component>               _components { };
		std::list<std::unique_ptr<Child>>  _ended      { };   /* their log pipes are still open */
		bool                               _stopping   = false;
		bool                               _failure    = false;
		Status_file                        _status     { _config.state_dir };

		void _start(Component &, Listeners const &, long long now_ms);
		void _ended_by(Component &, int status, long long now_ms);
		void _publish_status();   /* status.cc */

		/* schedules the next run of a repeated component, logged as 'what' */
		void _repeat(Component &, std::string const &what, long long now_ms);

		Supervisor(Supervisor const &) = delete;
		Supervisor &operator = (Supervisor const &) = delete;

	public:

		/* starts every component; 'listeners' are the services' first sockets */
		Supervisor(Config const &, Listeners const &listeners, long long now_ms);

		/* calls 'fn' for each child whose log is open */
		void for_each_log(std::function<void(Child &)> const &fn);

		/* reaps ended children and schedules their restarts */
		void reap(long long now_ms);

		/* starts the components whose restart is due */
		void restart_due(long long now_ms);

		/* milliseconds until the next restart is due, -1 for none */
		long long next_restart_in(long long now_ms) const;

		/* from now on nothing is restarted; sends 'sig' to what runs */
		void stop(int sig);

		bool stopping()      const { return _stopping; }
		bool any_running()   const;
		bool any_log_open()  const;
		bool any_pending()   const;

		/* a component failed to start or ended with anything but 0 */
		bool failure() const { return _failure; }
};
