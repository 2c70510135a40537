/*
 * init: refusing bad configurations, and real processes started, logged and
 * stopped
 */

#include "config.h"
#include "state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Temp_dir
{
	std::string path;

	Temp_dir()
	{
		char t[] = "/tmp/gw-init-XXXXXX";
		path = mkdtemp(t);
	}
	~Temp_dir() { std::error_code ec; fs::remove_all(path, ec); }
};

void write(std::string const &path, std::string const &content)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path) << content;
}

std::string read(std::string const &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

/* init as a process, its stderr collected */
struct Init_process
{
	pid_t       pid = -1;
	int         out = -1;
	std::string output { };

	Init_process(std::vector<std::string> args)
	{
		int fds[2];
		if (pipe(fds) != 0) return;
		pid = fork();
		if (pid == 0) {
			dup2(fds[1], 2);
			dup2(fds[1], 1);
			std::vector<char *> argv;
			args.insert(args.begin(), GW_BIN_DIR "/init");
			for (auto &a : args) argv.push_back(a.data());
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		}
		::close(fds[1]);
		out = fds[0];
	}

	/* collect output until 'text' appears or 'ms' passed */
	bool wait_for(std::string const &text, int ms = 5000)
	{
		auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (output.find(text) == std::string::npos) {
			int const left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
				end - std::chrono::steady_clock::now()).count());
			if (left <= 0) return false;
			pollfd p { out, POLLIN, 0 };
			if (poll(&p, 1, left) <= 0) continue;
			char buf[4096];
			ssize_t const n = ::read(out, buf, sizeof(buf));
			if (n <= 0) return output.find(text) != std::string::npos;
			output.append(buf, n);
		}
		return true;
	}

	/* exit status, or -1 if init did not end within 'ms' */
	int wait_exit(int ms = 8000)
	{
		for (int i = 0; i < ms / 10; i++) {
			int status = 0;
			if (waitpid(pid, &status, WNOHANG) == pid) {
				pid = -1;
				wait_for("\x01", 200);  /* drain the rest of the output */
				return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			}
			usleep(10000);
		}
		return -1;
	}

	~Init_process()
	{
		if (pid > 0) { kill(pid, SIGKILL); waitpid(pid, nullptr, 0); }
		if (out >= 0) ::close(out);
	}
};

/* the parent's pid is the fourth field of /proc/<pid>/stat, after the ')' of the name */
std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> found;
	for (auto const &e : fs::directory_iterator("/proc")) {
		std::string const stat = read(e.path().string() + "/stat");
		size_t const paren = stat.rfind(')');
		if (paren != std::string::npos && atoi(stat.c_str() + paren + 4) == parent)
			found.push_back(atoi(stat.c_str()));
	}
	return found;
}

bool process_gone(pid_t pid, int ms = 3000)
{
	for (int i = 0; i < ms / 10; i++) {
		std::string const stat = read("/proc/" + std::to_string(pid) + "/stat");
		if (stat.empty()) return true;
		size_t const paren = stat.rfind(')');
		if (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z')
			return true;
		usleep(10000);
	}
	return false;
}

}


