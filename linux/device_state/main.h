/*
 * device_state: the state of this Linux machine and of the gateway's own
 * components, as the documents the agent reports
 *
 * Every period (and whenever init's status changes) the documents are made
 * anew; each is submitted only when it changed, since the agent sends
 * telemetry at every change.
 */

#pragma once

#include "boot.h"
#include "environments.h"
#include "modem.h"
#include "state_report.h"
#include "version.h"

#include <genode/component.h>
#include <genode/log.h>
#include <genode/reconstructible.h>
#include <genode/rom.h>
#include <genode/timer.h>

#include <map>
#include <memory>

namespace Device_state { struct Main; }


/* Two signals drive the documents: the timer remakes all but the version, a new status of init
   just the environment ones. Both paths end in _publish, where one State_report per label drops
   unchanged documents. Members initialise in the order declared, so _config has to stay ahead of
   the members that read it, and the constructor sets up the modem and the signals before it runs
   the first round itself. */
struct Device_state::Main
{
	using Command = Genode::String<256>;

	Genode::Env &_env;

	Genode::Attached_rom_dataspace _config      { _env, "config" };
	Genode::Attached_rom_dataspace _init_status { _env, "init_status" };
	Timer::Connection              _timer       { _env };

	/* A configured 200 is raised to 1000; without the attribute a round runs every 60000 ms. */
	Genode::uint64_t const _period_ms =
		std::max(1000UL, _config.xml().attribute_value("period_ms", 60000UL));

	Environments _environments { _config.xml() };

	Command const _mmcli = _config.xml().attribute_value("mmcli", Command("/usr/bin/mmcli"));

	Genode::Constructible<Modem> _modem { };

	/* Made once, so a changed os-release file shows only after this component starts again. */
	std::string const _version = version_document();

	std::map<std::string, std::unique_ptr<State_report>> _reports { };

	bool _init_status_missing_logged = false;

	Genode::Signal_handler<Main> _timer_handler {
		_env.ep(), *this, &Main::_handle_timer };

	Genode::Signal_handler<Main> _init_status_handler {
		_env.ep(), *this, &Main::_handle_init_status };

	void _publish(std::string const &label, std::string const &document)
	{
		/* The first use of a label leaves a null pointer here, which the next line replaces by a
		   report. */
		auto &report = _reports[label];
		if (!report) report = std::make_unique<State_report>(_env, label);
		report->update(document);
	}

	/* the package version the components run: all come from one build */
	static std::string _package_version()
	{
		std::string const built = Platform::version();
		return built.substr(0, built.find(' '));
	}

	void _publish_environments()
	{
		if (!_init_status.valid()) {
			if (!_init_status_missing_logged)
				Genode::log("no status of init yet, no execution-environment state");
			_init_status_missing_logged = true;
			return;
		}
		auto const docs = _environments.documents(_init_status.xml(), _package_version());
		for (auto const &[environment, d] : docs) {
			_publish(environment + "_state", d.state);
			_publish(environment + "_heartbeat_monitor/restart_info", d.restart_info);
		}
	}

	void _handle_init_status()
	{
		_init_status.update();
		_publish_environments();
	}

	void _handle_timer()
	{
		if (auto const lastboot = lastboot_text())
			_publish("lastboot", *lastboot + "\n");
		_publish("version", _version);

		/* Memory use moves without a change of init's status, so the timer remakes these documents
		   too. */
		_init_status.update();
		_publish_environments();

		if (_modem.constructed())
			if (auto const lte = _modem->document())
				_publish("lte_state", *lte);
	}

	Main(Genode::Env &env) : _env(env)
	{
		/* Only an explicit empty mmcli attribute ends up here without a modem, as a missing one
		   has a default. */
		if (_mmcli.valid())
			_modem.construct(_mmcli.string(),
			                 (int)_config.xml().attribute_value("mmcli_timeout_ms", 10000U));
		else
			Genode::log("no mmcli configured, no lte_state");

		_init_status.sigh(_init_status_handler);
		_timer.sigh(_timer_handler);
		/* The timer counts in microseconds: 60000 ms are passed as 60000000. */
		_timer.trigger_periodic(_period_ms * 1000);
		_handle_timer();
		Genode::log("device state every ", _period_ms, " ms");
	}
};
