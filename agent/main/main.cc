/*
 * The cloud agent: start-up, connection state machine, provisioning and
 * the IoT Hub session
 */

#include <malloc.h>

#include <genode/host_path.h>
#include <genode/log.h>

#include "credential_paths.h"
#include "registration_id.h"
#include "sdk_text.h"
#include "with_main.h"

using namespace Azure_iot_agent;

Main *Azure_iot_agent::main_object = nullptr;

namespace {

	char const *const global_endpoint = GW_DPS_GLOBAL_ENDPOINT;

	using MQTT::Topic;
	using Azure::sdk_text;

	/* plain functions for the MQTT client, which passes no context */
	void provisioning_connect_callback(unsigned long count)
	{
		with_main("IoT DPS connection set-up", [&] (Main &main) {
			main._on_mqtt_provisioning_client_connect(count); });
	}

	void register_callback(Topic const &topic, JSON::Object const &payload)
	{
		// Unlike the connection callbacks, those for messages ask for JSON errors to be handed on
		// to the MQTT client.
		with_main("provisioning response", [&] (Main &main) {
			main._on_register(topic, payload); }, Json_errors::PASS_TO_MQTT_CLIENT);
	}

	void hub_connect_callback(unsigned long retries)
	{
		with_main("IoT Hub connection set-up", [&] (Main &main) {
			main._on_mqtt_hub_client_connect(retries); });
	}

	void twin_response_callback(Topic const &topic, JSON::Object const &payload)
	{
		with_main("twin response", [&] (Main &main) {
			main._on_twin_response(topic, payload); }, Json_errors::PASS_TO_MQTT_CLIENT);
	}

	void direct_method_callback(Topic const &topic, JSON::Object const &payload)
	{
		with_main("direct method", [&] (Main &main) {
			main._on_direct_method(topic, payload); }, Json_errors::PASS_TO_MQTT_CLIENT);
	}

	/* each start of a timer installs its handler again, just before */
	void start_periodic(Timer::Connection &timer, Genode::Signal_context_capability handler,
	                    Genode::uint64_t period_us)
	{
		timer.sigh(handler);
		timer.trigger_periodic(period_us);
	}

	/* new MQTT client in its slot, with the credentials of the device */
	void rebuild_mqtt_client(Genode::Constructible<MQTT::Client> &slot,
	                         Genode::Env &env, Main::Name const &client_id)
	{
		slot.destruct();
		slot.construct(env, client_id,
		               Platform::host_path(Azure::ca_path).string(),
		               Platform::host_path(Azure::cert_path).string(),
		               Platform::host_path(Azure::key_path).string(),
		               Azure::ca_path);
	}
}


/*
 * Start-up
 */

void Main::start()
{
	// When this stays false, no timer is started and no signal handler installed, so the agent
	// does nothing further.
	bool configured = false;
	Libc::with_libc([&] { configured = _configure(); });
	if (!configured)
		return;

	// Installed only after the configuration succeeded, because an update leads to CONNECT_DPS,
	// which needs the provisioning client built there.
	_certificate_rom.sigh(_certificate_handler);
	_private_key_rom.sigh(_private_key_handler);

	_state = CONNECT_DPS;

	// One step every 200 ms. The state is set before, so the first tick already connects.
	start_periodic(_state_timer, _state_timer_handler, 200000);
}


namespace {

	/* content that is no XML would read as an empty node without attributes */
	bool well_formed(Genode::Attached_rom_dataspace const &rom)
	{
		if (!rom.valid())
			return true;

		try {
			Genode::Xml_node const node(rom.local_addr<char const>(), rom.size());
			return true;
		}
		catch (Genode::Xml_node::Invalid_syntax const &) { return false; }
	}

	using Attribute_list = Genode::String<200>;

	void append(Attribute_list &list, auto const &... item)
	{
		list = list.valid() ? Attribute_list(list, ", ", item...) : Attribute_list(item...);
	}

