/*
 * init: refusing bad configurations, and real processes started, logged and
 * stopped
 */

#include "config.h"
#include "state.h"

#include <genode/xml_node.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A fresh directory for one test, removed with all its content when the test leaves its scope,
// also after a failed ASSERT. The removal takes an error code so that the destructor does not
// throw.
struct Temp_dir
{
	std::string path;

	Temp_dir()
	{
		// mkdtemp() replaces the X characters in place, so the template must be a writable array
		// and not a string literal.
		char t[] = "/tmp/gw-init-XXXXXX";
		path = mkdtemp(t);
	}
	~Temp_dir() { std::error_code ec; fs::remove_all(path, ec); }
};

// Creates missing parent directories and replaces an existing file. The stream is a temporary, so
// it is flushed and closed when the statement ends, before init or read_config() opens the file.
void write(std::string const &path, std::string const &content)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path) << content;
}

// A file that cannot be opened gives an empty string. The helpers below count on this when a
// process vanishes from /proc between two steps. Reading up to the end of the stream matters there
// too, as /proc files report a size of 0.
std::string read(std::string const &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

/* 'config' as the system configuration must be refused with 'error' */
void expect_refused(Temp_dir const &dir, std::string const &config, std::string const &error)
{
	// Each call overwrites the same file, so many cases can share one directory, and the messages
	// can name a path known beforehand.
	write(dir.path + "/system.xml", config);
	try {
		Init::read_config(dir.path + "/system.xml", dir.path + "/state", GW_BIN_DIR);
		// Records the failure without leaving the loop of the caller, so the remaining cases are
		// still checked.
		ADD_FAILURE() << "accepted: " << config;
	}
	catch (Init::Config_error const &e) { EXPECT_EQ(error, e.message) << config; }
}

/* init as a process, its stderr collected */
struct Init_process
{
	// Above 0 only while init has not been reaped; wait_exit() sets it back to -1, which tells the
	// destructor that there is nothing left to kill.
	pid_t       pid = -1;
	int         out = -1;
	// Everything read so far. It only grows, so count() and find() look at the whole run and not
	// just at the latest lines.
	std::string output { };

	/* 'memory_limit' bounds init's address space, in bytes */
	Init_process(std::vector<std::string> args, rlim_t memory_limit = RLIM_INFINITY)
	{
		int fds[2];
		// On failure 'pid' and 'out' keep their -1, and the destructor then does nothing.
		if (pipe(fds) != 0) return;
		pid = fork();
		if (pid == 0) {
			// Set between fork and exec, so the bound holds for init and what it starts, while the
			// test process stays unbounded.
			rlimit const limit { memory_limit, memory_limit };
			setrlimit(RLIMIT_AS, &limit);
			// Both streams go into one pipe, so the help text and the log lines end up in the same
			// string.
			dup2(fds[1], 2);
			dup2(fds[1], 1);
			std::vector<char *> argv;
			// The program path is inserted before the pointers are taken below, since inserting
			// into the vector may move the strings.
			args.insert(args.begin(), GW_BIN_DIR "/init");
			for (auto &a : args) argv.push_back(a.data());
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			// Reached only if execv() failed. _exit() skips the exit handlers and buffered output
			// that the child inherited from the test program.
			_exit(127);
		}
		::close(fds[1]);
		// The parent has closed its copy of the write end, so a read reports the end of the output
		// once the last process holding the pipe is gone.
		out = fds[0];
	}

	// Counts occurrences that do not overlap, as each search continues behind the last match.
	// 'text' must not be empty, or the position would never advance.
	unsigned count(std::string const &text) const
	{
		unsigned n = 0;
		for (size_t pos = 0; (pos = output.find(text, pos)) != std::string::npos; pos += text.size()) n++;
		return n;
	}

	/* collect output until 'text' appears 'times' times or 'ms' passed */
	bool wait_for(std::string const &text, int ms = 5000, unsigned times = 1)
	{
		// The deadline is fixed once, so output that keeps arriving without the wanted text cannot
		// extend the wait. Text collected earlier counts as well: to wait for a new occurrence, a
		// caller has to pass a higher 'times'.
		auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (count(text) < times) {
			int const left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
				end - std::chrono::steady_clock::now()).count());
			if (left <= 0) return false;
			pollfd p { out, POLLIN, 0 };
			// A timeout or an interrupted poll goes back to the loop head, where the remaining
			// time decides whether to go on.
			if (poll(&p, 1, left) <= 0) continue;
			char buf[4096];
			ssize_t const n = ::read(out, buf, sizeof(buf));
			// The pipe has ended or failed, so no more text can come and what was collected
			// decides.
			if (n <= 0) return count(text) >= times;
			output.append(buf, n);
		}
		return true;
	}

	/* exit status, or -1 if init did not end within 'ms' */
	int wait_exit(int ms = 8000)
	{
		// Asks every 10 ms, so the default of 8000 ms allows 800 tries. The pipe is not read
		// meanwhile; what init still writes until its end must fit into the pipe's buffer.
		for (int i = 0; i < ms / 10; i++) {
			int status = 0;
			if (waitpid(pid, &status, WNOHANG) == pid) {
				// The pid is free for reuse once reaped, so the destructor must not signal it any
				// more.
				pid = -1;
				// Waits for a byte that the tests do not expect, which makes wait_for() read up to
				// the end of the pipe. The 200 ms bound the wait in case a surviving process still
				// holds the write end.
				wait_for("\x01", 200);  /* drain the rest of the output */
				// Death by a signal is told apart in the manner of a shell: SIGKILL, signal 9,
				// gives 137.
				return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			}
			usleep(10000);
		}
		return -1;
	}

	~Init_process()
	{
		// Reached with a live pid when a test ended early or init hung. The blocking waitpid()
		// collects the process, so no zombie is left for the following tests.
		if (pid > 0) { kill(pid, SIGKILL); waitpid(pid, nullptr, 0); }
		if (out >= 0) ::close(out);
	}
};

