#include "main.h"

#include <platform/help.h>

static Platform::Help const help {
	"device_state: publishes the machine's last boot, the package's and the\n"
	"OS's version, the gateway's components per execution environment (from\n"
	"init's status) and the LTE modem's state (from ModemManager's mmcli);\n"
	"each document only when it changed.\n"
	"\n"
	"Reads ROMs:\n"
	"  config            read once at start (attributes and nodes below)\n"
	"  init_status       init's status file, watched\n"
	"config attributes:\n"
	"  period_ms         how often the documents are made anew (default 60000,\n"
	"                    at least 1000)\n"
	"  mmcli             ModemManager's client, a host path (default\n"
	"                    /usr/bin/mmcli; empty: no lte_state)\n"
	"  mmcli_timeout_ms  how long mmcli may take (default 10000)\n"
	"config nodes:\n"
	"  <environment name=\"management|dynamic\"> <component name=\"..\"/> ...\n"
	"                    components of that environment; the others are\n"
	"                    \"platform\"'s\n"
	"Reads files (in its root): /proc/stat, /proc/uptime, /proc/<pid>/status,\n"
	"  /proc/sys/kernel/osrelease, /etc/os-release, /sys/fs/pstore,\n"
	"  /sys/class/watchdog/*/bootstatus\n"
	"Writes reports:\n"
	"  lastboot, version, lte_state, <environment>_state,\n"
	"  <environment>_heartbeat_monitor/restart_info\n"
	"Exit status: 0 on SIGTERM/SIGINT, 1 when construction fails.\n"
};


void Component::construct(Genode::Env &env) { static Device_state::Main main(env); }
