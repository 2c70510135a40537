/*
 * device_state on the test back end: a made-up machine in the component's
 * root (/proc, /etc/os-release, /sys) and a fake mmcli placed by the test
 */

#include "main.h"

#include <gtest/gtest.h>
#include <platform/test_env.h>

#include <sys/stat.h>

using Platform::Log_level;

namespace {

// Runs the whole component against prepared files and ROMs and checks what it reports and logs. A
// test sets up its Machine first, because constructing Main already performs the first round;
// env.run() then handles pending signals and advance_ms() brings on further periods. Checks of the
// last report cover a document's content, while counts of reports show that unchanged documents
// are held back. Tests of the modem put a shell script in the place of mmcli, so they start real
// child processes.
std::string const stat_text = "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1714550400\nprocesses 7\n";

/* the package version every child carries */
std::string package() { std::string const v = Platform::version(); return v.substr(0, v.find(' ')); }

struct Machine
{
	Platform::Test::Env env { };

	// The empty mmcli switches the modem off; tests that need one replace the "config" ROM before
	// they construct Main.
	Machine(std::string const &config = "<config mmcli=\"\"/>")
	{
		// Gives every machine a boot time, which a test can take away by writing the file anew.
		env.write_file("/proc/stat", stat_text);
		env.rom("config", config);
	}

	/* a fake mmcli that answers from files beside it, exit values in *.exit */
	std::string fake_mmcli()
	{
		// The first argument picks the files: -L answers from list.*, -m from modem.*, anything
		// else exits with 64. Each file is optional, and without an exit file the script ends with
		// 0. A file named "sleep" delays the answer by five seconds.
		env.write_file("/mm/mmcli",
			"#!/bin/sh\n"
			"d=$(dirname \"$0\")\n"
			"case \"$1\" in -L) what=list ;; -m) what=modem ;; *) exit 64 ;; esac\n"
			"[ -f \"$d/sleep\" ] && sleep 5\n"
			"[ -f \"$d/$what.err\" ] && cat \"$d/$what.err\" >&2\n"
			"[ -f \"$d/$what.json\" ] && cat \"$d/$what.json\"\n"
			"exit $(cat \"$d/$what.exit\" 2>/dev/null || echo 0)\n");
		// The script is started by its path, which takes execute permission.
		chmod(env.host_path("/mm/mmcli").c_str(), 0755);
		// Main hands the configured path to the child as it is, so it has to be the host's path
		// and not the one inside the component's root.
		return env.host_path("/mm/mmcli");
	}
};

// Number 3 rather than 0 shows that the number is taken from the path and not assumed.
std::string const modem_list = "{\"modem-list\":[\"/org/freedesktop/ModemManager1/Modem/3\"]}";

std::string modem_json(std::string const &state, std::string const &operator_name)
{
	// The arguments are pasted in unescaped, so a caller has to write quotes in them as JSON
	// escapes. The imei and the revision are there although the document does not use them; a
	// comparison of the full text would reveal them.
	return "{\"modem\":{\"dbus-path\":\"/org/freedesktop/ModemManager1/Modem/3\","
	       "\"3gpp\":{\"operator-name\":\"" + operator_name + "\",\"operator-code\":\"26201\","
	       "\"registration-state\":\"home\",\"imei\":\"490154203237518\"},"
	       "\"generic\":{\"state\":\"" + state + "\",\"model\":\"EC25\",\"manufacturer\":\"Quectel\","
	       "\"access-technologies\":[\"lte\"],\"signal-quality\":{\"value\":\"71\",\"recent\":\"yes\"},"
	       "\"revision\":\"--\"}}}";
}

}