	/* what 'agent_config' may hold */
	char const *const REQUIRED_ATTRIBUTES[] { "arch", "iot_hub_hostname", "iot_dps_id_scope" };
	char const *const OPTIONAL_ATTRIBUTE    { "depot_download_requests_max" };

	bool known_attribute(Genode::Xml_attribute const &attribute)
	{
		for (char const *name : REQUIRED_ATTRIBUTES)
			if (attribute.name() == name)
				return true;
		return attribute.name() == OPTIONAL_ATTRIBUTE;
	}

	/* named, so that a person knows which one to add or spell right */
	Attribute_list missing_attributes(Genode::Xml_node const &config)
	{
		Attribute_list list;
		for (char const *name : REQUIRED_ATTRIBUTES) {
			if (!config.has_attribute(name))
				append(list, "'", name, "'");
			else if (Genode::strcmp(name, "arch") != 0
			      && !config.attribute_value(name, Main::Name()).valid())
				append(list, "'", name, "' (empty)");
		}
		return list;
	}

	/* where a required attribute is missing, a misspelt one is among these */
	Attribute_list unknown_attributes(Genode::Xml_node const &config)
	{
		Attribute_list list;
		config.for_each_attribute([&] (Genode::Xml_attribute const &attribute) {
			if (!known_attribute(attribute))
				append(list, "'", attribute.name(), "'"); });
		return list;
	}
}


bool Main::_configure()
{
	if (!well_formed(_config_rom)) {
		Genode::error("'agent_config' is not valid XML");
		return false;
	}

	Genode::Xml_node const config = _config_rom.xml();

	auto const arch     = config.attribute_value("arch",             Genode::String<32>());
	auto const hub_host = config.attribute_value("iot_hub_hostname", Name());
	auto const id_scope = config.attribute_value("iot_dps_id_scope", Name());

	/* an empty 'arch' is a name too, but the SDK rejects empty host names and scopes */
	Attribute_list const missing = missing_attributes(config);
	if (missing.valid()) {
		Attribute_list const unknown = unknown_attributes(config);
		Genode::error("missing config attribute ", missing,
		              unknown.valid() ? " (unknown: " : "", unknown, unknown.valid() ? ")" : "");
		return false;
	}

	/* up to the first zero byte, used as it is */
	Name const registration_id = _identity_rom.valid()
		? Name(Genode::Cstring(_identity_rom.local_addr<char const>(), _identity_rom.size()))
		: Name();

	if (!Azure::valid_registration_id(registration_id.string())) {
		Genode::error("'identity' not valid");
		return false;
	}

	Genode::log("IoT Hub is '", hub_host, "'");
	Genode::log("registration ID is '", registration_id, "'");

	unsigned const depot_download_requests_max =
		config.attribute_value("depot_download_requests_max", 100u);

	_provisioning_client.destruct();
	_provisioning_client.construct(global_endpoint, id_scope, registration_id);

	_hub_client.destruct();
	_hub_client.construct(hub_host, registration_id);

	_depot_installer.destruct();
	_depot_installer.construct(_env, arch, depot_download_requests_max);

	_file_uploader.destruct();
	_file_uploader.construct(_env, _hub_client->host_name.string(),
	                         _hub_client->device_id.string(), _upload_done_handler);
	return true;
}


namespace {

	/* the files are renewed as a pair: the second change starts provisioning again */
	void note_credential_update(Main::State &state, bool &updated, bool &other_updated)
	{
		// Example: a new certificate sets its flag and returns, since the key is still the old one
		// and the two would not match in a TLS handshake. The new key then finds the other flag
		// set, requests the reconnection and clears both for the next pair. A second certificate
		// before the key changes nothing.
		updated = true;
		if (!other_updated)
			return;

		state = Main::CONNECT_DPS;
		updated = other_updated = false;
	}
}


void Main::_handle_certificate_update()
{
	Genode::log("received new certificate");
	note_credential_update(_state, _certificate_updated, _private_key_updated);
}


