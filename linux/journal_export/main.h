/*
 * journal_export: keeps the gateway's recent journal as a file of the
 * agent's log folder, so that a log upload carries it
 *
 * It follows "journalctl --unit=<unit> --follow --merge
 * --output=short-iso-precise" (starting with the last 'lines' entries) into
 * a bounded file with one rotated predecessor. Following alone would show
 * only entries of the boot ID this process sees, which in a container's
 * sandbox (a fresh /proc) is not the journal's; '--merge' lifts that, and
 * the entries before a reboot come along. What journalctl says on stderr ("No journal files
 * were found", the hint that the user may not read the system journal) is
 * logged once per text. A journalctl that cannot be run ends the component
 * with 0, so nothing restarts it; one that ends is run again after a delay
 * that doubles up to ten minutes.
 */

#pragma once

#include "bounded_log.h"
#include "../common/child_process.h"

#include <genode/component.h>
#include <genode/log.h>
#include <genode/reconstructible.h>
#include <genode/rom.h>
#include <genode/timer.h>
#include <platform/fd_watch.h>

#include <set>
#include <string>

namespace Journal_export { struct Main; }


struct Journal_export::Main
{
	using Text = Genode::String<256>;

	enum : Genode::uint64_t { MAX_RETRY_MS = 600000 };
	enum : size_t { MAX_LINE = 16384, MAX_SAID = 20 };

	Genode::Env &_env;

	Genode::Attached_rom_dataspace _config { _env, "config" };
	Timer::Connection              _timer  { _env };

	Text const _journalctl = _config.xml().attribute_value("journalctl", Text("/usr/bin/journalctl"));
	Text const _unit       = _config.xml().attribute_value("unit", Text("iot-gateway"));
	unsigned const _lines  = _config.xml().attribute_value("lines", 1000U);

	Genode::uint64_t const _first_retry_ms =
		std::max(1000UL, _config.xml().attribute_value("retry_ms", 10000UL));

	Bounded_log _log {
		_config.xml().attribute_value("path", Text("/etc/log/journal.log")).string(),
		_config.xml().attribute_value("max_bytes", 1048576UL) };

	Genode::Constructible<Linux::Child_process> _process   { };
	Genode::Constructible<Platform::Fd_watch>   _out_watch { };
	Genode::Constructible<Platform::Fd_watch>   _err_watch { };

	std::string           _out_partial { }, _err_partial { };
	std::set<std::string> _said        { };
	Genode::uint64_t      _retry_ms    = _first_retry_ms;
	Genode::uint64_t      _started_ms  = 0;

	Genode::Signal_handler<Main> _retry_handler { _env.ep(), *this, &Main::_handle_retry };

	void _say_once(std::string const &line)
	{
		if (line.empty() || _said.count(line) || _said.size() >= MAX_SAID) return;
		_said.insert(line);
		Genode::warning("journalctl: ", line.c_str());
	}

	/* complete lines of 'partial' go to 'fn'; an overlong one is cut */
	template <typename FN>
	static void _lines_of(std::string &partial, FN const &fn)
	{
		size_t start = 0;
		for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
			fn(partial.substr(start, nl - start));
		partial.erase(0, start);
		if (partial.size() > MAX_LINE) { fn(partial); partial.clear(); }
	}

	/* false at the end of the stream */
	static bool _read(int fd, std::string &into)
	{
		char buf[8192];
		ssize_t const n = ::read(fd, buf, sizeof(buf));
		if (n > 0) { into.append(buf, (size_t)n); return true; }
		return n < 0 && (errno == EAGAIN || errno == EINTR);
	}

	void _on_out(unsigned)
	{
		bool const open = _read(_process->out_fd(), _out_partial);
		_lines_of(_out_partial, [&] (std::string const &line) { _log.append(line); });
		if (!open) _ended();
	}

	void _on_err(unsigned)
	{
		bool const open = _read(_process->err_fd(), _err_partial);
		_lines_of(_err_partial, [&] (std::string const &line) { _say_once(line); });
		if (!open) _err_watch.destruct();
	}

	void _ended()
	{
		if (!_out_partial.empty()) { _log.append(_out_partial); _out_partial.clear(); }
		if (_err_watch.constructed()) _on_err(0);
		_out_watch.destruct();
		_err_watch.destruct();
		_process->wait(1000);
		_process->stop();
		int const status = _process->wait_status();
		_process.destruct();

		/* a long enough run shows journalctl works again */
		if (_timer.elapsed_ms() - _started_ms >= MAX_RETRY_MS) _retry_ms = _first_retry_ms;
		Genode::warning("journalctl ended with ", Linux::describe_wait_status(status).c_str(),
		                ", following the journal again in ", _retry_ms / 1000, " s");
		_timer.trigger_once(_retry_ms * 1000);
		_retry_ms = std::min<Genode::uint64_t>(_retry_ms * 2, MAX_RETRY_MS);
	}

	void _start()
	{
		try {
			_process.construct(std::vector<std::string> {
				_journalctl.string(), std::string("--unit=") + _unit.string(), "--follow", "--merge",
				"--lines=" + std::to_string(_lines), "--output=short-iso-precise", "--no-pager" });
		}
		catch (Linux::Child_process::Start_failed const &e) {
			Genode::error("cannot run '", _journalctl, "': ", e.reason.c_str(),
			              ", the journal is not exported");
			_env.parent().exit(0);
			return;
		}
		_started_ms = _timer.elapsed_ms();
		_out_watch.construct(_env.ep(), _process->out_fd(), Platform::Fd_watch::READ,
		                     [this] (unsigned ready) { _on_out(ready); });
		_err_watch.construct(_env.ep(), _process->err_fd(), Platform::Fd_watch::READ,
		                     [this] (unsigned ready) { _on_err(ready); });
	}

	void _handle_retry() { if (!_process.constructed()) _start(); }

	Main(Genode::Env &env) : _env(env)
	{
		_timer.sigh(_retry_handler);
		Genode::log("exporting the journal of unit '", _unit, "'");
		_start();
	}
};
