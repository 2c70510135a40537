/*
 * Report written to a file, kept and written again while the write fails
 *
 * A report that cannot be written (file system full or read-only, a
 * directory in the way) is not dropped: its newest content stays pending
 * and is written again every second from the entrypoint until it lands.
 * The failure and the recovery are logged once each per episode.
 */
#pragma once

#include <string>
#include <platform/backend.h>
#include <platform/run.h>

namespace Platform::Run { class Report_file; }


class Platform::Run::Report_file : public Platform::Report_sink
{
	private:

		std::string const  _path;
		std::string        _pending { };
		bool               _failing = false;
		Retry_timer        _retry;   /* started while failing */

		bool _write(char const *data, Genode::size_t len);

		Report_file(Report_file const &) = delete;
		Report_file &operator = (Report_file const &) = delete;

	public:

		enum { RETRY_INTERVAL_MS = 1000 };

		Report_file(Genode::Entrypoint &ep, std::string const &path)
		:
			_path(path),
			_retry(ep, RETRY_INTERVAL_MS, [this] { _write(_pending.data(), _pending.size()); })
		{ }

		~Report_file();

		void submit(char const *data, Genode::size_t len) override;
};