void Main::_handle_private_key_update()
{
	Genode::log("received new private key");
	note_credential_update(_state, _private_key_updated, _certificate_updated);
}


/*
 * Connection state machine
 */

void Main::_handle_state_timer()
{
	// The containment sits inside the C library's context, so a failed step ends there and the
	// next tick calls the state machine again.
	Libc::with_libc([&] { contain("state step", [&] { _state_step(); }); });
}


/*
 * An MQTT client needs the device's TLS files. While one cannot be read
 * (not written yet, removed, no descriptor left), the file is named once and
 * the client is built again at the reconnection pace, not at every state
 * step.
 */
template <typename FN>
bool Main::_build_mqtt_client(FN const &build)
{
	Genode::uint64_t const now = _state_timer.elapsed_us();
	if (now < _client_retry_us)
		return false;

	Azure::Credential_problem const problem = Azure::credential_problem();
	if (problem.valid()) {
		if (problem != _credential_problem)
			Genode::error(problem, ", trying again every 10 s");
		_credential_problem = problem;
		_client_retry_us    = now + CLIENT_RETRY_US;
		return false;
	}
	_credential_problem = Azure::Credential_problem();

	build();
	return true;
}


void Main::_state_step()
{
	switch (_state) {

	case INIT:
		break;

	case CONNECT_DPS:
		if (_build_mqtt_client([&] { _connect_mqtt_provisioning_client(); }))
			_state = DPS_CONNECTING;
		break;

	case DPS_CONNECTING:
		if (_registration_requested)
			_state = DPS_REGISTERING;
		break;

	case DPS_REGISTERING:
		if (_provisioned) {
			_mqtt_provisioning_client_run_timer.trigger_periodic(0);
			if (!_build_mqtt_client([&] { _connect_mqtt_hub_client(); }))
				break;

			/*
			 * Not run any more, the connection would stay half-closed once
			 * the service ends it: leave with a DISCONNECT instead.
			 */
			_mqtt_provisioning_client.destruct();
			_state = HUB_CONNECTING;
		} else if (_provisioning_failed) {
			Genode::error("entering idle state");
			_state = IDLE;
		}
		break;

	case HUB_CONNECTING:
		if (_hub_connected) {
			Genode::log("periodically updating device twin reported properties");
			start_periodic(_twin_update_timer, _twin_update_handler, 1000000);
			_state = TWIN_REQUEST;
		}
		break;

	case TWIN_REQUEST:
		_request_twin_document();
		break;

	case TWIN_WAIT:
		if (_device_twin.received) {
			Genode::log("entering loop state");
			_state = LOOP;

			/* what the provisioning connection and the start left free goes back */
			malloc_trim(0);
		}
		break;

	case LOOP:
		break;

	case IDLE:
		_mqtt_provisioning_client_run_timer.trigger_periodic(0);
		_mqtt_hub_client_run_timer.trigger_periodic(0);
		_state_timer.trigger_periodic(0);
		break;
	}

	/*
	 * From the step that entered IDLE on, no MQTT callback runs: not from
	 * a run timer until the next step stops it, nor from a client's own
	 * socket watch
	 */
	if (_state == IDLE) {
		_mqtt_provisioning_client_run_timer.trigger_periodic(0);
		_mqtt_hub_client_run_timer.trigger_periodic(0);
		if (_mqtt_provisioning_client.constructed()) _mqtt_provisioning_client->halt();
		if (_mqtt_hub_client.constructed())          _mqtt_hub_client->halt();
	}
}


/*
 * Provisioning
 */

