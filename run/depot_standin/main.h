/*
 * Stand-in for the depot download service of the demo gateway
 *
 * Reads the agent's 'installation' report and publishes 'download_state':
 * every requested archive and image is "download" at first; after the
 * configured delay the images are "done", one delay later the packages.
 * Images go first because the agent rewrites its deploy file only when the
 * last pending request to finish is a package. What is done stays done (as
 * installed archives stay in a depot), so a repeated request is done at once.
 */

#pragma once

#include <genode/component.h>
#include <genode/log.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <genode/timer.h>

#include <map>
#include <string>
#include <utility>

namespace Depot_standin { struct Main; }

struct Depot_standin::Main
{
	using Path = Genode::String<100>;

	/* node type ("archive" or "image") and path of a requested archive */
	using Key = std::pair<std::string, std::string>;

	Genode::Env &_env;

	Genode::Attached_rom_dataspace _config       { _env, "config" };
	Genode::Attached_rom_dataspace _installation { _env, "installation" };
	Genode::Expanding_reporter     _reporter     { _env, "download_state", "download_state" };
	Timer::Connection              _timer        { _env };

	Genode::uint64_t const _delay_us =
		_config.xml().attribute_value("delay_ms", 2000UL) * 1000;

	std::map<Key, bool> _archives { };   /* value: done */

	Genode::Signal_handler<Main> _installation_handler {
		_env.ep(), *this, &Main::_handle_installation };

	Genode::Signal_handler<Main> _timer_handler {
		_env.ep(), *this, &Main::_handle_timer };

	void _report()
	{
		_reporter.generate([&] (Genode::Xml_generator &xml) {
			for (auto const &[key, done] : _archives) {
				/* requests not listed any more are dropped, installed ones stay */
				xml.node(key.first.c_str(), [&] {
					xml.attribute("path",  key.second.c_str());
					xml.attribute("state", done ? "done" : "download");
				});
			}
		});
	}

	void _handle_installation()
	{
		_installation.update();

		std::map<Key, bool> requested { };
		for (auto const &[key, done] : _archives)
			if (done) requested[key] = true;

		bool pending = false;
		auto add = [&] (char const *type, Genode::Xml_node const &node) {
			Path const path = node.attribute_value("path", Path());
			if (!path.valid())
				return;
			Key const key { type, path.string() };
			if (requested.count(key))
				return;
			Genode::log("downloading ", type, " '", path, "'");
			requested[key] = false;
			pending = true;
		};
		Genode::Xml_node const installation = _installation.xml();
		installation.for_each_sub_node("archive", [&] (Genode::Xml_node const &n) { add("archive", n); });
		installation.for_each_sub_node("image",   [&] (Genode::Xml_node const &n) { add("image", n); });

		_archives = std::move(requested);
		_report();

		if (pending)
			_timer.trigger_once(_delay_us);
	}

	bool _pending(char const *type) const
	{
		for (auto const &[key, done] : _archives)
			if (!done && key.first == type) return true;
		return false;
	}

	void _finish(char const *type)
	{
		for (auto &[key, done] : _archives) {
			if (done || key.first != type) continue;
			done = true;
			Genode::log("downloaded ", type, " '", key.second.c_str(), "'");
		}
		_report();
	}

	void _handle_timer()
	{
		if (_pending("image")) {
			_finish("image");
			if (_pending("archive"))
				_timer.trigger_once(_delay_us);
			return;
		}
		_finish("archive");
	}

	Main(Genode::Env &env) : _env(env)
	{
		_timer.sigh(_timer_handler);
		_installation.sigh(_installation_handler);
		_handle_installation();
	}
};
