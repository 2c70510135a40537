/*
 * The gateway's own components as the state of execution environments
 *
 * init's status file names each component with its pid and restarts. Each
 * component belongs to one of the environments "platform", "management"
 * and "dynamic": to the one whose <environment> node of the configuration
 * lists it, else to "platform". An environment without components has no
 * state: its documents are not published.
 *
 *   <state>
 *     <child name="agent" binary="cloud_agent" version="0.1.0" state="running" restarts="1">
 *       <ram used="10M"/>
 *     </child>
 *   </state>
 *
 *   <restart_info restarts="1">
 *     <component name="agent" restarts="1"/>
 *   </restart_info>
 *
 * 'used' is the resident memory (VmRSS of /proc/<pid>/status) in MiB,
 * rounded up, so the document changes when the figure moves by a MiB.
 */

#pragma once

#include "host_files.h"

#include <genode/log.h>
#include <genode/xml_node.h>

#include <map>
#include <string>
#include <vector>

namespace Device_state {

	struct Environment_documents { std::string state, restart_info; };

	class Environments;
}


class Device_state::Environments
{
	public:

		static constexpr char const *names[] = { "platform", "management", "dynamic" };

	private:

		std::map<std::string, std::string> _environment_of { };   /* by component */

		struct Component
		{
			std::string name, binary, state;
			long        pid;
			unsigned    restarts;
		};

		/* resident memory in MiB, rounded up; 0 if unknown */
		static unsigned long _rss_mib(long pid)
		{
			if (pid <= 0) return 0;
			auto const status = read_host_file("/proc/" + std::to_string(pid) + "/status");
			if (!status) return 0;
			size_t const at = value_of_line(*status, "VmRSS:");
			if (at == std::string::npos) return 0;
			unsigned long const kib = strtoul(status->c_str() + at, nullptr, 10);
			return (kib + 1023) / 1024;
		}

	public:

		explicit Environments(Genode::Xml_node const &config)
		{
			config.for_each_sub_node("environment", [&] (Genode::Xml_node const &env) {
				auto const name = env.attribute_value("name", Genode::String<32>());
				bool known = false;
				for (char const *n : names) known |= (name == n);
				if (!known) {
					Genode::warning("unknown environment '", name, "' ignored");
					return;
				}
				env.for_each_sub_node("component", [&] (Genode::Xml_node const &c) {
					_environment_of[c.attribute_value("name", Genode::String<64>()).string()] =
						name.string(); });
			});
		}

		std::string environment_of(std::string const &component) const
		{
			auto const it = _environment_of.find(component);
			return it == _environment_of.end() ? "platform" : it->second;
		}

		/* the documents of each environment with components, from init's status */
		std::map<std::string, Environment_documents>
		documents(Genode::Xml_node const &init_status, std::string const &version) const
		{
			std::map<std::string, std::vector<Component>> members;
			init_status.for_each_sub_node("component", [&] (Genode::Xml_node const &c) {
				using Text = Genode::String<128>;
				Component const component {
					c.attribute_value("name",   Text()).string(),
					c.attribute_value("binary", Text()).string(),
					c.attribute_value("state",  Text()).string(),
					c.attribute_value("pid",    0L),
					c.attribute_value("restarts", 0U) };
				if (!component.name.empty())
					members[environment_of(component.name)].push_back(component);
			});

			std::map<std::string, Environment_documents> docs;
			for (auto const &[environment, components] : members) {
				Environment_documents &d = docs[environment];
				d.state = xml_document("state", [&] (Genode::Xml_generator &xml) {
					for (Component const &c : components)
						xml.node("child", [&] {
							xml.attribute("name",     attribute_text(c.name).c_str());
							xml.attribute("binary",   attribute_text(c.binary).c_str());
							xml.attribute("version",  version.c_str());
							xml.attribute("state",    attribute_text(c.state).c_str());
							xml.attribute("restarts", c.restarts);
							if (c.state != "running") return;
							if (unsigned long const mib = _rss_mib(c.pid))
								xml.node("ram", [&] {
									xml.attribute("used", (std::to_string(mib) + "M").c_str()); });
						});
				});
				unsigned total = 0;
				for (Component const &c : components) total += c.restarts;
				d.restart_info = xml_document("restart_info", [&] (Genode::Xml_generator &xml) {
					xml.attribute("restarts", total);
					for (Component const &c : components)
						xml.node("component", [&] {
							xml.attribute("name",     attribute_text(c.name).c_str());
							xml.attribute("restarts", c.restarts);
						});
				});
			}
			return docs;
		}
};