void Main::_connect_mqtt_provisioning_client()
{
	Genode::log("connecting to IoT DPS");

	az_iot_provisioning_client const &sdk = _provisioning_client->client;

	Main::Name const client_id = sdk_text<Main::Name>("get IoT Provisioning MQTT client id",
		[&] (char *buf, size_t size) {
			return az_iot_provisioning_client_get_client_id(&sdk, buf, size, nullptr); });

	rebuild_mqtt_client(_mqtt_provisioning_client, _env, client_id);
	_registration_requested = false;

	Main::Name const host { global_endpoint };

	Main::Name const user_name = sdk_text<Main::Name>("get IoT Provisioning MQTT username",
		[&] (char *buf, size_t size) {
			return az_iot_provisioning_client_get_user_name(&sdk, buf, size, nullptr); });

	_mqtt_provisioning_client->connect(host, user_name, provisioning_connect_callback);

	start_periodic(_mqtt_provisioning_client_run_timer,
	               _mqtt_provisioning_client_run_handler, 10000);
}


void Main::_handle_mqtt_provisioning_client_run_timer()
{
	Libc::with_libc([&] {
		// A tick may already be pending when the state machine stops the timer and destroys the
		// client.
		if (_mqtt_provisioning_client.constructed())
			_mqtt_provisioning_client->run(); });
}


void Main::_on_mqtt_provisioning_client_connect(unsigned long)
{
	Genode::log("connected to IoT DPS");
	Genode::log("provisioning device");

	/* the session persists across reconnections, so subscribe once per client */
	if (!_registration_requested)
		_mqtt_provisioning_client->subscribe(Topic("$dps/registrations/res/#"),
		                                     register_callback);

	_provisioned = _provisioning_failed = false;

	az_iot_provisioning_client const &sdk = _provisioning_client->client;

	Topic const topic = sdk_text<Topic>("get register topic", [&] (char *buf, size_t size) {
		return az_iot_provisioning_client_register_get_publish_topic(&sdk, buf, size, nullptr); });

	_mqtt_provisioning_client->publish(topic);
	_registration_requested = true;
}


void Main::_on_register(Topic const &topic, JSON::Object const &payload)
{
	Azure::IoT_provisioning_client &identity = *_provisioning_client;

	/* the parsed response refers into the kept text, drop it before the text */
	_register_response.destruct();

	// The response is parsed from these copies and not from the parameters, because the retry
	// handler still reads the operation ID from it after this callback has returned.
	identity.response_topic   = topic;
	identity.response_payload = payload;

	az_span const text = Azure::span(identity.response_payload.text());

	/*
	 * An empty text (the payload "") would fail a precondition of the SDK,
	 * which aborts, so it gets the answer the SDK gives without its checks.
	 */
	az_iot_provisioning_client_register_response response { };
	Azure::check(az_span_size(text)
	             ? az_iot_provisioning_client_parse_received_topic_and_payload(
	                   &identity.client, Azure::span(identity.response_topic), text, &response)
	             : AZ_ERROR_ARG,
	             "parse register response");

	// Stored before the status is examined, so an error answer replaces an earlier response too
	// and the retry handler never queries an outdated operation.
	_register_response.construct(response);

	if (response.status > 399) {
		Genode::error("Azure: invalid IoT status code: ", (unsigned)response.status);
		return;
	}

	Genode::log("received device provisioning message");

	switch (response.operation_status) {

	case AZ_IOT_PROVISIONING_STATUS_UNASSIGNED:
	case AZ_IOT_PROVISIONING_STATUS_ASSIGNING:
		Genode::log("provisioning not yet complete, retrying after timeout");
		_register_retry_timer.sigh(_register_retry_handler);
		// Seconds to microseconds: 3 becomes 3000000. The cast comes before the multiplication,
		// since 32 bits would overflow from 4295 seconds on.
		_register_retry_timer.trigger_once((uint64_t)response.retry_after_seconds * 1000000);
		break;

	case AZ_IOT_PROVISIONING_STATUS_ASSIGNED:
		Genode::log("provisioning successful");
		// Only a flag, as this runs in a callback of the provisioning client. The next state step
		// connects to the hub and destroys that client.
		_provisioned = true;
		break;

	case AZ_IOT_PROVISIONING_STATUS_FAILED:
		Genode::error("failed to provision device: provisioning failed");
		_provisioning_failed = true;
		break;

	case AZ_IOT_PROVISIONING_STATUS_DISABLED:
		Genode::error("failed to provision device: provisioning disabled");
		_provisioning_failed = true;
		break;
	}
}


