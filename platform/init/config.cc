/*
 * Reading and checking a system configuration
 */

#include "config.h"
#include "bounded_file.h"

#include <genode/xml_node.h>
#include <platform/name_service.h>

#include <filesystem>
#include <set>
#include <unistd.h>

using namespace Init;

namespace fs = std::filesystem;

namespace {

	// Yields an empty string for a missing attribute as well as for an empty one. Callers that
	// must tell the two apart ask has_attribute() first.
	std::string attr(Genode::Xml_node const &node, char const *name)
	{
		std::string result;
		node.for_each_attribute([&] (Genode::Xml_attribute const &a) {
			if (a.has_type(name))
				a.with_raw_value([&] (char const *s, size_t n) { result.assign(s, n); });
		});
		return result;
	}

	std::string q(std::string const &s) { return "'" + s + "'"; }

	// An absolute 'path' ignores 'base'. The result is normalised as text only, so the path need
	// not exist yet: base "/etc/gw" with "../hosts" gives "/etc/hosts".
	std::string absolute(std::string const &base, std::string const &path)
	{
		fs::path const p(path);
		return (p.is_absolute() ? p : fs::path(base) / p).lexically_normal().string();
	}

	std::string self_dir()
	{
		std::error_code ec;
		fs::path const exe = fs::read_symlink("/proc/self/exe", ec);
		return ec ? std::string(".") : exe.parent_path().string();
	}

	// A name becomes one element of paths below the state and binary directories, hence no '/',
	// "." or "..". The cast keeps bytes from 0x80 on valid: as a signed char they would be
	// negative and count as control characters.
	bool valid_name(std::string const &name)
	{
		if (name.empty() || name == "." || name == "..") return false;
		for (char c : name)
			if (c == '/' || c == '"' || (unsigned char)c <= ' ' || c == 0x7f) return false;
		return true;
	}

	/* the one route attribute of a <rom> or <report> node that is set */
	std::string route_kind(Genode::Xml_node const &node, std::string const &what,
	                       std::vector<char const *> const &kinds)
	{
		// Returns the name of the attribute, not its value, and an empty string if none of 'kinds'
		// is present. An attribute with an empty value still counts as set.
		std::string found;
		for (char const *k : kinds) {
			if (!node.has_attribute(k)) continue;
			if (!found.empty())
				throw Config_error(what + " has both '" + found + "' and '" + k + "'");
			found = k;
		}
		return found;
	}

	/* a host table the component would refuse at its start is refused here */
	void check_hosts(Start const &s, std::string const &what)
	{
		if (s.hosts.empty()) return;
		// An inline table is checked from memory, because 's.hosts' then names a file that is yet
		// to be written. Empty content means that the table is an existing host file, which is
		// read here.
		std::string text = s.hosts_content;
		if (text.empty()) {
			Bounded_file const file { s.hosts };
			if (file.missing())
				throw Config_error(what + ": host table " + q(s.hosts) + " not found");
			if (!file.read())
				throw Config_error(what + ": host table " + q(s.hosts) + ": " + file.problem);
			text = file.content;
		}
		std::string error;
		if (!Platform::check_host_table(text, error))
			throw Config_error(what + ": host table: " + error);
	}

	/* a positive number of milliseconds, at most a day */
	unsigned long milliseconds(Genode::Xml_node const &node, char const *name,
	                           unsigned long default_value, std::string const &what)
	{
		if (!node.has_attribute(name)) return default_value;
		// The fallback 0 lies outside the accepted range, so a value that yields it is refused
		// too. The upper bound, 86400000, fits a 32-bit unsigned long, so the cast below loses
		// nothing.
		unsigned long long const value = node.attribute_value(name, 0ULL);
		if (value == 0 || value > 24ULL * 3600 * 1000)
			throw Config_error(what + ": <" + node.type().string() + "> " + q(name) + " is not a number of"
			                   " milliseconds between 1 and 86400000");
		return (unsigned long)value;
	}