/* the parent's pid is the fourth field of /proc/<pid>/stat, after the ')' of the name */
std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> found;
	for (auto const &e : fs::directory_iterator("/proc")) {
		// Entries of /proc that are no processes have no such file and read as empty, so the
		// missing parenthesis below filters them out.
		std::string const stat = read(e.path().string() + "/stat");
		// The last parenthesis is searched because the name itself may contain one. In '812 (init)
		// S 700' the state follows 2 characters after it and the parent's pid 4 characters after
		// it.
		size_t const paren = stat.rfind(')');
		if (paren != std::string::npos && atoi(stat.c_str() + paren + 4) == parent)
			found.push_back(atoi(stat.c_str()));
	}
	return found;
}

/* the process of component 'name' among init's children, or -1 */
pid_t component_pid(pid_t init, std::string const &name)
{
	// Components are told apart by their ROM directory, which init passes as an argument ending in
	// '/rom/' and the name. Arguments in cmdline end with a zero byte, and matching it keeps 'sup'
	// from finding a component named 'support'. A child that has not yet reached its exec still
	// shows init's own arguments and is not found.
	for (pid_t const pid : children_of(init)) {
		std::string const cmd = read("/proc/" + std::to_string(pid) + "/cmdline");
		if (cmd.find("/rom/" + name + std::string(1, '\0')) != std::string::npos) return pid;
	}
	return -1;
}

// True once the process has ended, even if nobody has reaped it: a zombie, state 'Z', counts as
// gone, because an orphan is reaped by a process the test does not control. The default of 3000 ms
// gives 300 tries.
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
	// An existing ROM file, so the cases that use it fail for their own defect and not for a
	// missing file.
	write(dir.path + "/present.xml", "<x/>");

	// A binary that exists, for the same reason: the component itself is fine and only the tested
	// part is wrong.
	std::string const child = "binary=\"init_test_child\"";

	struct Case { std::string config; std::string error; };
	// The expected texts also fix the order of the checks. A report given twice names the missing
	// component 'm', yet the duplicate is what must be reported, and '../bin/init' must be refused
	// for its form rather than looked up.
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

	for (Case const &c : cases)
		expect_refused(dir, c.config, c.error);
}


TEST(Init_config, routes_are_resolved)
{
	Temp_dir dir;
	// The configuration names this file by a relative path, which has to be resolved against the
	// directory of system.xml and not against the working directory of the test.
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
	// The relative 'st' of the configuration is expected below the configuration's own directory
	// as well.
	std::string const st = dir.path + "/st";
	EXPECT_EQ(st, c.state_dir);

	Init::Start const *a = c.start("a");
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(st + "/root/shared", a->root);
	// ASSERT rather than EXPECT, because the lines below index into the vector.
	ASSERT_EQ(3u, a->roms.size());
	// The three ROM sources lead to three places: a file beside the configuration, the report file
	// of another component, and a path below the state directory. The order is that of the
	// document.
	EXPECT_EQ(dir.path + "/files/x.xml", a->roms[0].path);
	EXPECT_EQ(st + "/report/m/merged", a->roms[1].path);
	EXPECT_EQ(st + "/persist/s", a->roms[2].path);
	ASSERT_EQ(1u, a->reports.size());
	// A report that goes to a service is routed to a socket, named by server and then client,
	// instead of a file below 'report'.
	EXPECT_EQ(st + "/session/m/a", a->reports[0].path);
	EXPECT_EQ(st + "/hosts/a", a->hosts);

	// Owns the listening sockets until the end of the test, when its destructor closes them; the
	// descriptor numbers compared below stay valid until then.
	Init::Listeners listeners;
	Init::prepare_state(c, listeners);
	// The inline config node of 'm' becomes its ROM file 'config', copied as written.
	EXPECT_EQ("<config root_node=\"merged\"/>", read(st + "/rom/m/config"));
	EXPECT_EQ("127.0.0.1 hub.example", read(st + "/hosts/a"));
	EXPECT_TRUE(fs::is_socket(st + "/session/m/a"));
	ASSERT_EQ(1u, listeners.all.size());

	std::vector<int> keep;
	auto const argv_m = Init::command_line(*c.start("m"), listeners, keep);
	// The server learns its socket as a descriptor number after the client's name. The same number
	// has to be in 'keep', or the new process would be told of a descriptor it does not have.
	EXPECT_EQ("Report:a=" + std::to_string(listeners.all[0].fd), argv_m.back());
	EXPECT_EQ(std::vector<int> { listeners.all[0].fd }, keep);

	// The vector was filled for 'm'; emptied here, so the check at the end speaks of 'a' alone,
	// which is a client and inherits no socket.
	keep.clear();
	auto const argv_a = Init::command_line(*a, listeners, keep);
	// Comparing the whole vector also fixes the order of the arguments. The slash in the label
	// 'dir/m' stays part of the label and does not change the path.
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
	// The valid component comes first, so an init that started components while still checking
	// would show it by running 'a'.
	write(dir.path + "/system.xml",
		"<config><start name=\"a\" binary=\"init_test_child\"><config exit=\"0\"/></start>"
		"<start name=\"b\" binary=\"missing\"/></config>");

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });
	EXPECT_EQ(1, init.wait_exit());
	// The complete output is compared: a single line of 'a' would break the test.
	EXPECT_EQ("[init] Error: component 'b': unknown binary 'missing' (not in '" GW_BIN_DIR "')\n",
	          init.output);
	// The refusal comes before anything is created, even the state directory.
	EXPECT_FALSE(fs::exists(dir.path + "/state"));
}


