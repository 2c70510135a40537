/*
 * What the gateway runs: the package's version and the operating system
 *
 *   <version package="0.1.0" revision="1a2b3c4d5e6f" os="Debian GNU/Linux 12 (bookworm)"
 *            os_id="debian" os_version="12" kernel="6.1.0-18-amd64"/>
 *
 * From the build (PROJECT_VERSION and the git revision), os-release(5)
 * (/etc/os-release, else /usr/lib/os-release) and
 * /proc/sys/kernel/osrelease. What cannot be read is left out.
 */

#pragma once

#include "host_files.h"

#include <platform/help.h>

#include <map>
#include <string>

namespace Device_state {

	/* the assignments of an os-release file, values unquoted */
	inline std::map<std::string, std::string> os_release(std::string const &text)
	{
		std::map<std::string, std::string> values;
		std::istringstream lines(text);
		for (std::string line; std::getline(lines, line); ) {
			size_t const eq = line.find('=');
			if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
			std::string value = line.substr(eq + 1), plain;
			char quote = 0;
			for (size_t i = 0; i < value.size(); i++) {
				char const c = value[i];
				if (!quote && (c == '"' || c == '\'')) { quote = c; continue; }
				if (quote && c == quote) { quote = 0; continue; }
				if (quote == '"' && c == '\\' && i + 1 < value.size()) { plain += value[++i]; continue; }
				plain += c;
			}
			values[line.substr(0, eq)] = plain;
		}
		return values;
	}

	inline std::string version_document()
	{
		/* "0.1.0 (git 1a2b3c4d5e6f)" */
		std::string const built = Platform::version();
		std::string const package = built.substr(0, built.find(' '));
		size_t const git = built.find("(git ");
		std::string const revision = git == std::string::npos ? ""
		                           : built.substr(git + 5, built.find(')', git) - git - 5);

		auto release = read_host_file("/etc/os-release");
		if (!release) release = read_host_file("/usr/lib/os-release");
		auto const os = os_release(release.value_or(""));
		auto const kernel = read_host_file("/proc/sys/kernel/osrelease", 256);

		return xml_document("version", [&] (Genode::Xml_generator &xml) {
			auto attribute = [&] (char const *name, std::string const &value) {
				std::string const text = attribute_text(value);
				if (!text.empty()) xml.attribute(name, text.c_str());
			};
			attribute("package", package);
			attribute("revision", revision);
			auto from_os = [&] (char const *name, char const *key) {
				auto const it = os.find(key);
				if (it != os.end()) attribute(name, it->second);
			};
			from_os("os", "PRETTY_NAME");
			from_os("os_id", "ID");
			from_os("os_version", "VERSION_ID");
			if (kernel) attribute("kernel", first_line(*kernel));
		});
	}
}
