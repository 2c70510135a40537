/*
 * The cloud agent's central object and its connection state machine
 */

#pragma once

#include <genode/component.h>
#include <genode/reconstructible.h>
#include <genode/rom.h>
#include <genode/signal.h>
#include <genode/string.h>
#include <genode/timer.h>

#include <vector>

#include <cloudlink/json.h>
#include <cloudlink/mqtt_client.h>

#include "azure.h"
#include "credential_check.h"
#include "depot_installer.h"
#include "deploy_file.h"
#include "device_twin.h"
#include "file_uploader.h"
#include "system.h"
#include "telemetry.h"

namespace Azure_iot_agent {

	/* Keeps everything the agent needs to register with the device provisioning service, hold a
	   session with the IoT Hub and report device state in one object. Constructing it opens the
	   ROM and timer sessions, and start() then sets the work going. From there control arrives
	   through signal handlers for timers and changed credentials, and through MQTT callbacks that
	   find the object by main_object. Parts that need a connection first sit in empty slots and
	   are filled later, while the device twin is present from the beginning and shared by
	   reference among the reporting members. */
	struct Main;

	/* the MQTT callbacks carry no context, they reach Main through this */
	extern Main *main_object;
}


struct Azure_iot_agent::Main
{
	enum State {
		INIT, CONNECT_DPS, DPS_CONNECTING, DPS_REGISTERING, HUB_CONNECTING,
		TWIN_REQUEST, TWIN_WAIT, LOOP, IDLE };

	using Name = Azure::Name;

	/* A slot is empty until construct() is called, and it can be destructed and filled again in
	   place without heap allocation. Test constructed() before access, as reaching into an empty
	   slot throws. */
	template <typename T> using Slot = Genode::Constructible<T>;

	Genode::Env &_env;

	State _state { INIT };

	Timer::Connection            _state_timer { _env };
	/* Handlers execute at the component's entrypoint, one after another, so a handler that blocks
	   holds up the others. Creating one does not subscribe it: the timer still needs sigh(), as
	   System does in its constructor. */
	Genode::Signal_handler<Main> _state_timer_handler {
		_env.ep(), *this, &Main::_handle_state_timer };

	/* an MQTT client that could not be built waits for the reconnection pace */
	enum { CLIENT_RETRY_US = 10'000'000 };
	Genode::uint64_t          _client_retry_us    { 0 };
	Azure::Credential_problem _credential_problem { };

	/* The attached content stays as it was until update() is called, so a changed ROM does not
	   show by itself. */
	Genode::Attached_rom_dataspace _config_rom      { _env, "agent_config" };
	Genode::Attached_rom_dataspace _identity_rom    { _env, "identity" };
	Genode::Attached_rom_dataspace _certificate_rom { _env, "certificate" };
	Genode::Attached_rom_dataspace _private_key_rom { _env, "private_key" };

	Genode::Signal_handler<Main> _certificate_handler {
		_env.ep(), *this, &Main::_handle_certificate_update };
	bool _certificate_updated { false };

	Genode::Signal_handler<Main> _private_key_handler {
		_env.ep(), *this, &Main::_handle_private_key_update };
	bool _private_key_updated { false };

	Slot<Azure::IoT_provisioning_client> _provisioning_client      { };
	Slot<MQTT::Client>                   _mqtt_provisioning_client { };
	bool _registration_requested { false };

	Timer::Connection            _mqtt_provisioning_client_run_timer { _env };
	Genode::Signal_handler<Main> _mqtt_provisioning_client_run_handler {
		_env.ep(), *this, &Main::_handle_mqtt_provisioning_client_run_timer };

	/* The SDK's response refers to text through az_span, a pointer with a length and no ownership,
	   so the text it was parsed from must live for as long as those fields are read. */
	Slot<az_iot_provisioning_client_register_response> _register_response { };

	Timer::Connection            _register_retry_timer { _env };
	Genode::Signal_handler<Main> _register_retry_handler {
		_env.ep(), *this, &Main::_handle_register_retry };
	bool _provisioned         { false };
	bool _provisioning_failed { false };

	Slot<Azure::IoT_hub_client> _hub_client      { };
	/* The slot keeps its address when the client inside is replaced, which is what telemetry
	   objects rely on. It stands above them and is therefore destroyed after them. */
	Slot<MQTT::Client>          _mqtt_hub_client { };
	bool _hub_connected        { false };
	bool _first_hub_connection { true };

	/* the twin was requested on the hub client's connection, once is enough */
	bool _twin_requested       { false };

	Timer::Connection            _mqtt_hub_client_run_timer { _env };
	Genode::Signal_handler<Main> _mqtt_hub_client_run_handler {
		_env.ep(), *this, &Main::_handle_mqtt_hub_client_run_timer };

	Slot<Cloudlink::File_uploader> _file_uploader { };

	/* the log upload answers when its last transfer ended */
	Genode::Signal_handler<Main> _upload_done_handler {
		_env.ep(), *this, &Main::_handle_upload_done };
	Genode::String<257> _upload_request_id { };