TEST(Init_process, logs_exits_and_stops_everything)
{
	Temp_dir dir;
	// 'once' ends by itself with a failure, while 'stubborn' ignores SIGTERM and has a grandchild
	// that inherits its log pipe. Together they cover the normal end and the forced one.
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
	// The output of a component has to be read to its end before its exit is reported, or the last
	// line would appear after the exit line.
	EXPECT_LT(once_2, once_exit) << init.output;

	/* the process of 'stubborn' (its grandchild may not have run 'sleep' yet) */
	pid_t const stubborn = component_pid(init.pid, "stubborn");
	// Needed before children_of() and the later checks, which would be meaningless for a pid of
	// -1.
	ASSERT_GT(stubborn, 0) << init.output;

	/* its grandchild runs 'sleep 300' */
	std::vector<pid_t> const grandchildren = children_of(stubborn);
	pid_t const grandchild = grandchildren.empty() ? -1 : grandchildren.back();
	EXPECT_GT(grandchild, 0);

	// The signal goes to init alone; that the components end is init's work.
	kill(init.pid, SIGTERM);
	// A requested stop gives 0 although 'once' failed earlier with 3. The default limit of 8 s
	// leaves room for the 3 s that init waits before it kills.
	EXPECT_EQ(0, init.wait_exit());
	EXPECT_NE(std::string::npos, init.output.find("[init] stopping all components\n"));
	/* the unterminated last line comes before the end, though the grandchild holds the pipe */
	size_t const stubborn_2 = init.output.find("[stubborn] line 2\n");
	size_t const stubborn_end = init.output.find("[init] 'stubborn' was killed by signal 9\n");
	EXPECT_NE(std::string::npos, init.output.find("[init] killing what did not stop within 3 s\n"));
	ASSERT_NE(std::string::npos, stubborn_end) << init.output;
	// A missing line gives npos, the largest size_t value, so this comparison fails for it too.
	EXPECT_LT(stubborn_2, stubborn_end) << init.output;

	if (stubborn > 0)   { EXPECT_TRUE(process_gone(stubborn)); }
	// The guard matters: /proc has no entry for -1, so process_gone() would report success without
	// having looked at a process.
	if (grandchild > 0) { EXPECT_TRUE(process_gone(grandchild)); }
}


/*
 * A component's message is escaped once, by the component's log; init
 * forwards the line as it is, with the component's name before it
 */
TEST(Init_process, forwards_escaped_log_lines_unchanged)
{
	Temp_dir dir;
	// The ROM holds a real line break and a real escape byte. Forwarded raw, the text behind the
	// break would look like an error line of its own.
	write(dir.path + "/input.xml", "<say>id\nError: forged\x1b[2J</say>");
	write(dir.path + "/system.xml",
		"<config>"
		"<start name=\"probe\" binary=\"platform_probe\">"
		"  <config/> <rom label=\"dir/input\" file=\"input.xml\"/></start>"
		"</config>");

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });
	// The 'said' line is looked up below without another wait, so the test relies on the probe
	// logging it before this one.
	ASSERT_TRUE(init.wait_for("[probe] Error: probe started\n")) << init.output;
	// The expected line has a backslash and a letter where the input had control characters. Had
	// init escaped it a second time, each backslash would be doubled and the search would fail.
	std::string const line = "[probe] Warning: said 'id\\nError: forged\\x1b[2J'\n";
	size_t const at = init.output.find(line);
	ASSERT_NE(std::string::npos, at) << init.output;
	// The prefix has to stand at the start of a line, not behind the rest of another one.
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
	// Walks over a copy, because appending to 'pids' inside the loop may move its elements and
	// invalidate the iteration.
	for (pid_t const child : std::vector<pid_t>(pids))
		for (pid_t const grandchild : children_of(child))
			pids.push_back(grandchild);
	// Two components and the grandchild of 'plain'. An incomplete list would let the final check
	// pass while a process survives.
	ASSERT_EQ(3u, pids.size()) << init.output;

	kill(init.pid, SIGINT);
	EXPECT_EQ(0, init.wait_exit());
	EXPECT_NE(std::string::npos, init.output.find("[init] stopping all components\n")) << init.output;
	/* the stop init asked for reads as such, not as a crash */
	EXPECT_NE(std::string::npos, init.output.find("[init] 'plain' stopped by signal 15\n")) << init.output;
	// Init receives SIGINT but passes on SIGTERM, signal 15.
	EXPECT_NE(std::string::npos, init.output.find("[init] 'other' stopped by signal 15\n")) << init.output;
	// Also shows that the forced kill after the waiting time was not needed, since its message
	// contains this word.
	EXPECT_EQ(std::string::npos, init.output.find("killed")) << init.output;

	for (pid_t const pid : pids)
		EXPECT_TRUE(process_gone(pid)) << pid;
}


