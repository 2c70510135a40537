/*
 * Device-to-cloud telemetry
 */

#include <genode/log.h>

#include "hub_limits.h"
#include "sdk_text.h"
#include "telemetry.h"
#include "timestamp.h"

using namespace Azure_iot_agent;


// Turns device events and ROM content into JSON messages for the hub. The send() methods and the
// ROM signal handler each build a value and hand it to _send(), which adds the type and publishes
// it, or drops it with a warning while the client slot is empty. Nothing is queued for later.
MQTT::Topic Azure_iot_agent::telemetry_topic(Azure::IoT_hub_client const &hub)
{
	return Azure::sdk_text<MQTT::Topic>("get telemetry publish topic",
		[&] (char *buf, size_t size) {
			return az_iot_hub_client_telemetry_get_publish_topic(&hub.client, nullptr,
			                                                     buf, size, nullptr); });
}


void Device_telemetry::_send(JSON::Object const &value, char const *rom_label)
{
	if (!_client.constructed()) {
		Genode::warning("dropping '", _type, "' telemetry, no IoT Hub client");
		return;
	}

	JSON::Object message;
	message.set("type",  JSON::Object::string(_type));
	message.set("value", value);

	/* the hub would close the connection, and again at each redelivery */
	Genode::size_t const bytes = Genode::strlen(_topic.string()) + Genode::strlen(message.text());
	if (bytes > Hub_limits::MESSAGE_BYTES) {
		Genode::error("not sending '", _type, "' telemetry",
		              rom_label ? " of ROM '" : "", rom_label ? rom_label : "",
		              rom_label ? "'" : "", ": ", bytes, " bytes, more than the hub's limit of ",
		              (Genode::size_t)Hub_limits::MESSAGE_BYTES);
		return;
	}
	_client->publish(_topic, message);
}


void Device_lastboot_telemetry::send()
{
	_rom.update();

	/* an absent ROM is sent as an empty text, the message itself still tells of a boot */
	Genode::String<33> text { };
	if (_rom.valid() && _rom.size())
		text = Genode::String<33>(Genode::Cstring(_rom.local_addr<char const>(), _rom.size()));

	char const  *s   = text.string();
	size_t const len = text.length() ? text.length() - 1 : 0;
	if (len && s[len - 1] == '\n')
		text = Genode::String<33>(Genode::Cstring(s, len - 1));

	_send(JSON::Object::string(text.string()), "lastboot");
}


void Device_connect_telemetry::send(unsigned long retries)
{
	JSON::Object value;
	value.set("retries",   JSON::Object::int64((int64_t)retries));
	value.set("timestamp", JSON::Object::string(
		Cloudlink::timestamp("%Y-%m-%dT%H:%M:%S.0000000Z").string()));
	_send(value);
}


Device_rom_telemetry::Device_rom_telemetry(Genode::Env &env, char const *type,
                                           char const *tag, char const *rom_label,
                                           Mqtt_client_slot &client, MQTT::Topic const &topic)
:
	Device_telemetry(client, topic, type),
	_tag(tag),
	_rom_label(rom_label),
	_rom(env, rom_label),
	_state_handler(env.ep(), *this, &Device_rom_telemetry::_handle_state_update)
{
	_handle_state_update();
	_rom.sigh(_state_handler);
}


void Device_rom_telemetry::_handle_state_update()
{
	_rom.update();
	if (!_rom.valid())
		return;

	Libc::with_libc([&] {
		try {
			JSON::Object const rom = JSON::Parser::parse(_rom.xml());
			if (rom.equals(_last))
				return;

			_last = rom;

			JSON::Object value;
			value.set("tag", JSON::Object::string(_tag.string()));
			value.set("rom", rom);
			_send(value, _rom_label.string());
		} catch (JSON::Exception const &) {
			Genode::error("Failed to parse malformed resource consumption ROM");
		}
	});
}