void Main::_handle_register_retry()
{
	Libc::with_libc([&] { contain("provisioning status query", [&] {

		if (!_register_response.constructed() || !_mqtt_provisioning_client.constructed())
			return;

		/* an error answer arrived meanwhile: there is no operation to ask for */
		if (!az_span_size(_register_response->operation_id)) {
			Genode::warning("no provisioning operation to query");
			return;
		}

		az_iot_provisioning_client const &sdk = _provisioning_client->client;

		Topic const topic = sdk_text<Topic>("get query status topic", [&] (char *buf, size_t size) {
			return az_iot_provisioning_client_query_status_get_publish_topic(
				&sdk, _register_response->operation_id, buf, size, nullptr); });

		_mqtt_provisioning_client->publish(topic);
	}); });
}


/*
 * IoT Hub session
 */

void Main::_connect_mqtt_hub_client()
{
	Genode::log("connecting to IoT Hub");

	az_iot_hub_client const &sdk = _hub_client->client;

	Main::Name const client_id = sdk_text<Main::Name>("get IoT Hub MQTT client id",
		[&] (char *buf, size_t size) {
			return az_iot_hub_client_get_client_id(&sdk, buf, size, nullptr); });

	rebuild_mqtt_client(_mqtt_hub_client, _env, client_id);
	_hub_connected  = false;
	_twin_requested = false;

	Main::Name const &host = _hub_client->host_name;

	Main::Name const user_name = sdk_text<Main::Name>("get IoT Hub MQTT username",
		[&] (char *buf, size_t size) {
			return az_iot_hub_client_get_user_name(&sdk, buf, size, nullptr); });

	_mqtt_hub_client->connect(host, user_name, hub_connect_callback);

	start_periodic(_mqtt_hub_client_run_timer, _mqtt_hub_client_run_handler, 10000);
}


void Main::_handle_mqtt_hub_client_run_timer()
{
	Libc::with_libc([&] {
		if (_mqtt_hub_client.constructed())
			_mqtt_hub_client->run(); });
}


void Main::_publish_twin_document_request()
{
	Azure::IoT_hub_client &hub = *_hub_client;

	Name const request_id("twin_document_", ++hub.twin_document_count);

	Topic const topic = sdk_text<Topic>("get twin document topic", [&] (char *buf, size_t size) {
		return az_iot_hub_client_twin_document_get_publish_topic(
			&hub.client, Azure::span(request_id), buf, size, nullptr); });

	_mqtt_hub_client->publish(topic);
}


namespace {

	/*
	 * Each step of the set-up is contained on its own: a failed one is
	 * logged, and the steps that do not need it still run, so the session
	 * comes up without it instead of staying half set up. Retrying would
	 * not help a step that fails for good, such as a refused ROM.
	 */
	template <typename FN>
	void set_up(FN const &fn) { contain("IoT Hub connection set-up", fn); }
}


void Main::_on_mqtt_hub_client_connect(unsigned long retries)
{
	Genode::log("connected to IoT Hub");

	MQTT::Client &client = *_mqtt_hub_client;

	if (!_hub_connected) {
		set_up([&] { client.subscribe(Topic("$iothub/methods/POST/#"), direct_method_callback); });
		set_up([&] { client.subscribe(Topic("$iothub/twin/res/#"), twin_response_callback); });
		set_up([&] { _publish_twin_document_request(); _twin_requested = true; });
		set_up([&] { client.subscribe(Topic("$iothub/twin/PATCH/properties/desired/#"),
		                              twin_response_callback); });

		if (_first_hub_connection) {
			_setup_telemetry();
			set_up([&] {
				if (_lastboot_telemetry.constructed())
					_lastboot_telemetry->send(); });
			_first_hub_connection = false;
		}
	} else {
		/*
		 * The hub keeps no desired-property notification for a device that
		 * was away, so what changed meanwhile comes only with the document.
		 */
		set_up([&] { _publish_twin_document_request(); _twin_requested = true; });
	}

	set_up([&] {
		if (_connect_telemetry.constructed())
			_connect_telemetry->send(retries); });

	_hub_connected = true;
}