TEST(Init_config, restart_policies)
{
	Temp_dir dir;
	std::string const child = "binary=\"init_test_child\"";

	// 'a' gets the defaults of 1000 and 30000 ms, 'b' shows that a cap equal to the delay is
	// allowed, and 'c' shows that without the node nothing is restarted.
	write(dir.path + "/system.xml",
		"<config><start name=\"a\" " + child + "><restart/></start>"
		"<start name=\"b\" " + child + "><restart delay_ms=\"50\" max_delay_ms=\"50\"/></start>"
		"<start name=\"c\" " + child + "/></config>");
	Init::Config const c = Init::read_config(dir.path + "/system.xml", dir.path + "/state", GW_BIN_DIR);
	EXPECT_TRUE (c.start("a")->restart.enabled);
	EXPECT_EQ(1000u,  c.start("a")->restart.delay_ms);
	EXPECT_EQ(30000u, c.start("a")->restart.max_delay_ms);
	EXPECT_EQ(50u, c.start("b")->restart.delay_ms);
	EXPECT_EQ(50u, c.start("b")->restart.max_delay_ms);
	EXPECT_FALSE(c.start("c")->restart.enabled);

	struct Case { std::string restart; std::string error; };
	// The upper limit of 86400000 ms is 24 hours. The first case has two valid numbers and fails
	// only for their relation, the next two fail for one value each.
	Case const cases[] = {
		{ "<restart delay_ms=\"500\" max_delay_ms=\"100\"/>",
		  "component 'a': <restart> 'max_delay_ms' is below 'delay_ms'" },
		{ "<restart delay_ms=\"0\"/>",
		  "component 'a': <restart> 'delay_ms' is not a number of milliseconds between 1 and 86400000" },
		{ "<restart max_delay_ms=\"soon\"/>",
		  "component 'a': <restart> 'max_delay_ms' is not a number of milliseconds between 1 and 86400000" },
		{ "<restart/><restart/>", "component 'a': <restart> given twice" },
	};
	for (Case const &k : cases)
		expect_refused(dir, "<config><start name=\"a\" " + child + ">" + k.restart + "</start></config>",
		               k.error);
}


TEST(Init_process, supervised_components_come_back_with_growing_delay)
{
	Temp_dir dir;
	// 'sup' has no exit value and runs until killed, 'done' ends with 0. Both have a restart
	// policy, so the difference in treatment comes from the way they end.
	write(dir.path + "/system.xml",
		"<config>"
		"<start name=\"sup\" binary=\"init_test_child\"><config lines=\"2\"/>"
		"  <restart delay_ms=\"100\" max_delay_ms=\"400\"/></start>"
		"<start name=\"done\" binary=\"init_test_child\"><config lines=\"2\" exit=\"0\"/>"
		"  <restart delay_ms=\"100\"/></start>"
		"</config>");

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });
	ASSERT_TRUE(init.wait_for("[sup] line 1\n")) << init.output;
	ASSERT_TRUE(init.wait_for("[init] 'done' exited with value 0\n")) << init.output;

	/* kill -9 over and over: the delay doubles up to its cap; a long run resets it */
	struct Kill { unsigned run_before_ms; unsigned delay_ms; };
	// The first four runs are shorter than the cap of 400 ms, so the delay goes 100, 200, 400 and
	// stays at 400. The fifth lasts at least 600 ms, beyond the cap, and the delay falls back to
	// 100.
	Kill const kills[] = { { 0, 100 }, { 0, 200 }, { 0, 400 }, { 0, 400 }, { 600, 100 } };
	unsigned restart = 0;
	for (Kill const &k : kills) {
		// The number in the log line counts all restarts and does not fall back with the delay:
		// the fifth line reads 100 ms but restart 5.
		restart++;
		std::this_thread::sleep_for(std::chrono::milliseconds(k.run_before_ms));
		pid_t const pid = component_pid(init.pid, "sup");
		ASSERT_GT(pid, 0) << init.output;
		auto const killed = std::chrono::steady_clock::now();
		kill(pid, SIGKILL);

		std::string const line = "[init] restarting 'sup' in " + std::to_string(k.delay_ms)
		                       + " ms (restart " + std::to_string(restart) + ")\n";
		ASSERT_TRUE(init.wait_for(line)) << init.output;
		// The first start wrote the line once and each restart adds one, so after restart 1 it
		// must have appeared twice. This also makes sure that the new process runs before the next
		// round looks for its pid.
		ASSERT_TRUE(init.wait_for("[sup] line 1\n", 5000, restart + 1)) << init.output;
		auto const back = std::chrono::duration_cast<std::chrono::milliseconds>(
			std::chrono::steady_clock::now() - killed).count();
		// Measured from the kill, the return cannot come before the delay has passed. The 400 ms
		// on top in the next check allow for scheduling and the start of the process.
		EXPECT_GE(back, k.delay_ms) << line;
		EXPECT_LT(back, k.delay_ms + 400) << line;
	}
	EXPECT_EQ(5u, init.count("[init] 'sup' was killed by signal 9\n")) << init.output;

	/* exit value 0 is the component's own wish */
	EXPECT_EQ(1u, init.count("[done] line 1\n")) << init.output;
	EXPECT_EQ(0u, init.count("restarting 'done'")) << init.output;

	/* a stop during a restart delay restarts nothing */
	pid_t const last = component_pid(init.pid, "sup");
	ASSERT_GT(last, 0);
	kill(last, SIGKILL);
	// The fifth restart used 100 ms and doubled the delay, so the sixth announces 200. Seeing the
	// line means that the restart is pending when SIGTERM is sent.
	ASSERT_TRUE(init.wait_for("[init] restarting 'sup' in 200 ms (restart 6)\n")) << init.output;
	kill(init.pid, SIGTERM);
	/* init is gone with all it started, and wait_exit() read its output to the end */
	EXPECT_EQ(0, init.wait_exit());
	// One first start and five restarts; the sixth was announced but must not happen.
	EXPECT_EQ(6u, init.count("[sup] line 1\n")) << init.output;
	EXPECT_NE(std::string::npos, init.output.find("[init] stopping all components\n"));
	EXPECT_TRUE(process_gone(last));
}


