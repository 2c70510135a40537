/*
 * Periodic timer on the entrypoint for deliveries tried again
 */

#include <sys/timerfd.h>
#include <unistd.h>
#include <platform/run.h>

using namespace Platform;


// Calls _fn periodically through a timer descriptor watched by the entrypoint, from start() until
// stop(). Starting twice or stopping twice has no further effect.
bool Retry_timer::start()
{
	if (_fd >= 0) return true;

	_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (_fd < 0) return false;

	itimerspec its { };
	// 1500 ms become 1 s and 500000000 ns.
	its.it_value    = { time_t(_interval_ms / 1000), long(_interval_ms % 1000) * 1000000 };
	its.it_interval = its.it_value;
	timerfd_settime(_fd, 0, &its, nullptr);
	watch_fd(_ep, _fd, [this] { _handle(); });
	return true;
}


void Retry_timer::stop()
{
	if (_fd < 0) return;
	unwatch_fd(_ep, _fd);
	::close(_fd);
	_fd = -1;
}


void Retry_timer::_handle()
{
	Genode::uint64_t expirations;
	// Reading also resets the expiration count; otherwise the descriptor would stay readable.
	if (read(_fd, &expirations, sizeof(expirations)) != sizeof(expirations)) return;
	_fn();
}