TEST(Device_state, lastboot_is_the_boot_time_and_the_reason_the_kernel_gives)
{
	struct Case { char const *what; std::vector<std::pair<std::string, std::string>> files; std::string text; };
	// The btime 1714550400 in /proc/stat is 2024-05-01T08:00:00Z. A bootstatus of 32 yields
	// "watchdog" and 0 yields no reason; the panic case has 32 as well and expects the record in
	// pstore to win.
	Case const cases[] = {
		{ "time only", { }, "2024-05-01T08:00:00Z\n" },
		{ "watchdog reset", { { "/sys/class/watchdog/watchdog0/bootstatus", "32\n" } },
		  "2024-05-01T08:00:00Z watchdog\n" },
		{ "watchdog without reset", { { "/sys/class/watchdog/watchdog0/bootstatus", "0\n" } },
		  "2024-05-01T08:00:00Z\n" },
		{ "panic kept by pstore", { { "/sys/fs/pstore/dmesg-ramoops-0", "Panic#1 Part1\n<0>Kernel panic\n" },
		                            { "/sys/class/watchdog/watchdog0/bootstatus", "32\n" } },
		  "2024-05-01T08:00:00Z panic\n" },
		{ "oops kept by pstore", { { "/sys/fs/pstore/dmesg-ramoops-1", "Oops#1 Part1\n" } },
		  "2024-05-01T08:00:00Z oops\n" },
	};
	for (Case const &c : cases) {
		// A machine of its own for each case, so that the last report read below comes from that
		// case.
		Machine m;
		for (auto const &[path, content] : c.files) m.env.write_file(path, content);
		Device_state::Main main(m.env);
		m.env.run();
		EXPECT_EQ(c.text, m.env.last_report("lastboot")) << c.what;
		// The limit is 32 characters plus the line end; the longest text here, with "watchdog",
		// has 29.
		EXPECT_LE(m.env.last_report("lastboot").size(), 32u + 1) << c.what;
	}
}


TEST(Device_state, lastboot_from_uptime_or_none)
{
	{
		Machine m;
		// Without a btime line the boot time has to come from the uptime.
		m.env.write_file("/proc/stat", "cpu 1 2 3\n");
		m.env.write_file("/proc/uptime", "3600.25 7000.00\n");
		Device_state::Main main(m.env);
		m.env.run();
		// The uptime of 3600.25 s puts the boot one hour before now.
		time_t const boot = time(nullptr) - 3600;
		char expected[32];
		tm utc { };
		gmtime_r(&boot, &utc);
		strftime(expected, sizeof(expected), "%Y-%m-%dT%H:%M", &utc);
		// The expected text stops at the minutes, so position 0 means that the report starts with
		// it; seconds and reason are not compared.
		EXPECT_EQ(0u, m.env.last_report("lastboot").find(expected)) << m.env.last_report("lastboot");
	}
	{
		Machine m;
		m.env.write_file("/proc/stat", "cpu 1 2 3\n");
		// With neither btime nor uptime there is no lastboot report at all, rather than an empty
		// one.
		Device_state::Main main(m.env);
		m.env.run();
		EXPECT_TRUE(m.env.reports("lastboot").empty());
	}
}