TEST(Init_config, repeat_policies)
{
	Temp_dir dir;
	std::string const child = "binary=\"init_test_child\"";

	// 43200000 ms are 12 hours. 'a' shows that running at the start is the default, 'b' that a
	// component may have both a repeat and a restart policy.
	write(dir.path + "/system.xml",
		"<config><start name=\"a\" " + child + "><repeat interval_ms=\"43200000\"/></start>"
		"<start name=\"b\" " + child + "><repeat interval_ms=\"50\" at_start=\"no\"/>"
		"  <restart/></start>"
		"<start name=\"c\" " + child + "/></config>");
	Init::Config const c = Init::read_config(dir.path + "/system.xml", dir.path + "/state", GW_BIN_DIR);
	EXPECT_TRUE (c.start("a")->repeat.enabled);
	EXPECT_EQ(43200000u, c.start("a")->repeat.interval_ms);
	EXPECT_TRUE (c.start("a")->repeat.at_start);
	EXPECT_FALSE(c.start("a")->restart.enabled);
	EXPECT_EQ(50u, c.start("b")->repeat.interval_ms);
	EXPECT_FALSE(c.start("b")->repeat.at_start);
	EXPECT_TRUE (c.start("b")->restart.enabled);
	EXPECT_FALSE(c.start("c")->repeat.enabled);

	struct Case { std::string repeat; std::string error; };
	// 86400001 is one above the limit of a day, and '12h' shows that a number with a unit behind
	// it is refused rather than cut off.
	Case const cases[] = {
		{ "<repeat/>", "component 'a': <repeat> without 'interval_ms'" },
		{ "<repeat interval_ms=\"0\"/>",
		  "component 'a': <repeat> 'interval_ms' is not a number of milliseconds between 1 and 86400000" },
		{ "<repeat interval_ms=\"86400001\"/>",
		  "component 'a': <repeat> 'interval_ms' is not a number of milliseconds between 1 and 86400000" },
		{ "<repeat interval_ms=\"12h\"/>",
		  "component 'a': <repeat> 'interval_ms' is not a number of milliseconds between 1 and 86400000" },
		{ "<repeat interval_ms=\"100\" at_start=\"later\"/>",
		  "component 'a': <repeat> 'at_start' is neither 'yes' nor 'no'" },
		{ "<repeat interval_ms=\"100\"/><repeat interval_ms=\"200\"/>",
		  "component 'a': <repeat> given twice" },
	};
	for (Case const &k : cases)
		expect_refused(dir, "<config><start name=\"a\" " + child + ">" + k.repeat + "</start></config>",
		               k.error);
}


