/*
 * Direct methods of the hub
 */

#include <genode/log.h>

#include "contain.h"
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

	Main::Direct_method_response with_message(uint16_t status, char const *message)
	{
		JSON::Object payload { };
		payload.set("message", JSON::Object::string(message));
		return { status, payload };
	}
}


Main::Direct_method_response Main::_start_log_upload()
{
	if (!_file_uploader.constructed())
		return { 500, JSON::Object() };

	/* one at a time: the answer of the first must not be lost */
	if (_file_uploader->running() || _upload_request_id.valid()) {
		Genode::warning("log upload already running, request refused");
		return with_message(409, "an upload of the log files is already running");
	}

	if (auto const status = _file_uploader->start("/etc/log"))
		return { *status, JSON::Object() };

	/* a reset asked for before is not carried out in the middle of the upload */
	_system.hold();
	_note_reset_waits();

	return { 0, JSON::Object(), true };
}


void Main::_note_reset_waits()
{
	if (_system.held() && _system.reset_due())
		Genode::log("reset waits for the running log upload");
}


void Main::_handle_upload_done()
{
	Libc::with_libc([&] { contain("log upload answer", [&] {

		Genode::String<257> const request_id = _upload_request_id;
		_upload_request_id = { };
		if (!request_id.valid() || !_file_uploader.constructed())
			return;

		_publish_direct_method_response(Azure::span(request_id),
		                                { _file_uploader->result(), JSON::Object() });
	}); });

	/* the reset follows the upload's answer as it follows a method's */
	_system.release(system_delay_us);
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
		if (!empty_arguments(args)) malformed();
		else response = _start_log_upload();
	}
	else if (named(name, "reboot")) {
		if (!empty_arguments(args)) malformed();
		else {
			_system.schedule_reboot(system_delay_us);
			_note_reset_waits();
		}
	}
	else if (named(name, "factory_reset")) {
		if (!empty_arguments(args)) malformed();
		else {
			_system.schedule_factory_reset(system_delay_us);
			_note_reset_waits();
		}
	}
	else if (named(name, "test_echo")) {
		try {
			Genode::String<1025> const message { args.get("message").text() };
			Genode::log(message);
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
	Azure::check(az_iot_hub_client_methods_parse_received_topic(
	                 &client, Azure::span(topic), &request),
	             "parse direct method request");

	auto const name = Azure::text<Genode::String<1024>>(request.name);

	Genode::log("received direct method request for '", name, "'");

	/* the SDK accepts an empty request ID, but no response topic can carry it */
	if (!az_span_size(request.request_id)) {
		Genode::error("ignoring direct method request without request ID");
		return;
	}

	Direct_method_response const response = _answer_direct_method(request.name, payload);

	if (response.later) {
		_upload_request_id = Azure::text<Genode::String<257>>(request.request_id);
		return;
	}
	_publish_direct_method_response(request.request_id, response);
}


void Main::_publish_direct_method_response(az_span request_id,
                                           Direct_method_response const &response)
{
	if (!_mqtt_hub_client.constructed())
		return;

	MQTT::Topic const response_topic = Azure::sdk_text<MQTT::Topic>("get direct method response topic",
		[&] (char *buf, size_t size) {
			return az_iot_hub_client_methods_response_get_publish_topic(
				&_hub_client->client, request_id, response.status, buf, size, nullptr); });

	/*
	 * At most once, as the hub's own device libraries answer: on a hub
	 * with Nagle's algorithm a QoS 1 answer costs a delayed-ACK wait
	 * (~40 ms, bench/RESULTS.md). A lost answer ends as the hub's timeout
	 * either way.
	 */
	_mqtt_hub_client->publish(response_topic, response.payload, MQTT::Qos::AT_MOST_ONCE);
}