TEST(Init_config, bad_configurations_are_refused)
{
	Temp_dir dir;
	std::string const bin = GW_BIN_DIR;
	write(dir.path + "/present.xml", "<x/>");

	std::string const child = "binary=\"init_test_child\"";

	struct Case { std::string config; std::string error; };
	Case const cases[] = {
		{ "<config><start name=\"a\" " + child + ">",
		  "malformed XML in configuration '" + dir.path + "/system.xml'" },
		{ "<config><start name=\"a\" binary=\"no_such_program\"/></config>",
		  "component 'a': unknown binary 'no_such_program' (not in '" + bin + "')" },
		{ "<config><start name=\"a\" binary=\"../bin/init\"/></config>",
		  "component 'a': invalid binary name '../bin/init'" },
		{ "<config><start name=\"a\" " + child + "><report label=\"x\" service=\"m\"/></start></config>",
		  "component 'a': report 'x' routed to missing component 'm'" },
		{ "<config><start name=\"a\" " + child + "><report label=\"x\" service=\"b\"/></start>"
		  "<start name=\"b\" " + child + "/></config>",
		  "component 'a': report 'x' routed to 'b', which provides no \"Report\" service" },
		{ "<config><start name=\"a\" " + child + "><rom label=\"x\" component=\"m\" report=\"y\"/></start></config>",
		  "component 'a': rom 'x' from missing component 'm'" },
		{ "<config><start name=\"a\" " + child + "><rom label=\"x\" file=\"absent.xml\"/></start></config>",
		  "component 'a': rom 'x': file '" + dir.path + "/absent.xml' not found" },
		{ "<config><start name=\"a\" " + child + "><rom label=\"x\" file=\"present.xml\" state=\"y\"/></start></config>",
		  "component 'a': rom 'x' has both 'file' and 'state'" },
		{ "<config><start name=\"a\" " + child + "/><start name=\"a\" " + child + "/></config>",
		  "component name 'a' used twice" },
		{ "<config><start name=\"a\" " + child + "><rom file=\"present.xml\"/></start></config>",
		  "component 'a': <rom> without 'label'" },
		{ "<config><start name=\"a\" " + child + "><report service=\"m\"/></start></config>",
		  "component 'a': <report> without 'label'" },
		{ "<config><start name=\"a\" " + child + "><rom label=\"x\" file=\"present.xml\"/>"
		  "<rom label=\"x\" state=\"y\"/></start></config>",
		  "component 'a': rom 'x' routed twice" },
		{ "<config><start name=\"a\" " + child + "><report label=\"x\" service=\"m\"/>"
		  "<report label=\"x\" service=\"m\"/></start></config>",
		  "component 'a': report 'x' routed twice" },
		{ "<config><start " + child + "/></config>", "<start> node without 'name'" },
		{ "<config><start name=\"a/b\" " + child + "/></config>", "invalid component name 'a/b'" },
		{ "<config><begin name=\"a\"/></config>",
		  "unknown node <begin> in '" + dir.path + "/system.xml'" },
		{ "<system/>", "configuration '" + dir.path + "/system.xml' has no <config> top-level node" },
		{ "<config><start name=\"a\" " + child + "><rom label=\"x\" component=\"b\" report=\"r\"/></start>"
		  "<start name=\"b\" " + child + "><report label=\"r\" service=\"m\"/></start>"
		  "<start name=\"m\" " + child + "><provides><service name=\"Report\"/></provides></start></config>",
		  "component 'a': rom 'x': report 'r' of 'b' goes to a service, not to a file" },
		{ "<config><start name=\"a\" " + child + " hosts=\"absent_hosts\"/></config>",
		  "component 'a': host table '" + dir.path + "/absent_hosts' not found" },
		{ "<config><start name=\"a\" " + child + "><hosts>localhost</hosts></start></config>",
		  "component 'a': host table: line 1: bad address 'localhost'" },
	};

	for (Case const &c : cases) {
		write(dir.path + "/system.xml", c.config);
		try {
			Init::read_config(dir.path + "/system.xml", dir.path + "/state", bin);
			ADD_FAILURE() << "accepted: " << c.config;
		}
		catch (Init::Config_error const &e) { EXPECT_EQ(c.error, e.message) << c.config; }
	}
}