TEST(Init_process, repeated_components_run_again_after_their_interval)
{
	Temp_dir dir;
	// The three components differ in what follows a run: 'now' starts at once and repeats, 'later'
	// waits one interval first, and 'failing' has a repeat but ends with 3, which does not count
	// as a run to repeat.
	write(dir.path + "/system.xml",
		"<config>"
		"<start name=\"now\" binary=\"init_test_child\"><config lines=\"1\" exit=\"0\"/>"
		"  <repeat interval_ms=\"300\"/></start>"
		"<start name=\"later\" binary=\"init_test_child\"><config lines=\"1\" exit=\"0\"/>"
		"  <repeat interval_ms=\"400\" at_start=\"no\"/></start>"
		"<start name=\"failing\" binary=\"init_test_child\"><config lines=\"1\" exit=\"3\"/>"
		"  <repeat interval_ms=\"100\"/></start>"
		"</config>");

	// Taken before init is started, so the measured time is never shorter than init's own and the
	// lower bounds below hold on a slow machine too.
	auto const started = std::chrono::steady_clock::now();
	auto const since_start = [&] {
		return std::chrono::duration_cast<std::chrono::milliseconds>(
			std::chrono::steady_clock::now() - started).count(); };

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });

	/* 'later' is only scheduled at start, 'now' runs at once */
	ASSERT_TRUE(init.wait_for("[init] starting 'later' in 400 ms\n")) << init.output;
	ASSERT_TRUE(init.wait_for("[now] line 1")) << init.output;
	// 'now' has written its line while 'later' is still due only 400 ms after the start.
	EXPECT_EQ(0u, init.count("[later] line 1")) << init.output;

	/* each run that ended with 0 schedules the next, which comes after the interval */
	ASSERT_TRUE(init.wait_for("[init] 'now' exited with value 0\n", 5000, 3)) << init.output;
	long long const three_runs = since_start();
	// Three runs have two intervals of 300 ms between them, so at least 600 ms must have passed;
	// the further 1500 ms allow for process starts on a busy machine.
	EXPECT_GE(three_runs, 2 * 300);
	EXPECT_LT(three_runs, 2 * 300 + 1500);
	// A lower bound, because the line that follows the third exit may or may not have been read
	// yet.
	EXPECT_LE(2u, init.count("[init] running 'now' again in 300 ms\n")) << init.output;

	ASSERT_TRUE(init.wait_for("[later] line 1", 5000, 2)) << init.output;
	// The first run comes after 400 ms and the second one interval later, so not before 800 ms.
	EXPECT_GE(since_start(), 2 * 400);
	EXPECT_LE(1u, init.count("[init] running 'later' again in 400 ms\n")) << init.output;

	/* a failure is not repeated: only a restart policy would start it again */
	EXPECT_EQ(1u, init.count("[failing] line 1")) << init.output;
	EXPECT_EQ(0u, init.count("'failing' again")) << init.output;

	/* a stop cancels the pending runs: init ends at once, starting nothing more */
	ASSERT_TRUE(init.wait_for("[init] running 'later' again in 400 ms\n", 5000, 2)) << init.output;
	// The line just seen puts the next run 400 ms away, so the count taken here should hold until
	// the signal arrives.
	unsigned const runs = init.count("[later] line 1");
	auto const stop = std::chrono::steady_clock::now();
	kill(init.pid, SIGTERM);
	EXPECT_EQ(0, init.wait_exit());
	// Far below the 3 s after which init kills, so the end did not wait for a timeout.
	EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - stop).count(), 1000);
	EXPECT_EQ(runs, init.count("[later] line 1")) << init.output;
}


TEST(Init_process, restarted_service_listens_anew)
{
	Temp_dir dir;
	write(dir.path + "/system.xml",
		"<config>"
		"<start name=\"m\" binary=\"init_test_child\"><provides><service name=\"Report\"/></provides>"
		"  <config lines=\"2\"/><restart delay_ms=\"300\"/></start>"
		"<start name=\"a\" binary=\"init_test_child\"><config lines=\"2\"/>"
		"  <report label=\"r\" service=\"m\"/></start>"
		"</config>");
	std::string const socket_path = dir.path + "/state/session/m/a";

	// Tries one connection with a socket of its own and closes it again. The kernel completes the
	// connect as soon as someone listens, without an accept, so the test child need not serve it;
	// with no listener left, connect() fails at once.
	auto const connects = [&] {
		int const fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		sockaddr_un addr { };
		addr.sun_family = AF_UNIX;
		// The address starts zeroed and one byte less than its size is copied, so the path stays
		// terminated.
		strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
		bool const ok = connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0;
		::close(fd);
		return ok;
	};

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });
	ASSERT_TRUE(init.wait_for("[m] line 1\n")) << init.output;
	EXPECT_TRUE(connects());

	/* not found, -1 would make kill() reach every process of the user */
	pid_t const server = component_pid(init.pid, "m");
	ASSERT_GT(server, 0) << init.output;
	kill(server, SIGKILL);
	// The 300 ms give the time for the refused connect below. It is refused only if no process,
	// init included, still holds the old listening socket.
	ASSERT_TRUE(init.wait_for("[init] restarting 'm' in 300 ms (restart 1)\n")) << init.output;

	/* meanwhile clients are refused rather than kept waiting */
	EXPECT_FALSE(connects());

	// The second first line comes from the new process, so by now its socket must exist under the
	// same path.
	ASSERT_TRUE(init.wait_for("[m] line 1\n", 5000, 2)) << init.output;
	EXPECT_TRUE(connects());
	// The new process must be told its descriptor on the command line like the first one, from the
	// listeners made for this restart.
	std::string const cmd = read("/proc/" + std::to_string(component_pid(init.pid, "m")) + "/cmdline");
	EXPECT_NE(std::string::npos, cmd.find("Report:a=")) << cmd;

	kill(init.pid, SIGTERM);
	EXPECT_EQ(0, init.wait_exit());
}


