/*
 * The gateway's system configuration and the agent's 'agent_config'
 */

#include <vector>

#include <bounded_file.h>
#include <genode/xml_node.h>

#include "gateway.h"

using namespace Gateway_check;

namespace {

	// The part after the last slash: "/bin/cloud_agent" gives "cloud_agent", a path without a
	// slash is returned whole, and one ending in a slash gives an empty string.
	std::string basename(std::string const &path)
	{
		size_t const slash = path.rfind('/');
		return slash == std::string::npos ? path : path.substr(slash + 1);
	}

	// The first route with exactly this label, or null. The result points into 'start.roms', so it
	// must not outlive 'start' or a change of that list.
	Init::Rom_route const *rom(Init::Start const &start, std::string const &label)
	{
		for (Init::Rom_route const &r : start.roms)
			if (r.label == label)
				return &r;
		return nullptr;
	}

	/* 'problem' says why the ROM has no content */
	bool read_rom(Init::Rom_route const &route, std::string &content, std::string &problem)
	{
		// Inline content comes from the configuration itself, so this case cannot fail and leaves
		// 'problem' as it was.
		if (route.kind == Init::Rom_route::Kind::INLINE) {
			content = route.content;
			return true;
		}
		Init::Bounded_file const file { route.path };
		content = file.content;
		problem = file.problem;
		return file.read();
	}

	// A missing attribute yields the same empty string as an empty one; callers that must tell
	// them apart need has_attribute.
	std::string attribute(Genode::Xml_node const &node, char const *name)
	{
		return node.attribute_value(name, Genode::String<1024>()).string();
	}

	// A generator belongs to the agent when both have the same root, since its paths are relative
	// to that root. The first match decides, and without one the kind stays NONE.
	Generator generator_of(Init::Config const &config, Init::Start const &agent)
	{
		Generator g;
		for (Init::Start const &s : config.starts) {
			std::string const program = basename(s.binary);
			if (s.root != agent.root || (program != "soft_identity" && program != "tpm_identity"))
				continue;

			// Set before the configuration is read: a generator whose "config" ROM is absent,
			// unreadable or malformed is still reported by its kind, with empty paths.
			g.kind = program == "soft_identity" ? Generator::Kind::SOFT : Generator::Kind::TPM;
			Init::Rom_route const *r = rom(s, "config");
			std::string content, problem;
			if (r && read_rom(*r, content, problem)) {
				try {
					Genode::Xml_node const node(content.data(), content.size());
					g.private_key = attribute(node, "private_key");
					g.certificate = attribute(node, "certificate");
					g.identity    = attribute(node, "identity");
				}
				catch (Genode::Xml_node::Invalid_syntax const &) { }
			}
			return g;
		}
		return g;
	}
}


bool Gateway_check::read_gateway(Report &report, Gateway &gateway, std::string const &path,
                                 std::string const &state_dir, std::string const &bin_dir)
{
	std::string const what = "system configuration " + path;
	try { gateway.config = Init::read_config(path, state_dir, bin_dir); }
	catch (Init::Config_error const &e) {
		report.fail(what + ": " + e.message,
		            "mend the file (platform/init/README.md), or name another with --config");
		return false;
	}

	// The first component running cloud_agent is taken, later ones are ignored. It is copied into
	// 'gateway', where host_path and rom_content rely on it, so this function has to succeed
	// before the other checks run.
	for (Init::Start const &s : gateway.config.starts)
		if (basename(s.binary) == "cloud_agent") {
			gateway.agent = s;
			gateway.generator = generator_of(gateway.config, s);
			report.pass(what + ": agent '" + s.name + "' with root " + s.root);
			return true;
		}

	report.fail(what + ": no component runs cloud_agent",
	            "add the agent's <start binary=\"cloud_agent\">, or name another file with --config");
	return false;
}


// The hub name and ID scope are stored together, only after every required attribute was found; on
// each failure path both keep their earlier values.
void Gateway_check::check_agent_config(Report &report, Gateway &gateway)
{
	std::string content, where;
	if (!rom_content(gateway, "agent_config", content, where)) {
		report.fail("agent_config: " + where,
		            "route the agent's ROM 'agent_config' to a readable file: <rom label=\"agent_config\" file=\"...\"/>");
		return;
	}
	try {
		Genode::Xml_node const node(content.data(), content.size());

		/* an empty 'arch' is accepted by the agent, empty names are not */
		std::vector<std::string> missing;
		if (!node.has_attribute("arch")) missing.push_back("arch");
		for (char const *name : { "iot_hub_hostname", "iot_dps_id_scope" })
			if (attribute(node, name).empty()) missing.push_back(name);

		// All missing names are gathered first, so a single failure line lists them, as in "arch,
		// iot_dps_id_scope".
		if (!missing.empty()) {
			std::string list;
			for (std::string const &m : missing)
				list += (list.empty() ? "" : ", ") + m;
			report.fail("agent_config: " + where + " lacks " + list,
			            "add " + list + " to the top node (agent/README.md, \"Configuration\")");
			return;
		}
		gateway.hub_host = attribute(node, "iot_hub_hostname");
		gateway.id_scope = attribute(node, "iot_dps_id_scope");
		report.pass("agent_config: hub " + gateway.hub_host + ", ID scope " + gateway.id_scope);
	}
	catch (Genode::Xml_node::Invalid_syntax const &) {
		report.fail("agent_config: " + where + " is not well-formed XML",
		            "write one node with the attributes arch, iot_hub_hostname and iot_dps_id_scope");
	}
}


bool Gateway_check::rom_content(Gateway const &gateway, std::string const &label,
                                std::string &content, std::string &where)
{
	// Looks only at the routes of the agent's own start node, so a ROM routed to another component
	// does not count.
	Init::Rom_route const *route = rom(gateway.agent, label);
	if (!route) {
		where = "no ROM '" + label + "' routed to the agent";
		return false;
	}
	where = route->kind == Init::Rom_route::Kind::INLINE ? "the system configuration" : route->path;
	// By now 'where' names the source, which is what the caller gets on success; on failure the
	// reason is appended to it, giving "PATH cannot be read (REASON)".
	std::string problem;
	if (read_rom(*route, content, problem))
		return true;
	where += " cannot be read (" + problem + ")";
	return false;
}
