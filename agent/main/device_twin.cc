/*
 * Generators of the reported properties
 */

#include <genode/log.h>

#include "device_twin.h"

using namespace Azure_iot_agent;


void Azure::Device_twin::compare_reported(JSON::Object const &at_hub)
{
	std::vector<Held_back> held_back;
	reported_patch(held_back).for_each_member([&] (char const *name, JSON::Object const &value) {
		bool const same = value.type() == json_type_null
		                ? !at_hub.has(name)
		                : at_hub.has(name) && at_hub.get(name).equals(value);
		if (!same)
			reported_sent = false; });
}


JSON::Object Azure::Device_twin::reported_patch(std::vector<Held_back> &held_back,
                                                Genode::size_t limit) const
{
	struct Member { char const *name; JSON::Object value; Genode::size_t size; bool held; };

	std::vector<Member> members;
	Genode::size_t total = 0;
	reported.for_each_member([&] (char const *name, JSON::Object const &value) {
		Genode::size_t const size = Hub_limits::member_size(name, value);
		members.push_back({ name, value, size, false });
		total += size; });

	/* the largest first, the one named first of equal ones */
	while (total > limit) {
		Member *largest = nullptr;
		for (Member &m : members)
			if (!m.held && (!largest || m.size > largest->size))
				largest = &m;
		largest->held = true;
		total -= largest->size;
		held_back.push_back({ largest->name, largest->size });
	}

	JSON::Object patch;
	for (Member const &m : members)
		patch.set(m.name, m.held ? JSON::Object(nullptr, false) : m.value);
	return patch;
}


namespace {

	struct Held_back_list
	{
		std::vector<Azure::Device_twin::Held_back> const &list;

		void print(Genode::Output &out) const
		{
			for (auto const &m : list)
				Genode::print(out, &m == &list.front() ? "" : ", ",
				              "'", m.name.c_str(), "' (", m.size, " bytes)");
		}
	};
}


std::optional<JSON::Object> Azure::Device_twin::next_patch()
{
	std::vector<Held_back> held_back;
	JSON::Object const patch = reported_patch(held_back);

	if (_refused && patch.equals(*_refused))
		return { };

	std::vector<std::string> names;
	for (Held_back const &m : held_back)
		names.push_back(m.name);

	if (names != _held_back_last) {
		if (held_back.empty())
			Genode::log("reported properties fit the hub's limit again");
		else
			Genode::error("reported properties exceed the hub's limit of ",
			              (Genode::size_t)Hub_limits::TWIN_PROPERTIES_BYTES,
			              " bytes, not reporting ", Held_back_list { held_back });
		_held_back_last = names;
	}
	return patch;
}


void Azure::Device_twin::patch_failed(Genode::String<257> const &request_id, unsigned status)
{
	if (status != 400 || request_id != _patch_id)
		return;

	Genode::warning("IoT Hub refused reported properties '", request_id,
	                "', not sending them again until they change");
	_refused = _patch;
}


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