TEST(Init_process, timestamps_prefix_every_line)
{
	Temp_dir dir;
	write(dir.path + "/system.xml",
		"<config><start name=\"once\" binary=\"init_test_child\"><config lines=\"2\" exit=\"0\"/></start></config>");

	Init_process init({ "--timestamps", "--state", dir.path + "/state", dir.path + "/system.xml" });
	// No signal is sent: init ends by itself when its only component has ended with 0 and nothing
	// is pending.
	EXPECT_EQ(0, init.wait_exit());

	std::istringstream lines(init.output);
	std::string line;
	unsigned n = 0;
	for (; std::getline(lines, line); n++) {
		/* 2026-05-01T12:00:00.123Z [once] line 1 */
		ASSERT_GT(line.size(), 25u) << line;
		// strptime() reads the first 19 characters and returns the position behind the seconds,
		// leaving '.123Z [' to check by hand. The stamp and its space take 25 characters, so a
		// line longer than that has all the characters compared below.
		tm t { };
		char const *rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
		ASSERT_NE(nullptr, rest) << line;
		EXPECT_TRUE(rest[0] == '.' && isdigit(rest[1]) && isdigit(rest[2]) && isdigit(rest[3])
		            && rest[4] == 'Z' && rest[5] == ' ' && rest[6] == '[') << line;
		/* the time is now, in UTC */
		time_t const stamped = timegm(&t);
		// timegm() takes the fields as UTC, so a stamp in local time would be off by the zone's
		// offset and fail. The 10 s cover the time between writing and checking.
		EXPECT_LE(std::abs(double(time(nullptr) - stamped)), 10.0) << line;
	}
	// Two lines of the component and init's exit line. Without this count an empty output would
	// pass the loop.
	EXPECT_EQ(3u, n) << init.output;
	EXPECT_NE(std::string::npos, init.output.find("Z [once] line 2\n")) << init.output;
	EXPECT_NE(std::string::npos, init.output.find("Z [init] 'once' exited with value 0\n")) << init.output;
}


TEST(Init_process, help_and_bad_arguments)
{
	{
		Init_process init({ "--help" });
		EXPECT_EQ(0, init.wait_exit());
		for (char const *text : { "usage: init [--state DIR] [--bin DIR] [--timestamps] CONFIG",
		                          "--timestamps", "<restart>", "Reads:", "Writes:", "Exit status:" })
			EXPECT_NE(std::string::npos, init.output.find(text)) << text;
	}
	{
		Init_process init({ "--bogus", "x.xml" });
		// Wrong arguments give 2, while a refused configuration gives 1, so a caller can tell them
		// apart.
		EXPECT_EQ(2, init.wait_exit());
		EXPECT_EQ("[init] Error: usage: init [--state DIR] [--bin DIR] [--timestamps] CONFIG\n", init.output);
	}
}


/* what runs, as init's status file says it: started, ended, restarted */
TEST(Init_process, status_file_follows_starts_ends_and_restarts)
{
	Temp_dir dir;
	write(dir.path + "/system.xml",
		"<config>"
		"<start name=\"sup\" binary=\"init_test_child\"><config lines=\"2\"/>"
		"  <restart delay_ms=\"100\"/></start>"
		"<start name=\"once\" binary=\"init_test_child\"><config lines=\"1\" exit=\"3\"/></start>"
		"</config>");
	std::string const status = dir.path + "/state/init/status";

	// Cuts one component's element out of the current document, relying on each being on a line of
	// its own; empty if there is none. The file is read anew on each call and replaced by rename,
	// so it is seen whole.
	auto entry = [&] (std::string const &name) {
		std::string const doc = read(status);
		size_t const at = doc.find("<component name=\"" + name + "\"");
		return at == std::string::npos ? std::string() : doc.substr(at, doc.find('\n', at) - at);
	};
	auto wait_entry = [&] (std::string const &name, std::string const &expected) {
		// Up to 300 tries of 10 ms, about 3 s. The last entry is returned whether it matches or
		// not, so a failed comparison shows what the file said.
		for (int i = 0; i < 300 && entry(name) != expected; i++) usleep(10000);
		return entry(name);
	};

	Init_process init({ "--state", dir.path + "/state", dir.path + "/system.xml" });
	ASSERT_TRUE(init.wait_for("[init] 'once' exited with value 3\n")) << init.output;

	// The exit line may reach the test before the file has been replaced, so the entry is polled
	// rather than read once.
	EXPECT_EQ("<component name=\"once\" binary=\"init_test_child\" state=\"exited\" exit=\"3\" restarts=\"0\"/>",
	          wait_entry("once", "<component name=\"once\" binary=\"init_test_child\" state=\"exited\" exit=\"3\" restarts=\"0\"/>"));

	pid_t const first = component_pid(init.pid, "sup");
	ASSERT_GT(first, 0);
	std::string const running = "<component name=\"sup\" binary=\"init_test_child\" state=\"running\" pid=\""
	                          + std::to_string(first) + "\" restarts=\"0\"/>";
	EXPECT_EQ(running, wait_entry("sup", running));

	/* the document is one well-formed whole, also its first line */
	std::string const text = read(status);
	Genode::Xml_node const doc(text.c_str(), text.size());
	EXPECT_TRUE(doc.has_type("init"));
	// One element for each start node, also for 'once', which has already ended.
	EXPECT_EQ(2u, doc.num_sub_nodes());

	kill(first, SIGKILL);
	ASSERT_TRUE(init.wait_for("[init] restarting 'sup' in 100 ms (restart 1)\n")) << init.output;
	ASSERT_TRUE(init.wait_for("[sup] line 1\n", 5000, 2)) << init.output;
	pid_t second = -1;
	// Ends as soon as the pid differs from the old one. That includes -1 for not found, which the
	// following ASSERT catches.
	for (int i = 0; i < 300 && (second = component_pid(init.pid, "sup")) == first; i++) usleep(10000);
	ASSERT_GT(second, 0);
	EXPECT_NE(first, second);
	std::string const restarted = "<component name=\"sup\" binary=\"init_test_child\" state=\"running\" pid=\""
	                            + std::to_string(second) + "\" restarts=\"1\"/>";
	EXPECT_EQ(restarted, wait_entry("sup", restarted));

	kill(init.pid, SIGTERM);
	EXPECT_EQ(0, init.wait_exit());
	// Read without waiting, as init has ended and written its last status. The stop is recorded as
	// signal 15, and the count stays at 1 because no restart follows it.
	EXPECT_EQ("<component name=\"sup\" binary=\"init_test_child\" state=\"killed\" signal=\"15\" restarts=\"1\"/>",
	          entry("sup"));
	// A temporary file left behind would mean that a write was not completed by its rename.
	EXPECT_FALSE(fs::exists(status + ".new"));
}


