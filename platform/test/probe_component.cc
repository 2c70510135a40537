/*
 * Component used by the run back-end tests
 *
 * Mirrors its "input" ROM into the report "mirror" on every change, ticks
 * a periodic timer as configured, logs what a "say" input holds, and exits
 * when the input asks for it.
 */

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <time.h>
#include <genode/component.h>
#include <genode/log.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <genode/timer.h>

namespace Probe { struct Main; }

// Reacts to the "dir/input" ROM and to three timers, and logs what happened so that the run can be
// judged from its log and reports. Each timer gets its handler before it is started, and the
// constructor handles the input once by a direct call. After that, _handle_input() picks one
// action by the type of the top node and mirrors input of any other type into a report. The
// "config" ROM is never updated here, so its values stay those read at construction.
struct Probe::Main
{
	// Has to stay the first member: the initializers below use it, and members are initialized in
	// the order of their declaration.
	Genode::Env &_env;

	Genode::Attached_rom_dataspace _config { _env, "config" };
	Genode::Attached_rom_dataspace _input  { _env, "dir/input" };
	Genode::Expanding_reporter     _mirror { _env, "mirror", "sub/mirror" };

	Timer::Connection _timer { _env };
	unsigned          _ticks = 0;
	// Read from _config, which therefore has to be declared earlier. Without the attribute the
	// value is 0 and the timer is never started.
	unsigned const    _max_ticks = _config.xml().attribute_value("ticks", 0u);

	Genode::Signal_handler<Main> _input_handler { _env.ep(), *this, &Main::_handle_input };
	Genode::Signal_handler<Main> _timer_handler { _env.ep(), *this, &Main::_handle_timer };

	/* counts dispatches of several submits in a row */
	unsigned                     _bursts = 0;
	Timer::Connection            _burst_timer { _env };
	Genode::Signal_handler<Main> _burst_handler { _env.ep(), *this, &Main::_handle_burst };
	Genode::Signal_handler<Main> _burst_done    { _env.ep(), *this, &Main::_handle_burst_done };

	/* a periodic timer started off the 10 ms grid, logging where it expires */
	Timer::Connection            _grid_timer { _env };
	unsigned                     _grid_ticks = 0;
	unsigned const               _max_grid_ticks = _config.xml().attribute_value("grid_ticks", 0u);
	Genode::uint64_t             _grid_start_us = 0;
	Genode::Signal_handler<Main> _grid_handler { _env.ep(), *this, &Main::_handle_grid_timer };

	static Genode::uint64_t _monotonic_us()
	{
		timespec t { };
		clock_gettime(CLOCK_MONOTONIC, &t);
		return Genode::uint64_t(t.tv_sec) * 1000000 + Genode::uint64_t(t.tv_nsec) / 1000;
	}

	void _start_grid_timer()
	{
		// Spins until the clock reads exactly this microsecond of a 10 ms period; if the loop
		// misses it, the next chance comes 10 ms later.
		while (_monotonic_us() % 10000 != 3000) { }   /* 3 ms after a grid point */
		// Taken before the timer is started, so a tick that waits its full period cannot count as
		// early.
		_grid_start_us = _monotonic_us();
		_grid_timer.sigh(_grid_handler);
		_grid_timer.trigger_periodic(50 * 1000);
	}

	void _handle_grid_timer()
	{
		Genode::uint64_t const now = _monotonic_us();
		_grid_ticks++;
		// 50 ms is a multiple of 10 ms, so an undisturbed tick has a phase slightly above 3000,
		// while one moved to a grid point would show a phase near 0. Tick 3 is early if it comes
		// less than 150000 us after the start.
		Genode::log("grid tick phase ", now % 10000, " early ",
		            now < _grid_start_us + _grid_ticks * 50000 ? "yes" : "no");
		if (_grid_ticks == _max_grid_ticks) _grid_timer.trigger_periodic(0);
	}

	// The count is never reset, so a second burst logs the total of both.
	void _handle_burst() { _bursts++; }
	void _handle_burst_done() { Genode::log("burst handled ", _bursts, " times"); }

	void _resolve(Genode::Xml_node const &node)
	{
		auto const name = node.attribute_value("name", Genode::String<128>());
		auto const port = node.attribute_value("port", Genode::String<8>());
		addrinfo hints { };
		hints.ai_family = AF_INET;
		hints.ai_socktype = SOCK_STREAM;
		addrinfo *res = nullptr;
		if (getaddrinfo(name.string(), port.string(), &hints, &res) != 0) {
			Genode::log("resolve failed");
			return;
		}
		auto *sa = (sockaddr_in *)res->ai_addr;
		char buf[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf));
		Genode::log("resolved ", (char const *)buf, ":", ntohs(sa->sin_port));
		freeaddrinfo(res);
	}

	void _handle_input()
	{
		_input.update();
		Genode::Xml_node const input = _input.xml();
		if (input.has_type("throw")) throw Genode::Exception();
		if (input.has_type("resolve")) { _resolve(input); return; }
		if (input.has_type("say")) {
			input.with_raw_content([&] (char const *text, Genode::size_t len) {
				Genode::warning("said '", Genode::Cstring(text, len), "'"); });
			return;
		}
		if (input.has_type("burst")) {
			// The submits are made in a row within this handler; the timer then leaves 20 ms for
			// their dispatch before the count is logged.
			for (unsigned i = 0; i < input.attribute_value("n", 1u); i++)
				Genode::Signal_transmitter(_burst_handler).submit();
			_burst_timer.trigger_once(20 * 1000);
			return;
		}
		if (input.has_type("exit")) {
			Genode::log("exiting");
			_env.parent().exit(input.attribute_value("value", 0));
			return;
		}
		// An invalid ROM reads as an empty node, matches no case above and is mirrored with
		// "valid" false.
		_mirror.generate([&] (Genode::Xml_generator &xml) {
			xml.attribute("valid", _input.valid());
			xml.node("copy", [&] { input.with_raw_node([&] (char const *s, Genode::size_t n) { xml.append(s, n); }); });
		});
		Genode::warning("input changed");
	}

	void _handle_timer()
	{
		Genode::log("tick ", ++_ticks, " after ", _timer.elapsed_ms() >= 10 ? "enough" : "too little", " time");
		// A period of 0 stops the timer.
		if (_ticks == _max_ticks) _timer.trigger_periodic(0);
	}

	Main(Genode::Env &env) : _env(env)
	{
		// An exception from the constructor means the destructor does not run, so "probe
		// destroyed" is not logged in this case.
		if (_config.xml().attribute_value("fail", false)) throw Genode::Exception();
		_input.sigh(_input_handler);
		_timer.sigh(_timer_handler);
		_burst_timer.sigh(_burst_done);
		if (_max_ticks) _timer.trigger_periodic(10 * 1000);
		if (_max_grid_ticks) _start_grid_timer();
		_handle_input();
		Genode::error("probe started");
	}

	/* shows that a requested stop runs the destructors */
	~Main() { Genode::log("probe destroyed"); }
};

// Static storage keeps the object alive after this function returns, as its signal handlers refer
// to it, and has its destructor run at a normal exit.
void Component::construct(Genode::Env &env) { static Probe::Main main(env); }
