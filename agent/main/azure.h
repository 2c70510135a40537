/*
 * Azure SDK glue of the agent: result check and the two SDK identities
 */

#pragma once

#include <genode/exception.h>
#include <genode/string.h>

#include <azure/az_core.h>
#include <azure/az_iot.h>

#include <cloudlink/json.h>

#include <cstdint>

namespace Azure {

	struct Exception : Genode::Exception { };

	/* logs "Azure: failed to <what>: error code 0x..." and raises for a failed result */
	void check(az_result result, char const *what);

	using Name = Genode::String<257>;

	/* span over the characters of a text, without its terminator */
	inline az_span span(char const *text)
	{
		return az_span_create((uint8_t *)const_cast<char *>(text),
		                      (int32_t)Genode::strlen(text));
	}

	inline az_span span(Name const &name) { return span(name.string()); }

	/* the characters of 'span' as a text, cut to what 'TEXT' holds */
	template <typename TEXT>
	inline TEXT text(az_span span)
	{
		return TEXT(Genode::Cstring((char const *)az_span_ptr(span),
		                            (Genode::size_t)az_span_size(span)));
	}

	/*
	 * The SDK stores any number of a topic in the status, beyond the range
	 * of the enum, where C++ would read a large one as negative.
	 */
	inline uint32_t status_code(az_iot_status const &status)
	{
		static_assert(sizeof(uint32_t) == sizeof(az_iot_status));
		uint32_t code = 0;
		Genode::memcpy(&code, &status, sizeof(code));
		return code;
	}

	struct IoT_provisioning_client;
	struct IoT_hub_client;
}


/*
 * The SDK client keeps spans into the strings below, so an identity is
 * built in place and never copied.
 */
struct Azure::IoT_provisioning_client
{
	az_iot_provisioning_client client { };

	Name const id_scope;
	Name const registration_id;

	/* the parsed register response refers into these */
	Name         response_topic   { };
	JSON::Object response_payload { };

	IoT_provisioning_client(char const *global_endpoint,
	                        Name const &id_scope, Name const &registration_id)
	:
		id_scope(id_scope), registration_id(registration_id)
	{
		az_iot_provisioning_client_options const options =
			az_iot_provisioning_client_options_default();

		check(az_iot_provisioning_client_init(&client,
		                                      span(global_endpoint),
		                                      span(this->id_scope),
		                                      span(this->registration_id),
		                                      &options),
		      "initialize IoT Provisioning client");
	}

	IoT_provisioning_client(IoT_provisioning_client const &) = delete;
	IoT_provisioning_client &operator = (IoT_provisioning_client const &) = delete;
};


struct Azure::IoT_hub_client
{
	az_iot_hub_client client { };

	Name const host_name;
	Name const device_id;

	/* request IDs keep counting across re-created MQTT clients */
	uint64_t twin_document_count { 0 };
	uint64_t twin_patch_count    { 0 };

	IoT_hub_client(Name const &host_name, Name const &device_id)
	:
		host_name(host_name), device_id(device_id)
	{
		az_iot_hub_client_options const options = az_iot_hub_client_options_default();

		check(az_iot_hub_client_init(&client, span(this->host_name),
		                             span(this->device_id), &options),
		      "initialize IoT Hub client");
	}

	IoT_hub_client(IoT_hub_client const &) = delete;
	IoT_hub_client &operator = (IoT_hub_client const &) = delete;
};