TEST(Device_state, version_names_the_package_and_the_os)
{
	Machine m;
	// Covers values in double quotes, in single quotes and without quotes, and a comment line.
	// NAME is read but has no attribute in the document.
	m.env.write_file("/etc/os-release",
		"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
		"NAME=\"Debian GNU/Linux\"\n# a comment\n"
		"VERSION_ID='12'\nID=debian\n");
	m.env.write_file("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
	Device_state::Main main(m.env);
	m.env.run();

	std::string const built = Platform::version();
	// For "0.1.0 (git 1a2b3c4d5e6f)" the parenthesis is at 6, so the revision starts at 11 and has
	// 24 - 6 - 6 = 12 characters; the 6 taken off last stands for "(git " and the closing
	// parenthesis.
	std::string const revision = built.substr(built.find("(git ") + 5,
	                                          built.size() - built.find("(git ") - 6);
	EXPECT_EQ("<version package=\"" + package() + "\" revision=\"" + revision + "\""
	          " os=\"Debian GNU/Linux 12 (bookworm)\" os_id=\"debian\" os_version=\"12\""
	          " kernel=\"6.1.0-18-amd64\"/>\n", m.env.last_report("version"));
}


TEST(Device_state, version_falls_back_to_the_vendor_os_release)
{
	Machine m;
	// Only the vendor's file exists, so the read of /etc/os-release gives nothing and the second
	// path is tried.
	m.env.write_file("/usr/lib/os-release", "PRETTY_NAME=\"Vendor OS\"\n");
	Device_state::Main main(m.env);
	m.env.run();
	// The "/>" right after the name also shows that os_id, os_version and kernel are left out when
	// their sources are missing.
	EXPECT_NE(std::string::npos, m.env.last_report("version").find(" os=\"Vendor OS\"/>"))
		<< m.env.last_report("version");
}


TEST(Device_state, components_of_init_become_environment_state)
{
	// The depot is moved to "management". The merger is assigned to a name that is not known, so
	// it has to stay in "platform" with the components that are not assigned.
	Machine m("<config mmcli=\"\" period_ms=\"60000\">"
	          "<environment name=\"management\"><component name=\"depot\"/></environment>"
	          "<environment name=\"elsewhere\"><component name=\"merger\"/></environment>"
	          "</config>");
	// VmPeak is a decoy, as only VmRSS counts. Figures are rounded up to whole MiB: 9412 kB are
	// 9.2 and become 10M, and the depot's 100 kB become 1M.
	m.env.write_file("/proc/812/status", "Name:\tcloud_agent\nVmPeak:\t 20000 kB\nVmRSS:\t    9412 kB\n");
	m.env.write_file("/proc/813/status", "Name:\treport_merger\nVmRSS:\t    1024 kB\n");
	m.env.write_file("/proc/900/status", "Name:\tdepot_standin\nVmRSS:\t     100 kB\n");
	// The expected documents keep this order. The identity has exited and has no pid, so its child
	// gets no ram element.
	std::string const status =
		"<init>\n"
		"\t<component name=\"merger\" binary=\"report_merger\" state=\"running\" pid=\"813\" restarts=\"0\"/>\n"
		"\t<component name=\"identity\" binary=\"soft_identity\" state=\"exited\" exit=\"0\" restarts=\"0\"/>\n"
		"\t<component name=\"depot\" binary=\"depot_standin\" state=\"running\" pid=\"900\" restarts=\"0\"/>\n"
		"\t<component name=\"agent\" binary=\"cloud_agent\" state=\"running\" pid=\"812\" restarts=\"2\"/>\n"
		"</init>\n";
	m.env.rom("init_status", status);
	Device_state::Main main(m.env);
	m.env.run();

	std::string const v = package();
	EXPECT_TRUE(m.env.logged(Log_level::WARNING, "unknown environment 'elsewhere' ignored"));
	EXPECT_EQ("<state>\n"
	          "\t<child name=\"merger\" binary=\"report_merger\" version=\"" + v + "\" state=\"running\" restarts=\"0\">\n"
	          "\t\t<ram used=\"1M\"/>\n"
	          "\t</child>\n"
	          "\t<child name=\"identity\" binary=\"soft_identity\" version=\"" + v + "\" state=\"exited\" restarts=\"0\"/>\n"
	          "\t<child name=\"agent\" binary=\"cloud_agent\" version=\"" + v + "\" state=\"running\" restarts=\"2\">\n"
	          "\t\t<ram used=\"10M\"/>\n"
	          "\t</child>\n"
	          "</state>\n", m.env.last_report("platform_state"));
	// The total is the sum over this environment alone, 0 + 0 + 2; the depot counts towards
	// "management".
	EXPECT_EQ("<restart_info restarts=\"2\">\n"
	          "\t<component name=\"merger\" restarts=\"0\"/>\n"
	          "\t<component name=\"identity\" restarts=\"0\"/>\n"
	          "\t<component name=\"agent\" restarts=\"2\"/>\n"
	          "</restart_info>\n", m.env.last_report("platform_heartbeat_monitor/restart_info"));
	EXPECT_EQ("<state>\n"
	          "\t<child name=\"depot\" binary=\"depot_standin\" version=\"" + v + "\" state=\"running\" restarts=\"0\">\n"
	          "\t\t<ram used=\"1M\"/>\n"
	          "\t</child>\n"
	          "</state>\n", m.env.last_report("management_state"));

	/* no component, no state: nothing is published for "dynamic" */
	for (std::string const &label : m.env.report_labels())
		EXPECT_EQ(std::string::npos, label.find("dynamic")) << label;

	/* unchanged figures publish nothing; memory within the same MiB neither */
	m.env.write_file("/proc/812/status", "VmRSS:\t    9500 kB\n");
	// One full period, so everything is made again; 9500 kB still round up to 10M and the text
	// stays the same.
	m.env.advance_ms(60000);
	EXPECT_EQ(1u, m.env.reports("platform_state").size()) << m.env.last_report("platform_state");
	EXPECT_EQ(1u, m.env.reports("platform_heartbeat_monitor/restart_info").size());
	EXPECT_EQ(1u, m.env.reports("version").size());
	EXPECT_EQ(1u, m.env.reports("lastboot").size());

	// 12000 kB are 11.7 MiB, so the figure moves from 10M to 12M and the document differs.
	m.env.write_file("/proc/812/status", "VmRSS:\t   12000 kB\n");
	m.env.advance_ms(60000);
	ASSERT_EQ(2u, m.env.reports("platform_state").size());
	EXPECT_NE(std::string::npos, m.env.last_report("platform_state").find("<ram used=\"12M\"/>"));
	// Labels are compared separately: the change in "platform" does not submit the other
	// environment again.
	EXPECT_EQ(1u, m.env.reports("management_state").size());

	/* a restart reaches the documents at once, not at the next period */
	std::string restarted = status;
	// 22 is the length of the text being replaced, pid="812" restarts="2", which occurs once, in
	// the agent's line.
	restarted.replace(restarted.find("pid=\"812\" restarts=\"2\""), 22, "pid=\"950\" restarts=\"3\"");
	m.env.write_file("/proc/950/status", "VmRSS:\t    8000 kB\n");
	m.env.rom("init_status", restarted);
	// No time is advanced, so only the signal of the changed ROM can have caused the new
	// documents.
	m.env.run();
	// The first report and this one; the memory change in between did not touch the restart
	// figures.
	EXPECT_EQ(2u, m.env.reports("platform_heartbeat_monitor/restart_info").size());
	EXPECT_NE(std::string::npos, m.env.last_report("platform_heartbeat_monitor/restart_info")
	                             .find("<restart_info restarts=\"3\">"));
	EXPECT_NE(std::string::npos, m.env.last_report("platform_state").find(
		"<child name=\"agent\" binary=\"cloud_agent\" version=\"" + v + "\" state=\"running\" restarts=\"3\">\n"
		"\t\t<ram used=\"8M\"/>"));
}


TEST(Device_state, without_init_status_no_environment_is_published)
{
	Machine m;
	Device_state::Main main(m.env);
	m.env.run();
	// Adds a second round without a status, which would repeat the message if it were not
	// remembered as logged.
	m.env.advance_ms(60000);
	EXPECT_TRUE(m.env.reports("platform_state").empty());
	EXPECT_TRUE(m.env.reports("platform_heartbeat_monitor/restart_info").empty());
	unsigned said = 0;
	for (std::string const &t : m.env.log_texts())
		said += t == "no status of init yet, no execution-environment state";
	EXPECT_EQ(1u, said);

	// The ROM appears while Main is running, and its signal is enough to publish. There is no
	// /proc/1/status on this machine, and the document is made all the same.
	m.env.rom("init_status", "<init><component name=\"agent\" binary=\"cloud_agent\" state=\"running\" pid=\"1\" restarts=\"0\"/></init>");
	m.env.run();
	EXPECT_EQ(1u, m.env.reports("platform_state").size());
}


TEST(Device_state, lte_state_from_modem_manager)
{
	Machine m;
	std::string const mmcli = m.fake_mmcli();
	// 1000 ms is the shortest period Main accepts.
	m.env.rom("config", "<config mmcli=\"" + mmcli + "\" period_ms=\"1000\"/>");
	m.env.write_file("/mm/list.json", modem_list);
	// After the C++ and JSON escapes the operator is Tele<&"x">Net; dropping the characters XML
	// gives a meaning leaves TelexNet.
	m.env.write_file("/mm/modem.json", modem_json("connected", "Tele<&\\\"x\\\">Net"));
	Device_state::Main main(m.env);
	m.env.run();

	EXPECT_EQ("<lte_state modem=\"3\" state=\"connected\" connected=\"yes\" registration=\"home\""
	          " operator=\"TelexNet\" operator_code=\"26201\" access_technologies=\"lte\""
	          " signal_quality=\"71\" manufacturer=\"Quectel\" model=\"EC25\"/>\n",
	          m.env.last_report("lte_state"));
	EXPECT_TRUE(m.env.logged(Log_level::LOG, "lte_state of modem 3 (EC25)"));

	/* the same state again: nothing new; a change: a new document */
	m.env.advance_ms(1000);
	// mmcli was run again, but the equal document was not submitted.
	EXPECT_EQ(1u, m.env.reports("lte_state").size());
	// A modem that is registered but not connected still has a document, with connected="no".
	m.env.write_file("/mm/modem.json", modem_json("registered", "TeleNet"));
	m.env.advance_ms(1000);
	ASSERT_EQ(2u, m.env.reports("lte_state").size());
	EXPECT_NE(std::string::npos, m.env.last_report("lte_state").find(
		" state=\"registered\" connected=\"no\" registration=\"home\" operator=\"TeleNet\""));
}


TEST(Device_state, without_modem_manager_or_modem_no_lte_state)
{
	struct Case { char const *what; std::vector<std::pair<std::string, std::string>> files; std::string said; };
	// The cases follow the order of the steps: the list call fails, lists nothing, is no JSON or
	// has a foreign path, and last the list works but the description fails.
	Case const cases[] = {
		{ "ModemManager not running",
		  { { "/mm/list.err", "error: couldn't find the ModemManager process in the bus\n" },
		    { "/mm/list.exit", "1" } },
		  "ModemManager not available (error: couldn't find the ModemManager process in the bus), no lte_state" },
		{ "no modem", { { "/mm/list.json", "{\"modem-list\":[]}" } }, "no modem, no lte_state" },
		{ "not JSON", { { "/mm/list.json", "modem 0" } }, "mmcli gave no JSON object, no lte_state" },
		{ "strange modem path", { { "/mm/list.json", "{\"modem-list\":[\"/x/../../Modem/0 -x\"]}" } },
		  "unknown modem path '/x/../../Modem/0 -x', no lte_state" },
		{ "modem vanished between the calls",
		  { { "/mm/list.json", modem_list }, { "/mm/modem.exit", "1" },
		    { "/mm/modem.err", "error: couldn't find modem\n" } },
		  "ModemManager not available (error: couldn't find modem), no lte_state" },
	};
	for (Case const &c : cases) {
		Machine m;
		std::string const mmcli = m.fake_mmcli();
		m.env.rom("config", "<config mmcli=\"" + mmcli + "\" period_ms=\"1000\"/>");
		for (auto const &[path, content] : c.files) m.env.write_file(path, content);
		Device_state::Main main(m.env);
		m.env.run();
		// With the first round and these two periods the same reason comes up three times, yet it
		// may be logged only once.
		m.env.advance_ms(1000);
		m.env.advance_ms(1000);
		EXPECT_TRUE(m.env.reports("lte_state").empty()) << c.what;
		unsigned said = 0;
		// Only an exactly equal text counts, so this checks the wording too.
		for (std::string const &t : m.env.log_texts()) said += t == c.said;
		EXPECT_EQ(1u, said) << c.what;
	}

	/* no mmcli at all */
	Machine m("<config mmcli=\"/nonexistent/mmcli\" period_ms=\"1000\"/>");
	Device_state::Main main(m.env);
	m.env.run();
	m.env.advance_ms(1000);
	EXPECT_TRUE(m.env.reports("lte_state").empty());
	// Here the program cannot even be started, so the reason comes from the exception and not from
	// an exit status.
	EXPECT_TRUE(m.env.logged(Log_level::LOG,
		"no ModemManager ('/nonexistent/mmcli' cannot be run: No such file or directory), no lte_state"));
}


TEST(Device_state, mmcli_that_hangs_is_stopped)
{
	Machine m;
	std::string const mmcli = m.fake_mmcli();
	// Without period_ms the default of 60000 applies, so only the first round takes place.
	m.env.rom("config", "<config mmcli=\"" + mmcli + "\" mmcli_timeout_ms=\"200\"/>");
	// The script tests only whether this file exists, so it can be empty.
	m.env.write_file("/mm/sleep", "");
	// Taken before Main is constructed, since the constructor already runs mmcli.
	auto const started = std::chrono::steady_clock::now();
	Device_state::Main main(m.env);
	m.env.run();
	// Three seconds lie between the timeout of 200 ms and the script's sleep of 5 s, so the check
	// fails if the sleep is waited for.
	EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
	EXPECT_TRUE(m.env.logged(Log_level::LOG, "ModemManager did not answer within 200 ms, no lte_state"));
	EXPECT_TRUE(m.env.reports("lte_state").empty());
}
