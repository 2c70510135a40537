/*
 * Report written to a file, kept and written again while the write fails
 */

#include <sys/timerfd.h>
#include <unistd.h>
#include <cstring>
#include <genode/log.h>
#include "report_file.h"
#include "run_backend.h"

using namespace Platform::Run;


Report_file::~Report_file()
{
	/* a last chance before the content is gone with us */
	if (_failing) {
		int const err = write_atomically(_path, _pending.data(), _pending.size());
		if (err)
			Genode::error("report '", _path.c_str(), "' not written: ", strerror(err));
	}
	_disarm_retry();
}


bool Report_file::_write(char const *data, Genode::size_t len)
{
	int const err = write_atomically(_path, data, len);
	if (!err) {
		if (_failing) {
			Genode::log("report '", _path.c_str(), "' written again");
			_failing = false;
			_pending.clear();
			_pending.shrink_to_fit();
			_disarm_retry();
		}
		return true;
	}

	if (!_failing)
		Genode::error("failed to write report '", _path.c_str(), "': ", strerror(err),
		              ", trying again every second");
	_failing = true;
	return false;
}


void Report_file::_arm_retry()
{
	if (_retry_fd >= 0) return;

	_retry_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (_retry_fd < 0) {
		Genode::error("report '", _path.c_str(), "': no timer for writing it again: ", strerror(errno));
		return;
	}
	long const ns = long(RETRY_INTERVAL_MS % 1000) * 1000000;
	itimerspec its { };
	its.it_value    = { RETRY_INTERVAL_MS / 1000, ns };
	its.it_interval = its.it_value;
	timerfd_settime(_retry_fd, 0, &its, nullptr);
	_backend.watch_fd(_retry_fd, [this] { _handle_retry(); });
}


void Report_file::_disarm_retry()
{
	if (_retry_fd < 0) return;
	_backend.unwatch_fd(_retry_fd);
	::close(_retry_fd);
	_retry_fd = -1;
}


void Report_file::_handle_retry()
{
	Genode::uint64_t expirations;
	if (read(_retry_fd, &expirations, sizeof(expirations)) != sizeof(expirations)) return;
	_write(_pending.data(), _pending.size());
}


void Report_file::submit(char const *data, Genode::size_t len)
{
	if (_write(data, len)) return;

	/* only the newest content matters */
	_pending.assign(data, len);
	_arm_retry();
}
