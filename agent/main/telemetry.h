/*
 * Device-to-cloud telemetry
 */

#pragma once

#include <genode/component.h>
#include <genode/reconstructible.h>
#include <genode/rom.h>
#include <genode/signal.h>
#include <genode/string.h>

#include <cloudlink/json.h>
#include <cloudlink/mqtt_client.h>

#include "azure.h"

namespace Azure_iot_agent {

	using Mqtt_client_slot = Genode::Constructible<MQTT::Client>;

	/* topic of device-to-cloud messages of the hub identity */
	MQTT::Topic telemetry_topic(Azure::IoT_hub_client const &hub);

	class Device_telemetry;
	class Device_lastboot_telemetry;
	class Device_connect_telemetry;
	class Device_rom_telemetry;
}


/*
 * Common part: a message { "type": ..., "value": ... } on the telemetry topic
 *
 * The client is referenced by its slot because the hub's MQTT client is
 * rebuilt on credential renewal while the telemetry objects live on.
 */
class Azure_iot_agent::Device_telemetry
{
	protected:

		Mqtt_client_slot &_client;
		MQTT::Topic const _topic;
		char const        *_type;

		Device_telemetry(Mqtt_client_slot &client, MQTT::Topic const &topic, char const *type)
		: _client(client), _topic(topic), _type(type) { }

		/* a message larger than the hub takes is not sent, 'rom_label' names its source */
		void _send(JSON::Object const &value, char const *rom_label = nullptr);
};


class Azure_iot_agent::Device_lastboot_telemetry : Device_telemetry
{
	private:

		Genode::Attached_rom_dataspace _rom;

	public:

		Device_lastboot_telemetry(Genode::Env &env, Mqtt_client_slot &client, MQTT::Topic const &topic)
		: Device_telemetry(client, topic, "lastboot"), _rom(env, "lastboot") { }

		void send();
};


class Azure_iot_agent::Device_connect_telemetry : Device_telemetry
{
	public:

		Device_connect_telemetry(Mqtt_client_slot &client, MQTT::Topic const &topic)
		: Device_telemetry(client, topic, "connect") { }

		void send(unsigned long retries);
};


class Azure_iot_agent::Device_rom_telemetry : Device_telemetry
{
	private:

		Genode::String<32> const _tag;
		Genode::String<64> const _rom_label;

		Genode::Attached_rom_dataspace _rom;

		Genode::Signal_handler<Device_rom_telemetry, Genode::Entrypoint> _state_handler;

		JSON::Object _last { };

		void _handle_state_update();

	public:

		Device_rom_telemetry(Genode::Env &env, char const *type, char const *tag,
		                     char const *rom_label, Mqtt_client_slot &client,
		                     MQTT::Topic const &topic);
};
