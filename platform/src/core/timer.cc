/*
 * Timer sessions
 */

#include <genode/timer.h>
#include <platform/backend.h>

using namespace Timer;

// Passes timer requests on to a source opened by the backend, and measures elapsed time as the
// distance of the backend clock from its reading at construction.
Connection::Connection(Genode::Env &env, char const *)
:
	_env(env), _source(env.backend().open_timer(env)), _start_us(env.backend().now_us())
{ }

Connection::~Connection() { }

void Connection::sigh(Genode::Signal_context_capability sigh) { _source->sigh(sigh); }
void Connection::trigger_once(Genode::uint64_t us)            { _source->trigger_once(us); }
void Connection::trigger_periodic(Genode::uint64_t us)        { _source->trigger_periodic(us); }

Genode::uint64_t Connection::elapsed_us() const
{
	return _env.backend().now_us() - _start_us;
}
