/*
 * The components of a configuration as init runs them
 */

#include "supervisor.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/wait.h>

using namespace Init;


Supervisor::Supervisor(Config const &config, Listeners const &listeners, long long now_ms)
:
	_config(config)
{
	// Each component keeps a reference to its start node, so the configuration must outlive the
	// supervisor.
	for (Start const &s : config.starts) {
		_components.push_back(Component { s });
		if (s.repeat.enabled && !s.repeat.at_start)
			_repeat(_components.back(), "starting '" + s.name + "' in ", now_ms);
		else
			_start(_components.back(), listeners, now_ms);
	}
}


// Only sets the due time; restart_due() does the start once 'now_ms' reaches it.
void Supervisor::_repeat(Component &c, std::string const &what, long long now_ms)
{
	c.restart_at = now_ms + (long long)c.start.repeat.interval_ms;
	log_line("[init] " + what + std::to_string(c.start.repeat.interval_ms) + " ms");
}


void Supervisor::_start(Component &c, Listeners const &listeners, long long now_ms)
{
	std::vector<int> keep_fds;
	auto const cmd = command_line(c.start, listeners, keep_fds);
	c.started_ms = now_ms;
	try {
		c.child = std::make_unique<Child>(c.start.name, cmd, keep_fds);
		_publish_status();
		return;
	}
	catch (Child::Start_failed) {
		error_line("cannot start '" + c.start.name + "': " + strerror(errno));
	}
	c.child.reset();
	// A failed start is recorded as an exit with value 127, so it follows the same restart policy
	// as a failing run.
	_ended_by(c, W_EXITCODE(127, 0), now_ms);
	_publish_status();
}


void Supervisor::_ended_by(Component &c, int status, long long now_ms)
{
	bool const ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	c.wait_status = status;
	if (!ok && !_stopping) _failure = true;

	/* exit value 0 is the component's own wish: to end, or to run again later */
	if (ok && !_stopping && c.start.repeat.enabled) {
		c.delay_ms = c.start.restart.delay_ms;
		_repeat(c, "running '" + c.start.name + "' again in ", now_ms);
	}
	if (ok || _stopping || !c.start.restart.enabled) return;

	// With a delay of 100 and a cap of 400, quick failures wait 100, 200, 400, 400 ms; a run of at
	// least 400 ms brings the next wait back to 100.
	Restart_policy const &policy = c.start.restart;

	/* a long enough run shows the component works again */
	if (now_ms - c.started_ms >= (long long)policy.max_delay_ms)
		c.delay_ms = policy.delay_ms;

	c.restart_at = now_ms + (long long)c.delay_ms;
	c.restarts++;
	log_line("[init] restarting '" + c.start.name + "' in " + std::to_string(c.delay_ms)
	         + " ms (restart " + std::to_string(c.restarts) + ")");
	// Doubled only after the current delay was used and logged, so the new value counts for the
	// next failure.
	c.delay_ms = std::min(c.delay_ms * 2, policy.max_delay_ms);
}


void Supervisor::for_each_log(std::function<void(Child &)> const &fn)
{
	for (Component &c : _components)
		if (c.child && c.child->log_fd() >= 0) fn(*c.child);
	for (auto &child : _ended)
		if (child->log_fd() >= 0) fn(*child);
}


// Loops until waitpid() has nothing more to report, since several children may have ended by the
// time of one call.
void Supervisor::reap(long long now_ms)
{
	for (;;) {
		int status = 0;
		pid_t const pid = waitpid(-1, &status, WNOHANG);
		if (pid <= 0) break;
		// An ended child stays with its component until the restart, so running() keeps an old pid
		// that the system has reused from matching.
		for (Component &c : _components)
			if (c.child && c.child->pid() == pid && c.child->running()) {
				c.child->exited(status, _stopping);
				_ended_by(c, status, now_ms);
				_publish_status();
			}
	}

	_ended.remove_if([] (std::unique_ptr<Child> const &child) { return child->log_fd() < 0; });
}


void Supervisor::restart_due(long long now_ms)
{
	for (Component &c : _components) {
		if (c.restart_at < 0 || now_ms < c.restart_at || _stopping) continue;
		// Cleared before the start, because a start that fails sets a new due time through
		// _ended_by().
		c.restart_at = -1;

		/* what a helper of the old process still writes is forwarded to the end */
		if (c.child && c.child->log_fd() >= 0) _ended.push_back(std::move(c.child));

		/* a restarted service listens anew: clients that came meanwhile were refused */
		Listeners listeners;
		try {
			if (c.start.provides_report) listen_for(_config, c.start, listeners);
		}
		catch (Config_error const &e) {
			error_line(e.message);
			c.child.reset();
			// Sockets that cannot be made count as an exit with value 1, so the restart policy may
			// schedule another try.
			_ended_by(c, W_EXITCODE(1, 0), now_ms);
			_publish_status();
			continue;
		}
		_start(c, listeners, now_ms);
	}
}


long long Supervisor::next_restart_in(long long now_ms) const
{
	long long next = -1;
	for (Component const &c : _components)
		if (c.restart_at >= 0) {
			// An overdue restart gives 0, which stays distinct from -1 for none.
			long long const in = std::max(0ll, c.restart_at - now_ms);
			next = next < 0 ? in : std::min(next, in);
		}
	return next;
}


void Supervisor::stop(int sig)
{
	_stopping = true;
	for (Component &c : _components) {
		// Cancels pending runs too, so any_pending() turns false at once.
		c.restart_at = -1;
		if (c.child && c.child->running()) c.child->kill(sig);
	}
}


bool Supervisor::any_running() const
{
	return std::any_of(_components.begin(), _components.end(),
		[] (Component const &c) { return c.child && c.child->running(); });
}


bool Supervisor::any_log_open() const
{
	return !_ended.empty() || std::any_of(_components.begin(), _components.end(),
		[] (Component const &c) { return c.child && c.child->log_fd() >= 0; });
}


bool Supervisor::any_pending() const
{
	return std::any_of(_components.begin(), _components.end(),
		[] (Component const &c) { return c.restart_at >= 0; });
}
