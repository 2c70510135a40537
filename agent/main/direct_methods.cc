/*
 * Direct methods of the hub
 */

#include <genode/log.h>

#include "main.h"
#include "sdk_text.h"

using namespace Azure_iot_agent;


namespace {

	/* a JSON object without members */
	bool empty_arguments(JSON::Object const &args)
	{
		// An array or a string has no members either, but it is refused here, so the caller
		// answers 400.
		if (args.type() != json_type_object)
			return false;

		bool any = false;
		args.for_each_member([&] (char const *, JSON::Object const &) { any = true; });
		return !any;
	}

	bool named(az_span name, char const *method)
	{
		// The whole name must match, case included: "Reboot" or "reboot2" ends up as an unknown
		// method with 404.
		return az_span_is_content_equal(name, Azure::span(method));
	}

	// Two seconds. The restart is scheduled before the response is published, so this delay gives
	// the answer time to reach the hub.
	Genode::uint64_t const system_delay_us = 2000000;
}


Main::Direct_method_response
Main::_answer_direct_method(az_span name, JSON::Object const &args)
{
	Direct_method_response response { 200, JSON::Object() };

	auto malformed = [&] {
		Genode::error("malformed arguments");
		response.status = 400;
	};

	if (named(name, "upload_log_files")) {
		// The upload blocks, so the response leaves only after it has ended, with the upload's own
		// status as the method's status.
		if (!empty_arguments(args)) malformed();
		else response.status = _file_uploader.constructed()
		                     ? _file_uploader->upload_directory("/etc/log") : 500;
	}
	else if (named(name, "reboot")) {
		if (!empty_arguments(args)) malformed();
		else _system.schedule_reboot(system_delay_us);
	}
	else if (named(name, "factory_reset")) {
		if (!empty_arguments(args)) malformed();
		else _system.schedule_factory_reset(system_delay_us);
	}
	else if (named(name, "test_echo")) {
		try {
			Genode::String<1025> const message { args.get("message").text() };
			Genode::log(message);
			// Set last, so a message that raises above is answered with 400 and an empty payload.
			response.payload = args;
		}
		catch (JSON::Exception const &) { malformed(); }
	}
	else {
		Genode::error("unknown direct method");
		response.status = 404;
	}
	return response;
}


void Main::_on_direct_method(MQTT::Topic const &topic, JSON::Object const &payload)
{
	az_iot_hub_client const &client = _hub_client->client;

	az_iot_hub_client_method_request request { };
	// The name and request ID in the parsed request are slices of the topic text, not copies, so
	// they last only as long as the topic.
	Azure::check(az_iot_hub_client_methods_parse_received_topic(
	                 &client, Azure::span(topic), &request),
	             "parse direct method request");

	Genode::String<1024> const name {
		Genode::Cstring((char const *)az_span_ptr(request.name),
		                (Genode::size_t)az_span_size(request.name)) };

	Genode::log("received direct method request for '", name, "'");

	/* the SDK accepts an empty request ID, but no response topic can carry it */
	if (!az_span_size(request.request_id)) {
		Genode::error("ignoring direct method request without request ID");
		return;
	}

	Direct_method_response const response = _answer_direct_method(request.name, payload);

	// The status travels in the topic, not in the payload: 404 for request 7 gives
	// "$iothub/methods/res/404/?$rid=7".
	MQTT::Topic const response_topic = Azure::sdk_text<MQTT::Topic>("get direct method response topic",
		[&] (char *buf, size_t size) {
			return az_iot_hub_client_methods_response_get_publish_topic(
				&client, request.request_id, response.status, buf, size, nullptr); });

	_mqtt_hub_client->publish(response_topic, response.payload);
}