	// Works in two passes: read_start() appends one Start per node, and resolve() follows after
	// the last one, since a route may name a component that comes later in the configuration. The
	// directories in 'config' must be set before the first read_start(), which builds paths from
	// them.
	struct Reader
	{
		Config &config;

		void read_start(Genode::Xml_node const &node)
		{
			Start s;
			s.name = attr(node, "name");
			if (!node.has_attribute("name"))
				throw Config_error("<start> node without 'name'");
			if (!valid_name(s.name))
				throw Config_error("invalid component name " + q(s.name));
			// The component being read is appended only at the end of this method, so a hit here
			// is an earlier node of the same name. Unique names also keep the ROM and report
			// directories apart.
			if (config.start(s.name))
				throw Config_error("component name " + q(s.name) + " used twice");

			std::string const what = "component " + q(s.name);

			std::string const binary = node.has_attribute("binary") ? attr(node, "binary") : s.name;
			if (!valid_name(binary))
				throw Config_error(what + ": invalid binary name " + q(binary));
			s.binary = config.bin_dir + "/" + binary;
			// A directory passes the X_OK test when it may be searched, hence the second
			// condition.
			if (access(s.binary.c_str(), X_OK) != 0 || fs::is_directory(s.binary))
				throw Config_error(what + ": unknown binary " + q(binary)
				                   + " (not in " + q(config.bin_dir) + ")");

			// A relative 'root' is based below the state directory, not beside the configuration:
			// root="shared" gives <state>/root/shared. Components that name the same root share
			// it.
			std::string const root = attr(node, "root");
			s.root = root.empty() ? config.state_dir + "/root/" + s.name
			                      : absolute(config.state_dir + "/root", root);

			s.rom_dir    = config.state_dir + "/rom/"    + s.name;
			s.report_dir = config.state_dir + "/report/" + s.name;

			// Set before the sub nodes are visited, so that a <hosts> node finds the table already
			// given and is refused.
			if (node.has_attribute("hosts"))
				s.hosts = absolute(config.config_dir, attr(node, "hosts"));

			std::set<std::string> rom_labels, report_labels;

			/* a route needs its label, and a label is routed once as a ROM and once as a report */
			auto const route_label = [&] (Genode::Xml_node const &sub, std::set<std::string> &labels) {
				std::string const type  = sub.type().string();
				std::string const label = attr(sub, "label");
				if (label.empty()) throw Config_error(what + ": <" + type + "> without 'label'");
				if (!labels.insert(label).second)
					throw Config_error(what + ": " + type + " " + q(label) + " routed twice");
				return label;
			};

			node.for_each_sub_node([&] (Genode::Xml_node const &sub) {

				if (sub.has_type("provides")) {
					sub.for_each_sub_node("service", [&] (Genode::Xml_node const &service) {
						// A <service> without 'name' is refused here as well, as attr() then
						// returns an empty string.
						if (attr(service, "name") != "Report")
							throw Config_error(what + " provides unknown service "
							                   + q(attr(service, "name")));
						s.provides_report = true;
					});
				}
				else if (sub.has_type("config")) {
					// Shares the label set with <rom>, so a <config> node and a <rom
					// label="config"> exclude each other in either order.
					if (!rom_labels.insert("config").second)
						throw Config_error(what + ": rom 'config' routed twice");
					Rom_route r { "config", Rom_route::Kind::INLINE, s.rom_dir + "/config", "" };
					// The ROM receives the whole node with its <config> tags, whereas <hosts>
					// below takes only what stands between its tags.
					sub.with_raw_node([&] (char const *p, size_t n) { r.content.assign(p, n); });
					s.roms.push_back(r);
				}
				else if (sub.has_type("restart")) {
					if (s.restart.enabled)
						throw Config_error(what + ": <restart> given twice");
					s.restart.enabled      = true;
					s.restart.delay_ms     = milliseconds(sub, "delay_ms", s.restart.delay_ms, what);
					s.restart.max_delay_ms = milliseconds(sub, "max_delay_ms", s.restart.max_delay_ms, what);
					// Compares the values after defaults are applied: delay_ms="60000" alone is
					// refused, because 'max_delay_ms' stays at 30000.
					if (s.restart.max_delay_ms < s.restart.delay_ms)
						throw Config_error(what + ": <restart> 'max_delay_ms' is below 'delay_ms'");
				}
				else if (sub.has_type("repeat")) {
					if (s.repeat.enabled)
						throw Config_error(what + ": <repeat> given twice");
					// Must be tested here, because milliseconds() returns its default for a
					// missing attribute without a range check, and that default is 0.
					if (!sub.has_attribute("interval_ms"))
						throw Config_error(what + ": <repeat> without 'interval_ms'");
					std::string const at_start = sub.has_attribute("at_start") ? attr(sub, "at_start") : "yes";
					if (at_start != "yes" && at_start != "no")
						throw Config_error(what + ": <repeat> 'at_start' is neither 'yes' nor 'no'");
					s.repeat.enabled     = true;
					s.repeat.interval_ms = milliseconds(sub, "interval_ms", 0, what);
					s.repeat.at_start    = at_start == "yes";
				}
				else if (sub.has_type("hosts")) {
					// Catches an earlier <hosts> node as well as the 'hosts' attribute of <start>.
					if (!s.hosts.empty())
						throw Config_error(what + ": host table given twice");
					s.hosts = config.state_dir + "/hosts/" + s.name;
					sub.with_raw_content([&] (char const *p, size_t n) { s.hosts_content.assign(p, n); });
					// Empty content would make check_hosts() look for a host file at 's.hosts'. A
					// single newline keeps an empty inline table recognisable as inline.
					if (s.hosts_content.empty()) s.hosts_content = "\n";
				}
				else if (sub.has_type("rom")) {
					std::string const label = route_label(sub, rom_labels);
					std::string const rwhat = what + ": rom " + q(label);

					std::string const kind = route_kind(sub, rwhat, { "file", "state", "component" });
					Rom_route r { label, Rom_route::Kind::FILE, "", "" };
					if (kind == "file") {
						r.path = absolute(config.config_dir, attr(sub, "file"));
						/* a link loop says so instead of escaping as an exception */
						std::error_code ec;
						// Follows links, so the type is that of the target. A missing file shows
						// in the type and is told apart before 'ec' is considered, which gives it
						// the plainer message.
						fs::file_status const st = fs::status(r.path, ec);
						if (st.type() == fs::file_type::not_found)
							throw Config_error(rwhat + ": file " + q(r.path) + " not found");
						if (ec || !fs::is_regular_file(st))
							throw Config_error(rwhat + ": file " + q(r.path) + ": "
							                   + (ec ? ec.message() : "not a regular file"));
					} else if (kind == "state") {
						// Existence is not checked, unlike for 'file': the path lies in the state
						// directory and may be filled later.
						r.kind = Rom_route::Kind::STATE;
						r.path = absolute(config.state_dir, attr(sub, "state"));
					} else if (kind == "component") {
						if (!sub.has_attribute("report"))
							throw Config_error(rwhat + ": 'component' without 'report'");
						r.kind = Rom_route::Kind::REPORT;
						/* resolved once all components are known */
						r.path = attr(sub, "component");
						// Until resolve() runs, 'path' holds the name of the source component and
						// 'content' the label of its report. Neither has its usual meaning before
						// then.
						r.content = attr(sub, "report");
					} else
						throw Config_error(rwhat + " needs 'file', 'state' or 'component'");
					s.roms.push_back(r);
				}
				else if (sub.has_type("report")) {
					std::string const label = route_label(sub, report_labels);
					std::string const rwhat = what + ": report " + q(label);

					if (!sub.has_attribute("service"))
						throw Config_error(rwhat + " needs 'service'");
					// The socket path stays empty until resolve() has found the serving component.
					Report_route r { label, "", attr(sub, "service") };
					s.reports.push_back(r);
				}
				else
					throw Config_error(what + ": unknown node <" + std::string(sub.type().string()) + ">");
			});

			// Runs after all sub nodes, since the table may come from the attribute or from a
			// <hosts> node at any position.
			check_hosts(s, what);

			config.starts.push_back(std::move(s));
		}

