/*
 * --help of every program: exit status 0, usage, and what it reads and
 * writes; --version: the project version and the revision built from
 */

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

	// 'status' is the exit code, or -1 when the program could not be started through the shell or
	// did not exit normally.
	struct Result { int status; std::string out; };

	Result run(std::string const &program, char const *option)
	{
		std::string const bin = getenv("GW_BIN_DIR") ? getenv("GW_BIN_DIR") : ".";
		std::string const cmd = bin + "/" + program + " " + option + " 2>&1 </dev/null";
		Result r { -1, "" };
		FILE *p = popen(cmd.c_str(), "r");
		if (!p) return r;
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
		int const status = pclose(p);
		r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		return r;
	}
}


TEST(Help, every_program_names_what_it_reads_and_writes)
{
	struct Case { char const *program; std::vector<char const *> texts; };
	Case const cases[] = {
		{ "cloud_agent",     { "--rom-dir DIR", "agent_config", "identity", "certificate",
		                       "private_key", "download_state", "lastboot", "iot_hub_hostname",
		                       "iot_dps_id_scope", "arch", "depot_download_requests_max",
		                       "installation", "dynamic_deploy", "system", "format_disk",
		                       "/etc/azure/root_ca_certificates", "/etc/log", "Exit status" } },
		{ "report_merger",   { "--serve Report:CLIENT=FD", "config", "root_node", "sub_node",
		                       "attribute", "keep_closed_sessions", "content_is_xml",
		                       "\"Report\"", "Exit status" } },
		{ "soft_identity",   { "config", "private_key", "certificate", "identity", "common_name",
		                       "report", "Exit status" } },
		{ "tpm_identity",    { "config", "identity", "intermediate_ca_private_key",
		                       "intermediate_ca_certificate", "/dev/tpm0", "Exit status" } },
		{ "board_inventory", { "config", "<vfs>", "/dev/baseboard/serialno",
		                       "/dev/baseboard/product_name", "/dev/baseboard/options",
		                       "platform_inventory", "Exit status" } },
		{ "depot_standin",   { "config", "installation", "delay_ms", "download_state", "Exit status" } },
		{ "device_state",    { "config", "init_status", "period_ms", "mmcli", "<environment",
		                       "/proc/stat", "/etc/os-release", "lastboot", "version", "lte_state",
		                       "_heartbeat_monitor/restart_info", "Exit status" } },
		{ "journal_export",  { "config", "unit", "journalctl", "path", "max_bytes", "lines",
		                       "retry_ms", "Writes files", "Exit status" } },
		{ "init",            { "CONFIG", "--state DIR", "--bin DIR", "--timestamps", "--version", "<restart>",
		                       "Reads:", "Writes:", "Exit status" } },
		{ "gateway_check",   { "--config FILE", "--state DIR", "--bin DIR", "--version", "agent_config",
		                       "/etc/azure/root_ca_certificates", "/etc/log", "GATEWAY_CHECK_NOW",
		                       "Reads:", "Writes:", "Exit status" } },
	};

	for (Case const &c : cases) {
		Result const r = run(c.program, "--help");
		EXPECT_EQ(0, r.status) << c.program << ":\n" << r.out;
		EXPECT_EQ(0u, r.out.find("usage: ")) << c.program << ":\n" << r.out;
		for (char const *text : c.texts)
			EXPECT_NE(std::string::npos, r.out.find(text)) << c.program << " lacks '" << text << "'";
		EXPECT_EQ(std::string::npos, r.out.find("unknown option")) << c.program;
	}
}


TEST(Version, every_program_says_version_and_revision)
{
	std::string const version = std::string(GW_VERSION) + " (git " + GW_REVISION + ")";
	ASSERT_NE(std::string::npos, version.find('.')) << version;

	for (char const *program : { "cloud_agent", "report_merger", "soft_identity", "tpm_identity",
	                             "board_inventory", "depot_standin", "init", "gateway_check" }) {
		Result const r = run(program, "--version");
		EXPECT_EQ(0, r.status) << program << ":\n" << r.out;
		EXPECT_EQ(std::string(program) + " " + version + "\n", r.out);
	}
}
