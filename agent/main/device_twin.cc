/*
 * Generators of the reported properties
 */

#include <genode/log.h>

#include "device_twin.h"

using namespace Azure_iot_agent;


// Feeds ROM content into the reported properties and publishes desired documents as config
// reports. A ROM generator parses its ROM on construction and on each change signal, shapes the
// JSON with its transform and stores it in the shared twin, which becomes unsent.
// Config_report::generate works the other way, comparing the twin's desired and reported values
// before it writes.
Device_twin_rom_reported_generator::
Device_twin_rom_reported_generator(Genode::Env &env, char const *rom_label,
                                   Azure::Device_twin &twin, char const *reported_name,
                                   Transform transform)
:
	Device_twin_reported_generator(twin, reported_name ? reported_name : rom_label),
	_rom_label(rom_label),
	_transform(transform),
	_rom(env, rom_label),
	_state_handler(env.ep(), *this, &Device_twin_rom_reported_generator::_handle_state_update)
{
	_handle_state_update();
	_rom.sigh(_state_handler);
}


void Device_twin_rom_reported_generator::_handle_state_update()
{
	_rom.update();
	// Without valid content the value reported last stays in the twin.
	if (!_rom.valid())
		return;

	// Signal handlers run outside the libc context, which the JSON code needs.
	Libc::with_libc([&] {
		try {
			// An exception from parsing or from the transform skips the report, so the earlier
			// value is kept.
			_report(_transform(JSON::Parser::parse(_rom.xml())));
		} catch (JSON::Exception const &) {
			Genode::error("Failed to report malformed '", _rom_label, "' ROM");
		}
	});
}


JSON::Object Device_twin_exec_env_state_reported_generator::_children(JSON::Object const &state)
{
	JSON::Object result;
	result.set("@type", state.get("@type"));

	JSON::Object const content = state.get("@content");
	content.expect(json_type_array);

	JSON::Object children = JSON::Object::array();
	for (unsigned i = 0; i < content.length(); i++) {
		JSON::Object const element = content.at(i);
		if (element.string_value<64>("@type") != "child")
			continue;

		JSON::Object child;
		// Only these four members are copied. A child lacking one raises an exception, which
		// abandons the whole report and not just that child.
		for (char const *key : { "@type", "binary", "name", "version" })
			child.set(key, element.get(key));
		children.append(child);
	}
	result.set("@content", children);
	return result;
}


void Config_report::generate()
{
	try {
		if (!_twin.desired.has(_name))
			return;

		JSON::Object const desired = _twin.desired.get(_name);

		if (_twin.reported.has(_name)) {
			JSON::Object const reported = _twin.reported.get(_name);

			// Reported values are wrapped in an array of one, so a desired document D counts as in
			// effect when [D] is reported.
			bool const single = reported.type() == json_type_array && reported.length() == 1;
			if (single && reported.at(0).equals(desired))
				return;

			if (!single)
				Genode::warning("reported '", _name, "' seems to be malformed");
		}

		// Reached if nothing is reported yet, if the values differ, or if the reported value is
		// malformed.
		desired.xml(_reporter);
	}
	catch (JSON::Exception const &) {
		Genode::error("failed to generate '", _name, "' config report");
	}
}
