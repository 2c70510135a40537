/*
 * Report written to a file, kept and written again while the write fails
 */

#include <cerrno>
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
			_retry.stop();
		}
		return true;
	}

	if (!_failing)
		Genode::error("failed to write report '", _path.c_str(), "': ", strerror(err),
		              ", trying again every second");
	_failing = true;
	return false;
}


void Report_file::submit(char const *data, Genode::size_t len)
{
	if (_write(data, len)) return;

	/* only the newest content matters */
	_pending.assign(data, len);
	if (!_retry.start())
		Genode::error("report '", _path.c_str(), "': no timer for writing it again: ", strerror(errno));
}
