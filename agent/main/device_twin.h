/*
 * Device twin state and the generators of its reported properties
 */

#pragma once

#include <genode/component.h>
#include <genode/exception.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <genode/signal.h>
#include <genode/string.h>

#include <cloudlink/json.h>

#include <optional>
#include <string>
#include <vector>

#include "hub_limits.h"

namespace Azure { struct Device_twin; }

namespace Azure_iot_agent {

	class Device_twin_reported_generator;
	class Device_twin_rom_reported_generator;
	class Device_twin_exec_env_state_reported_generator;
	class Config_report;
}


struct Azure::Device_twin
{
	struct Exception : Genode::Exception
	{
		Genode::String<1024> const message;

		Exception(char const *message) : message(message) { }
	};

	JSON::Object desired  { };
	JSON::Object reported { };

	bool reported_sent { false };  /* reported published since its last change */
	bool received      { false };  /* a twin response below 400 arrived */
	bool applied       { false };  /* desired acted on in full */

	/* a document read again that equals the one acted on changes nothing */
	bool applied_already(JSON::Object const &document) const
	{
		return applied && document.equals(desired);
	}

	/*
	 * Mark 'reported' unsent unless the hub's reported properties hold each
	 * of its members as it is (a patch may have been lost while away), a
	 * member held back for its size as missing
	 */
	void compare_reported(JSON::Object const &at_hub);

	/* a member held back from the hub, it would make 'reported' too large */
	struct Held_back { std::string name; Genode::size_t size; };

	/*
	 * 'reported' as the hub takes it: while it is larger than 'limit', its
	 * largest member is held back, as null, so that the hub drops the
	 * stale value it holds of it
	 */
	JSON::Object reported_patch(std::vector<Held_back> &held_back,
	                            Genode::size_t limit = Azure_iot_agent::Hub_limits::TWIN_PROPERTIES_BYTES) const;

	/*
	 * The patch to publish, none if the hub refused an equal one (it would
	 * refuse it again). Logs the members held back when they differ from
	 * those of the previous patch.
	 */
	std::optional<JSON::Object> next_patch();

	void patch_published(Genode::String<257> const &request_id, JSON::Object const &patch)
	{
		_patch_id = request_id;
		_patch    = patch;
	}

	/* an answer of 400 or above; a 400 to the last patch keeps it from being sent again */
	void patch_failed(Genode::String<257> const &request_id, unsigned status);

	/* set the reported member 'name' to an array holding 'value', mark it unsent */
	void report(char const *name, JSON::Object const &value)
	{
		JSON::Object array = JSON::Object::array();
		array.append(value);
		reported.set(name, array);
		reported_sent = false;
	}

	private:

		/*
		 * A patch holds the members' values of its time: 'report'
		 * replaces a value, it changes none in place.
		 */
		Genode::String<257>         _patch_id       { };
		JSON::Object                _patch          { };
		std::optional<JSON::Object> _refused        { };
		std::vector<std::string>    _held_back_last { };
};


class Azure_iot_agent::Device_twin_reported_generator
{
	protected:

		Azure::Device_twin &_twin;
		char const         *_name;

		Device_twin_reported_generator(Azure::Device_twin &twin, char const *name)
		: _twin(twin), _name(name) { }

		void _report(JSON::Object const &value) { _twin.report(_name, value); }
};


/*
 * Reports the XML-shaped JSON of one ROM under its reported name
 */
class Azure_iot_agent::Device_twin_rom_reported_generator : Device_twin_reported_generator
{
	protected:

		/* shapes the ROM's JSON into the reported value */
		using Transform = JSON::Object (*)(JSON::Object const &state);

		Device_twin_rom_reported_generator(Genode::Env &env, char const *rom_label,
		                                   Azure::Device_twin &twin, char const *reported_name,
		                                   Transform transform);

	private:

		Genode::String<64> const _rom_label;

		Transform const _transform;

		Genode::Attached_rom_dataspace _rom;

		Genode::Signal_handler<Device_twin_rom_reported_generator, Genode::Entrypoint> _state_handler;

		void _handle_state_update();

		static JSON::Object _as_is(JSON::Object const &state) { return state; }

	public:

		Device_twin_rom_reported_generator(Genode::Env &env, char const *rom_label,
		                                   Azure::Device_twin &twin,
		                                   char const *reported_name = nullptr)
		:
			Device_twin_rom_reported_generator(env, rom_label, twin, reported_name, _as_is)
		{ }
};


/*
 * State of an execution environment, reduced to its children
 */
class Azure_iot_agent::Device_twin_exec_env_state_reported_generator
:
	public Device_twin_rom_reported_generator
{
	private:

		static JSON::Object _children(JSON::Object const &state);

	public:

		Device_twin_exec_env_state_reported_generator(Genode::Env &env, char const *rom_label,
		                                              Azure::Device_twin &twin,
		                                              char const *reported_name = nullptr)
		:
			Device_twin_rom_reported_generator(env, rom_label, twin, reported_name, _children)
		{ }
};


/*
 * Publishes one configuration document of the desired properties
 *
 * The document is compared with what the configured component reports
 * back, so that a document already in effect is not published again.
 */
class Azure_iot_agent::Config_report
{
	private:

		Genode::Expanding_reporter _reporter;

		Azure::Device_twin &_twin;
		char const         *_name;

	public:

		Config_report(Genode::Env &env, char const *label,
		              Azure::Device_twin &twin, char const *name)
		:
			_reporter(env, "config", label), _twin(twin), _name(name)
		{ }

		/* publish the desired document '_name' unless it is in effect */
		void generate();
};