void Main::_setup_telemetry()
{
	Azure::IoT_hub_client const &hub = *_hub_client;

	/* an object that cannot be built is missing, the others are not */
	set_up([&] {
		_lastboot_telemetry.destruct();
		_lastboot_telemetry.construct(_env, _mqtt_hub_client, telemetry_topic(hub)); });

	set_up([&] {
		_connect_telemetry.destruct();
		_connect_telemetry.construct(_mqtt_hub_client, telemetry_topic(hub)); });

	// Holds a reference to the slot, so the loop below fills the members of Main themselves.
	struct Rom { Slot<Device_rom_telemetry> &slot; char const *label, *type, *tag; };

	// Several sources share one type, so the tag distinguishes them: "resource_consumption" comes
	// from "platform", "management" and "dynamic". The label names the ROM that is read.
	for (Rom const &rom : {
		Rom { _lte_telemetry,                  "lte_state",        "lte",                  "lte" },
		Rom { _platform_resource_telemetry,    "platform_state",   "resource_consumption", "platform" },
		Rom { _management_resource_telemetry,  "management_state", "resource_consumption", "management" },
		Rom { _dynamic_resource_telemetry,     "dynamic_state",    "resource_consumption", "dynamic" },
		Rom { _platform_heartbeat_telemetry,   "platform_heartbeat_monitor/restart_info",   "heartbeat", "platform" },
		Rom { _management_heartbeat_telemetry, "management_heartbeat_monitor/restart_info", "heartbeat", "management" },
		Rom { _dynamic_heartbeat_telemetry,    "dynamic_heartbeat_monitor/restart_info",    "heartbeat", "dynamic" } })
	{
		set_up([&] {
			// Built before the old object is destroyed, so a topic that fails leaves the slot as
			// it was.
			Topic const topic = telemetry_topic(hub);
			rom.slot.destruct();
			rom.slot.construct(_env, rom.type, rom.tag, rom.label, _mqtt_hub_client, topic); });
	}
}


void Main::_request_twin_document()
{
	Genode::log("receiving current device twin");

	/* the connection set-up asked for it already, unless that failed */
	if (_twin_requested) {
		_state = TWIN_WAIT;
		return;
	}

	try {
		_publish_twin_document_request();
		_state = TWIN_WAIT;
	}
	catch (MQTT::Exception const &) {
		Genode::error("entering idle state");
		_state = IDLE;
	}
}


void Main::_handle_twin_update_timer()
{
	Libc::with_libc([&] { contain("twin update", [&] {

		if (_device_twin.reported_sent || !_mqtt_hub_client.constructed())
			return;

		/*
		 * Not connected, the patch would wait in the client's outbox, where
		 * telemetry may push it out: the first tick after the connection
		 * sends the document as it is then.
		 */
		if (!_mqtt_hub_client->connected())
			return;

		/* too large for the hub, members held back; or refused as it is */
		std::optional<JSON::Object> const patch = _device_twin.next_patch();
		if (!patch) {
			_device_twin.reported_sent = true;
			return;
		}

		Azure::IoT_hub_client &hub = *_hub_client;

		Name const request_id("twin_patch_", ++hub.twin_patch_count);

		Topic const topic = sdk_text<Topic>("get twin patch topic", [&] (char *buf, size_t size) {
			return az_iot_hub_client_twin_patch_get_publish_topic(
				&hub.client, Azure::span(request_id), buf, size, nullptr); });

		/* on failure the client has logged, the next tick publishes again */
		try {
			_mqtt_hub_client->publish(topic, *patch);
			_device_twin.reported_sent = true;
			_device_twin.patch_published(request_id, *patch);
		}
		catch (MQTT::Exception const &) { }
	}); });
}