TEST(Init_config, routes_are_resolved)
{
	Temp_dir dir;
	write(dir.path + "/files/x.xml", "<x/>");
	write(dir.path + "/system.xml",
		"<config state=\"st\">"
		"  <start name=\"m\" binary=\"init_test_child\"><provides><service name=\"Report\"/></provides>"
		"    <config root_node=\"merged\"/></start>"
		"  <start name=\"a\" binary=\"init_test_child\" root=\"shared\">"
		"    <rom label=\"x\" file=\"files/x.xml\"/>"
		"    <rom label=\"dir/m\" component=\"m\" report=\"merged\"/>"
		"    <rom label=\"s\" state=\"persist/s\"/>"
		"    <report label=\"state\" service=\"m\"/>"
		"    <hosts>127.0.0.1 hub.example</hosts></start>"
		"</config>");

	Init::Config const c = Init::read_config(dir.path + "/system.xml", "", GW_BIN_DIR);
	std::string const st = dir.path + "/st";
	EXPECT_EQ(st, c.state_dir);

	Init::Start const *a = c.start("a");
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(st + "/root/shared", a->root);
	ASSERT_EQ(3u, a->roms.size());
	EXPECT_EQ(dir.path + "/files/x.xml", a->roms[0].path);
	EXPECT_EQ(st + "/report/m/merged", a->roms[1].path);
	EXPECT_EQ(st + "/persist/s", a->roms[2].path);
	ASSERT_EQ(1u, a->reports.size());
	EXPECT_EQ(st + "/session/m/a", a->reports[0].path);
	EXPECT_EQ(st + "/hosts/a", a->hosts);

	Init::Listeners listeners;
	Init::prepare_state(c, listeners);
	EXPECT_EQ("<config root_node=\"merged\"/>", read(st + "/rom/m/config"));
	EXPECT_EQ("127.0.0.1 hub.example", read(st + "/hosts/a"));
	EXPECT_TRUE(fs::is_socket(st + "/session/m/a"));
	ASSERT_EQ(1u, listeners.all.size());

	std::vector<int> keep;
	auto const argv_m = Init::command_line(c, *c.start("m"), listeners, keep);
	EXPECT_EQ("Report:a=" + std::to_string(listeners.all[0].fd), argv_m.back());
	EXPECT_EQ(std::vector<int> { listeners.all[0].fd }, keep);

	keep.clear();
	auto const argv_a = Init::command_line(c, *a, listeners, keep);
	std::vector<std::string> const expected {
		GW_BIN_DIR "/init_test_child",
		"--rom-dir", st + "/rom/a", "--report-dir", st + "/report/a", "--root", st + "/root/shared",
		"--hosts", st + "/hosts/a",
		"--rom", "x=" + dir.path + "/files/x.xml",
		"--rom", "dir/m=" + st + "/report/m/merged",
		"--rom", "s=" + st + "/persist/s",
		"--report", "state=" + st + "/session/m/a" };
	EXPECT_EQ(expected, argv_a);
	EXPECT_TRUE(keep.empty());
}


TEST(Init_process, bad_configuration_starts_nothing)
{
	Temp_dir dir;
	write(dir.path + "/system.xml",
		"<config><start name=\"a\" binary=\"init_test_child\"><config exit=\"0\"/></start>"
		"<start name=\"b\" binary=\"missing\"/></config>");

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });
	EXPECT_EQ(1, init.wait_exit());
	EXPECT_EQ("[init] Error: component 'b': unknown binary 'missing' (not in '" GW_BIN_DIR "')\n",
	          init.output);
	EXPECT_FALSE(fs::exists(dir.path + "/state"));
}