/*
 * The files init reads itself, the configuration and a host table, are
 * read only when they are regular files of sane size; a ROM file that is
 * no regular file is refused by name. Each gives one line, nothing hangs
 * or fills the memory.
 */
TEST(Init_process, files_that_are_no_regular_files_of_sane_size_are_refused)
{
	Temp_dir dir;
	std::string const fifo = dir.path + "/fifo", zero = dir.path + "/zero",
	                  loop = dir.path + "/loop", huge = dir.path + "/huge";
	// Nobody writes to this FIFO, so a plain open for reading would block; the time limit of
	// wait_exit() below would then report it.
	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
	ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
	// The link points to itself, so resolving it fails with the error for too many links.
	ASSERT_EQ(0, symlink(loop.c_str(), loop.c_str()));
	write(huge, "");
	// Resizing only sets the length: the 2 GiB are a hole and take hardly any disk space.
	fs::resize_file(huge, 2ull << 30);

	/* an unbounded read runs out of memory instead of the machine; the sanitizers map far more */
#ifdef __SANITIZE_ADDRESS__
	rlim_t const reading_bound = RLIM_INFINITY;
#else
	// 512 MiB are enough for init itself but less than the 2 GiB file, so reading that file whole
	// could not succeed.
	rlim_t const reading_bound = 512ull << 20;
#endif

	/* without a file of its own, the case's start node goes into a good configuration */
	struct Case { std::string config, start; std::string error; };
	// The four kinds of file are tried as configuration, and some again as host table or ROM. The
	// size limit of 1048576 bytes is 1 MiB.
	Case const cases[] = {
		{ fifo, "", "cannot read configuration '" + fifo + "': a FIFO, not a regular file" },
		{ zero, "", "cannot read configuration '" + zero + "': a character device, not a regular file" },
		{ loop, "", "cannot read configuration '" + loop + "': Too many levels of symbolic links" },
		{ huge, "", "cannot read configuration '" + huge + "': larger than 1048576 bytes" },
		{ "", "hosts=\"fifo\">", "component 'a': host table '" + fifo + "': a FIFO, not a regular file" },
		{ "", "hosts=\"zero\">",
		  "component 'a': host table '" + zero + "': a character device, not a regular file" },
		{ "", "hosts=\"huge\">", "component 'a': host table '" + huge + "': larger than 1048576 bytes" },
		{ "", "><rom label=\"x\" file=\"loop\"/>",
		  "component 'a': rom 'x': file '" + loop + "': Too many levels of symbolic links" },
		{ "", "><rom label=\"x\" file=\"fifo\"/>",
		  "component 'a': rom 'x': file '" + fifo + "': not a regular file" },
	};
	for (Case const &c : cases) {
		// Adds the expected error to each failure message, which tells the cases of the loop
		// apart.
		SCOPED_TRACE(c.error);
		std::string config = c.config;
		if (config.empty()) {
			config = dir.path + "/system.xml";
			// 'start' continues the open tag and closes it itself, so a case can add either an
			// attribute or a child node. The relative names in it are resolved against this
			// directory.
			write(config, "<config><start name=\"a\" binary=\"init_test_child\" " + c.start
			              + "</start></config>");
		}
		Init_process init({ "--state", dir.path + "/state", config }, reading_bound);
		// A hang shows as -1 after 5 s, and the destructor then kills the process before the next
		// case.
		EXPECT_EQ(1, init.wait_exit(5000));
		EXPECT_EQ("[init] Error: " + c.error + "\n", init.output);
		EXPECT_FALSE(fs::exists(dir.path + "/state"));
	}
}