		/* routes that name other components, checked once all are known */
		void resolve()
		{
			for (Start &s : config.starts) {
				std::string const what = "component " + q(s.name);

				for (Report_route &r : s.reports) {
					Start const *server = config.start(r.service);
					if (!server)
						throw Config_error(what + ": report " + q(r.label)
						                   + " routed to missing component " + q(r.service));
					if (!server->provides_report)
						throw Config_error(what + ": report " + q(r.label) + " routed to "
						                   + q(r.service) + ", which provides no \"Report\" service");
					// The path depends on server and client, not on the label: all reports that
					// one component sends to the same server share one socket.
					r.path = config.session_socket(r.service, s.name);
				}
			}

			for (Start &s : config.starts) {
				std::string const what = "component " + q(s.name);

				for (Rom_route &r : s.roms) {
					if (r.kind != Rom_route::Kind::REPORT) continue;
					// Copied first, because 'path' and 'content' are overwritten below with the
					// file path and an empty string.
					std::string const from = r.path, label = r.content;
					std::string const rwhat = what + ": rom " + q(r.label);

					Start const *source = config.start(from);
					if (!source)
						throw Config_error(rwhat + " from missing component " + q(from));

					r.path = source->report_dir + "/" + label;
					r.content.clear();
					// A report routed to a service leaves no file in the report directory, so the
					// ROM would have nothing to read. A label that the source does not list
					// passes, as unlisted reports go to files.
					for (Report_route const &rep : source->reports)
						if (rep.label == label)
							throw Config_error(rwhat + ": report " + q(label) + " of "
							                   + q(from) + " goes to a service, not to a file");
				}
			}
		}
	};
}


