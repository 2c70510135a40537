/*
 * Construction of the report merger
 */

#include "main.h"

#include <platform/help.h>

// Holds the component's help text and starts the merger by creating its main object, whose
// constructor announces the service and writes the first report.
static Platform::Help const help {
	"report_merger: a Report service that publishes the reports of all its\n"
	"clients as one merged report, regenerated on every change.\n"
	"\n"
	"Reads ROMs:\n"
	"  config            read once at start (attributes below)\n"
	"config attributes:\n"
	"  root_node             node type and label of the merged report\n"
	"  sub_node              node type of each entry when content_is_xml is false\n"
	"  attribute             attribute that names each entry's client\n"
	"  keep_closed_sessions  keep the report of a closed session (default false)\n"
	"  content_is_xml        client reports are XML documents (default true)\n"
	"Serves: \"Report\" sessions (init passes --serve Report:<client>=<fd>)\n"
	"Writes reports:\n"
	"  <root_node>       the merged report\n"
	"Exit status: 0 on SIGTERM/SIGINT, 1 when construction fails.\n"
};


void Component::construct(Genode::Env &env)
{
	// Static because the object must outlive this call: sessions are served after it has returned.
	// An exception from the constructor leaves this function.
	static Report_merger::Main main(env);
}
