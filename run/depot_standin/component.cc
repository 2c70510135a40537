#include "main.h"

#include <platform/help.h>

static Platform::Help const help {
	"depot_standin: stands in for the depot download service of the demo:\n"
	"every requested archive is \"download\", images are \"done\" after the\n"
	"delay, packages one delay later.\n"
	"\n"
	"Reads ROMs:\n"
	"  config            read once at start (attributes below)\n"
	"  installation      the agent's installation requests, watched\n"
	"config attributes:\n"
	"  delay_ms          time until a download is done (default 2000)\n"
	"Writes reports:\n"
	"  download_state    the state of every requested archive and image\n"
	"Exit status: 0 on SIGTERM/SIGINT, 1 when construction fails.\n"
};


void Component::construct(Genode::Env &env) { static Depot_standin::Main main(env); }