Config Init::read_config(std::string const &path, std::string const &state_dir,
                         std::string const &bin_dir)
{
	Bounded_file const file { path };
	if (!file.read())
		throw Config_error("cannot read configuration " + q(path) + ": " + file.problem);
	std::string const &text = file.content;

	Config config;
	// Made absolute first, so that 'config_dir' and the 'file' routes based on it do not depend on
	// the working directory.
	config.path       = fs::absolute(path).lexically_normal().string();
	config.config_dir = fs::path(config.path).parent_path().string();

	try {
		Genode::Xml_node const root(text.data(), text.size());

		if (!root.has_type("config"))
			throw Config_error("configuration " + q(path) + " has no <config> top-level node");

		std::string const cwd = fs::current_path().string();
		// Each origin has its own base. With /etc/gw/sys.xml, the attribute state="var" means
		// /etc/gw/var, while "--state var" given in /tmp means /tmp/var. An empty argument counts
		// as not given.
		config.state_dir = !state_dir.empty()            ? absolute(cwd, state_dir)
		                 : root.has_attribute("state")   ? absolute(config.config_dir, attr(root, "state"))
		                 :                                 absolute(cwd, "state");
		config.bin_dir   = !bin_dir.empty()              ? absolute(cwd, bin_dir)
		                 : root.has_attribute("bin")     ? absolute(config.config_dir, attr(root, "bin"))
		                 :                                 self_dir();

		Reader reader { config };
		root.for_each_sub_node([&] (Genode::Xml_node const &node) {
			if (!node.has_type("start"))
				throw Config_error("unknown node <" + std::string(node.type().string())
				                   + "> in " + q(path));
			reader.read_start(node);
		});
		reader.resolve();
	}
	catch (Genode::Xml_node::Invalid_syntax const &) {
		// Only syntax errors are translated. A Config_error from the Reader passes on to the
		// caller with its own message.
		throw Config_error("malformed XML in configuration " + q(path));
	}
	return config;
}