	/* The generators and config reports below take a reference to the twin in their initialisers,
	   so it must stay above them. */
	Azure::Device_twin _device_twin { };

	Timer::Connection            _twin_update_timer { _env };
	Genode::Signal_handler<Main> _twin_update_handler {
		_env.ep(), *this, &Main::_handle_twin_update_timer };

	/* reported properties from state ROMs */
	using Rom_generator      = Device_twin_rom_reported_generator;
	using Exec_env_generator = Device_twin_exec_env_state_reported_generator;

	Rom_generator      _version_reported           { _env, "version", _device_twin };
	Rom_generator      _nic_router_config_reported { _env, "nic_router_config", _device_twin };
	Rom_generator      _kvo_installer_reported     { _env, "kvo_installer", _device_twin, "kvo_installer_config" };
	Rom_generator      _download_state_reported    { _env, "download_state", _device_twin };
	Exec_env_generator _platform_state_reported    { _env, "platform_state", _device_twin };
	Rom_generator      _management_deploy_config_reported { _env, "management_deploy_config", _device_twin };
	Exec_env_generator _management_state_reported  { _env, "management_state", _device_twin };
	Exec_env_generator _dynamic_state_reported     { _env, "dynamic_state", _device_twin };
	Rom_generator      _dynamic_certificates_reported { _env, "dynamic_certificates", _device_twin };

	/* telemetry, built at the first hub connection */
	Slot<Device_lastboot_telemetry> _lastboot_telemetry                { };
	Slot<Device_connect_telemetry>  _connect_telemetry                 { };
	/* A Device_rom_telemetry handles the present ROM content in its own constructor, so fill the
	   client slot it refers to first, or that first message is dropped with a warning. */
	Slot<Device_rom_telemetry>      _lte_telemetry                     { };
	Slot<Device_rom_telemetry>      _platform_resource_telemetry       { };
	Slot<Device_rom_telemetry>      _management_resource_telemetry     { };
	Slot<Device_rom_telemetry>      _dynamic_resource_telemetry        { };
	Slot<Device_rom_telemetry>      _platform_heartbeat_telemetry      { };
	Slot<Device_rom_telemetry>      _management_heartbeat_telemetry    { };
	Slot<Device_rom_telemetry>      _dynamic_heartbeat_telemetry       { };

	Config_report _nic_router_config_report { _env, "nic_router_config", _device_twin, "nic_router_config" };
	Config_report _management_deploy_report { _env, "management_deploy", _device_twin, "management_deploy" };
	Config_report _kvo_installer_report     { _env, "kvo_installer", _device_twin, "kvo_installer_config" };

	Slot<Management::Depot_installer> _depot_installer { };

	Management::Deploy_file _deploy_file { _env, "dynamic_deploy" };

	/* Stays idle until schedule_reboot() or schedule_factory_reset() arms one of its two timers. */
	Management::System _system { _env };

	/*
	 * Start-up
	 */

	bool _configure();

	void _handle_certificate_update();
	void _handle_private_key_update();

	/*
	 * Connection state machine and provisioning
	 */

	void _handle_state_timer();
	void _state_step();

	template <typename FN> bool _build_mqtt_client(FN const &build);

	void _connect_mqtt_provisioning_client();
	void _connect_mqtt_hub_client();

	void _handle_mqtt_provisioning_client_run_timer();
	void _handle_mqtt_hub_client_run_timer();

	void _on_mqtt_provisioning_client_connect(unsigned long);
	void _on_register(MQTT::Topic const &topic, JSON::Object const &payload);
	void _handle_register_retry();

	/*
	 * Hub session
	 */

	void _on_mqtt_hub_client_connect(unsigned long retries);
	void _publish_twin_document_request();
	void _request_twin_document();
	void _handle_twin_update_timer();
	void _setup_telemetry();

	/*
	 * Desired properties and deploy file
	 */

	void _on_twin_response(MQTT::Topic const &topic, JSON::Object const &payload);
	void _take_twin_response(az_iot_hub_client_twin_response const &, JSON::Object const &payload);
	void _apply_desired_properties();
	void _restore_desired_properties();
	template <typename FN> void _for_each_image(FN const &fn);
	std::vector<Management::Slice> _installed_start_entries(char const *key);
	void _write_deploy_file(char const *key);
	void _on_install_package_success(Management::Depot_archive const &);

	/*
	 * Direct methods
	 */

	struct Direct_method_response
	{
		uint16_t     status;
		JSON::Object payload;
		bool         later = false;   /* the log upload runs, it answers at its end */
	};

	/* carries out the method 'name' and returns the answer for the hub */
	Direct_method_response _answer_direct_method(az_span name, JSON::Object const &args);

	void _on_direct_method(MQTT::Topic const &topic, JSON::Object const &payload);
	void _publish_direct_method_response(az_span request_id, Direct_method_response const &);
	Direct_method_response _start_log_upload();
	void _note_reset_waits();
	void _handle_upload_done();

	Main(Genode::Env &env) : _env(env) { }

	/*
	 * Start-up sequence after construction: configure, watch the
	 * credentials, start the state machine
	 */
	void start();
};