TEST(Init_process, logs_exits_and_stops_everything)
{
	Temp_dir dir;
	write(dir.path + "/system.xml",
		"<config>"
		"<start name=\"once\" binary=\"init_test_child\"><config lines=\"2\" exit=\"3\"/></start>"
		"<start name=\"stubborn\" binary=\"init_test_child\">"
		"  <config lines=\"2\" grandchild=\"yes\" ignore_term=\"yes\"/></start>"
		"</config>");

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });
	ASSERT_TRUE(init.wait_for("[init] 'once' exited with value 3\n")) << init.output;
	ASSERT_TRUE(init.wait_for("[stubborn] line 1\n")) << init.output;
	/* lines of different components may interleave; those of one keep their order */
	size_t const once_1 = init.output.find("[once] line 1\n");
	size_t const once_2 = init.output.find("[once] line 2\n");
	size_t const once_exit = init.output.find("[init] 'once' exited");
	ASSERT_NE(std::string::npos, once_1) << init.output;
	ASSERT_NE(std::string::npos, once_2) << init.output;
	EXPECT_LT(once_1, once_2) << init.output;
	EXPECT_LT(once_2, once_exit) << init.output;

	/* the processes of 'stubborn': it and its grandchild */
	std::vector<pid_t> pids;
	for (auto const &e : fs::directory_iterator("/proc")) {
		pid_t const pid = atoi(e.path().filename().c_str());
		if (pid <= 0) continue;
		std::string const cmd = read(e.path().string() + "/cmdline");
		if (cmd.find("init_test_child") != std::string::npos && cmd.find(dir.path) != std::string::npos)
			pids.push_back(pid);
	}
	ASSERT_EQ(1u, pids.size());
	pid_t const stubborn = pids[0];

	/* its grandchild runs 'sleep 300' */
	std::vector<pid_t> const grandchildren = children_of(stubborn);
	pid_t const grandchild = grandchildren.empty() ? -1 : grandchildren.back();
	EXPECT_GT(grandchild, 0);

	kill(init.pid, SIGTERM);
	EXPECT_EQ(0, init.wait_exit());
	EXPECT_NE(std::string::npos, init.output.find("[init] stopping all components\n"));
	/* the unterminated last line comes before the end, though the grandchild holds the pipe */
	size_t const stubborn_2 = init.output.find("[stubborn] line 2\n");
	size_t const stubborn_end = init.output.find("[init] 'stubborn' was killed by signal 9\n");
	ASSERT_NE(std::string::npos, stubborn_end) << init.output;
	EXPECT_LT(stubborn_2, stubborn_end) << init.output;

	if (stubborn > 0)   { EXPECT_TRUE(process_gone(stubborn)); }
	if (grandchild > 0) { EXPECT_TRUE(process_gone(grandchild)); }
}


/*
 * A component's message is escaped once, by the component's log; init
 * forwards the line as it is, with the component's name before it
 */
TEST(Init_process, forwards_escaped_log_lines_unchanged)
{
	Temp_dir dir;
	write(dir.path + "/input.xml", "<say>id\nError: forged\x1b[2J</say>");
	write(dir.path + "/system.xml",
		"<config>"
		"<start name=\"probe\" binary=\"platform_probe\">"
		"  <config/> <rom label=\"dir/input\" file=\"input.xml\"/></start>"
		"</config>");

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });
	ASSERT_TRUE(init.wait_for("[probe] Error: probe started\n")) << init.output;
	std::string const line = "[probe] Warning: said 'id\\nError: forged\\x1b[2J'\n";
	size_t const at = init.output.find(line);
	ASSERT_NE(std::string::npos, at) << init.output;
	EXPECT_TRUE(at == 0 || init.output[at - 1] == '\n') << init.output;
	EXPECT_EQ(std::string::npos, init.output.find('\x1b')) << init.output;
	EXPECT_EQ(std::string::npos, init.output.find("[probe] Error: forged")) << init.output;

	kill(init.pid, SIGTERM);
	EXPECT_EQ(0, init.wait_exit());
}


TEST(Init_process, sigint_stops_everything)
{
	Temp_dir dir;
	write(dir.path + "/system.xml",
		"<config>"
		"<start name=\"plain\" binary=\"init_test_child\"><config lines=\"2\" grandchild=\"yes\"/></start>"
		"<start name=\"other\" binary=\"init_test_child\"><config lines=\"2\"/></start>"
		"</config>");

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });
	ASSERT_TRUE(init.wait_for("[plain] line 1\n")) << init.output;
	ASSERT_TRUE(init.wait_for("[other] line 1\n")) << init.output;

	/* every process of the components: init's children and the grandchild */
	std::vector<pid_t> pids = children_of(init.pid);
	for (pid_t const child : std::vector<pid_t>(pids))
		for (pid_t const grandchild : children_of(child))
			pids.push_back(grandchild);
	ASSERT_EQ(3u, pids.size()) << init.output;

	kill(init.pid, SIGINT);
	EXPECT_EQ(0, init.wait_exit());
	EXPECT_NE(std::string::npos, init.output.find("[init] stopping all components\n")) << init.output;
	EXPECT_NE(std::string::npos, init.output.find("[init] 'plain' was killed by signal 15\n")) << init.output;
	EXPECT_NE(std::string::npos, init.output.find("[init] 'other' was killed by signal 15\n")) << init.output;

	for (pid_t const pid : pids)
		EXPECT_TRUE(process_gone(pid)) << pid;
}
