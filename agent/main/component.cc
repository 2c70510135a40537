/*
 * Entry of the cloud agent
 */

#include "main.h"

#include <platform/help.h>

static Platform::Help const help {
	"cloud_agent: provisions the device at the Azure Device Provisioning Service,\n"
	"keeps its MQTT-over-TLS session with the IoT Hub, mirrors the device twin,\n"
	"sends telemetry and answers direct methods.\n"
	"\n"
	"Reads ROMs:\n"
	"  agent_config      configuration, read once at start (attributes below)\n"
	"  identity          registration ID and device ID, plain text\n"
	"  certificate       change: reconnect with the renewed credentials\n"
	"  private_key       change: reconnect with the renewed credentials\n"
	"  download_state    depot downloads: which requested archives are done\n"
	"  dynamic_deploy    base of the deploy file\n"
	"  dynamic_deploy_report  the report dynamic_deploy routed back: a twin read\n"
	"                    again writes it when it is missing or differs\n"
	"  version, nic_router_config, kvo_installer, management_deploy_config,\n"
	"  platform_state, management_state, dynamic_state, dynamic_certificates\n"
	"                    device state, sent as reported properties\n"
	"  lastboot, lte_state, <platform|management|dynamic>_heartbeat_monitor/restart_info\n"
	"                    sent as telemetry (platform_state and the other\n"
	"                    *_state ROMs also as resource consumption)\n"
	"agent_config attributes:\n"
	"  arch                         depot architecture (required)\n"
	"  iot_hub_hostname             host name of the IoT Hub (required)\n"
	"  iot_dps_id_scope             ID scope of the provisioning service (required)\n"
	"  depot_download_requests_max  concurrent depot downloads (default 100)\n"
	"Writes reports:\n"
	"  installation      depot installation requests\n"
	"  dynamic_deploy    the deploy file\n"
	"  nic_router_config, management_deploy, kvo_installer\n"
	"                    configuration documents from the desired properties\n"
	"  system            reset requests (direct methods reboot, factory_reset)\n"
	"  format_disk       disk formatting request (factory_reset)\n"
	"Files (under its root):\n"
	"  /etc/azure/certificate, /etc/azure/private_key   TLS client credentials\n"
	"  /etc/azure/root_ca_certificates/                 trusted CAs (hashed names)\n"
	"  /etc/log/                                        uploaded by upload_log_files\n"
	"Exit status: 0 on SIGTERM/SIGINT, 1 when construction fails.\n"
};

void Libc::Component::construct(Libc::Env &env)
{
	// Static storage keeps Main alive after construct returns, when signals are still delivered to
	// its handlers. If the constructor throws, main_object is not set and start() is not reached.
	static Azure_iot_agent::Main main(env);
	// Set before start(), so code that goes through main_object finds the object once the agent
	// runs. While Main's own constructor executes, the pointer does not refer to it yet.
	Azure_iot_agent::main_object = &main;

	main.start();
}
