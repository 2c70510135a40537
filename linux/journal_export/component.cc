/*
 * Entry point of the component: it registers the help text and, when construct is called, builds
 * the one Main, whose constructor reads the config and starts journalctl.
 */
#include "main.h"

#include <platform/help.h>

static Platform::Help const help {
	"journal_export: keeps the recent journal of the gateway's unit as a\n"
	"bounded file (and one rotated predecessor) in the agent's log folder,\n"
	"which upload_log_files uploads.\n"
	"\n"
	"Reads ROMs:\n"
	"  config            read once at start (attributes below)\n"
	"config attributes:\n"
	"  unit              the systemd unit whose journal is kept (default\n"
	"                    iot-gateway)\n"
	"  journalctl        journalctl, a host path (default /usr/bin/journalctl)\n"
	"  path              the file, in the component's root (default\n"
	"                    /etc/log/journal.log; the predecessor is <path>.1)\n"
	"  max_bytes         bound of each of the two files (default 1048576)\n"
	"  lines             entries of the journal taken at start (default 1000)\n"
	"  retry_ms          first delay before journalctl is run again after it\n"
	"                    ended (default 10000, doubling up to 600000)\n"
	"Writes files: <path>, <path>.1\n"
	"Exit status: 0 on SIGTERM/SIGINT and when journalctl cannot be run,\n"
	"1 when construction fails.\n"
};


// A static object, since it has to outlive this call: the timer's signal handler and the watches
// on journalctl's output refer to it and run from the entrypoint after construct has returned.
void Component::construct(Genode::Env &env) { static Journal_export::Main main(env); }
