/*
 * The plug-ins resolve framework symbols against the host that loads them:
 * none may pull in a shared object of ours, and each exports its entry point
 * under its plain C name
 */

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

struct Plugin_file { char const *path; char const *entry; };

Plugin_file const plugin_files[] = {
	{ SM_DELAY_PATH,    "state_machine_action_factory"   },
	{ SM_TRIM_PATH,     "state_machine_provider_factory" },
	{ SM_VARIABLE_PATH, "state_machine_provider_factory" },
};

std::vector<std::string> command_lines(std::string const &cmd)
{
	std::vector<std::string> lines;
	FILE *pipe = popen(cmd.c_str(), "r");
	if (!pipe) return lines;

	char buf[4096];
	while (fgets(buf, sizeof(buf), pipe))
		lines.emplace_back(buf);

	EXPECT_EQ(pclose(pipe), 0) << cmd;
	return lines;
}

/* libraries of the tool chain and the C library, and nothing else */
bool system_library(std::string const &name)
{
	static char const *prefixes[] = {
		"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "ld-linux",
		"libasan.so", "libubsan.so" };

	for (char const *p : prefixes)
		if (name.rfind(p, 0) == 0)
			return true;
	return false;
}

std::vector<std::string> needed(char const *path)
{
	std::vector<std::string> names;
	for (std::string const &line : command_lines(std::string("readelf -d -W ") + path)) {
		if (line.find("(NEEDED)") == std::string::npos)
			continue;
		auto const open  = line.find('[');
		auto const close = line.find(']', open);
		if (open != std::string::npos && close != std::string::npos)
			names.push_back(line.substr(open + 1, close - open - 1));
	}
	return names;
}

std::set<std::string> defined_dynamic_functions(char const *path, bool demangle = false)
{
	std::set<std::string> names;
	std::string const cmd = std::string(demangle ? "nm -D -C --defined-only " : "nm -D --defined-only ") + path;
	for (std::string const &line : command_lines(cmd)) {
		char type = 0; char name[1024];
		if (sscanf(line.c_str(), "%*s %c %1023[^\n]", &type, name) == 2 && type == 'T')
			names.insert(name);
	}
	return names;
}

} /* anonymous namespace */


TEST(Plugin_dynamic_section, needs_only_system_libraries)
{
	for (Plugin_file const &file : plugin_files) {
		std::vector<std::string> const names = needed(file.path);

		/* every plug-in uses the C++ runtime, so an empty list means readelf failed */
		EXPECT_FALSE(names.empty()) << file.path;

		for (std::string const &name : names)
			EXPECT_TRUE(system_library(name)) << file.path << " needs " << name;
	}
}


TEST(Plugin_dynamic_section, exports_unmangled_entry_point)
{
	for (Plugin_file const &file : plugin_files) {
		std::set<std::string> const names = defined_dynamic_functions(file.path);
		EXPECT_TRUE(names.count(file.entry)) << file.path << " lacks " << file.entry;
	}
}


/*
 * A strong definition of a framework function means the platform was linked
 * in: the plug-in would then run a second framework beside the host's
 */
TEST(Plugin_dynamic_section, defines_no_framework_function)
{
	static char const *framework_namespaces[] = {
		"Genode::", "Timer::", "Vfs::", "Libc::", "Platform::" };

	for (Plugin_file const &file : plugin_files)
		for (std::string const &name : defined_dynamic_functions(file.path, true))
			for (char const *ns : framework_namespaces)
				EXPECT_NE(name.rfind(ns, 0), 0u) << file.path << " defines " << name;
}
