/*
 * The merger with real client processes, all started by init
 */

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, not as an error. The polling helpers rely
// on this: merged() just compares unequal until the report exists, and component_gone() takes an
// empty stat file for a process that has vanished.
std::string read(std::string const &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

/* as the components write their files: temp file, then rename */
void write_atomic(std::string const &path, std::string const &content)
{
	fs::create_directories(fs::path(path).parent_path());
	// The unnamed stream is destroyed at the end of this statement, so the content is written out
	// and the file closed before the rename makes it visible.
	std::ofstream(path + ".tmp") << content;
	fs::rename(path + ".tmp", path);
}

// start() forks init with its stderr on a pipe. A test then steers the system through the input
// files and by signals to single processes, and observes it through the merged report file and the
// collected log, polling with a bound because the processes run on their own schedule. A test ends
// with stop(), which checks the orderly exit; TearDown() kills init only if the test returned
// before that.
struct System : testing::Test
{
	std::string dir;
	std::string state;
	pid_t       init = -1;
	int         log_fd = -1;
	std::string log { };

	void SetUp() override
	{
		// mkdtemp() writes the chosen name over the X's, so it needs a writable array.
		char t[] = "/tmp/gw-merger-XXXXXX";
		dir   = mkdtemp(t);
		state = dir + "/state";
	}

	void TearDown() override
	{
		// The guard matters: kill() with -1 would signal every process this user may signal.
		if (init > 0) { kill(init, SIGKILL); waitpid(init, nullptr, 0); }
		if (log_fd >= 0) close(log_fd);
		std::error_code ec;
		fs::remove_all(dir, ec);
	}

	void start(std::string const &merger_config, std::string const &a_extra = "")
	{
		std::ofstream(dir + "/system.xml") <<
			"<config>\n"
			"  <start name=\"merger\" binary=\"report_merger\">\n"
			"    <provides><service name=\"Report\"/></provides>\n"
			"    " << merger_config << "\n"
			"  </start>\n"
			"  <start name=\"a\" binary=\"report_test_client\">\n"
			"    <config report=\"sensor_a\"/>\n"
			"    <rom label=\"content\" state=\"input/a\"/>\n"
			"    <report label=\"sensor_a\" service=\"merger\"/>\n"
			"    " << a_extra << "\n"
			"  </start>\n"
			"  <start name=\"b\" binary=\"report_test_client\">\n"
			"    <config report=\"sensor_b\"/>\n"
			"    <rom label=\"content\" state=\"input/b\"/>\n"
			"    <report label=\"sensor_b\" service=\"merger\"/>\n"
			"  </start>\n"
			"</config>\n";

		write_atomic(state + "/input/a", "<temp v=\"1\"/>");
		write_atomic(state + "/input/b", "<hum v=\"50\"/>");

		int fds[2];
		ASSERT_EQ(0, pipe(fds));
		init = fork();
		if (init == 0) {
			dup2(fds[1], 2);
			execl(GW_BIN_DIR "/init", "init", "--state", state.c_str(),
			      (dir + "/system.xml").c_str(), (char *)nullptr);
			// Reached only if execl() failed. _exit() leaves out the exit handlers and stream
			// flushing that belong to the test process.
			_exit(127);
		}
		close(fds[1]);
		log_fd = fds[0];
	}

	void collect_log()
	{
		pollfd p { log_fd, POLLIN, 0 };
		while (poll(&p, 1, 0) > 0) {
			char buf[4096];
			ssize_t const n = ::read(log_fd, buf, sizeof(buf));
			// Once all writers are gone poll() keeps returning at once, so the end of file has to
			// end the loop.
			if (n <= 0) break;
			log.append(buf, n);
		}
	}

	bool log_shows(std::string const &text, unsigned seconds = 3)
	{
		// The whole log since start() is searched, so a text that came earlier matches at once.
		// The default of 3 seconds gives 300 rounds of 10 ms.
		for (unsigned i = 0; i < seconds * 100 && log.find(text) == std::string::npos; i++) {
			collect_log();
			usleep(10000);
		}
		return log.find(text) != std::string::npos;
	}

	std::string merged() { return read(state + "/report/merger/merged"); }

	/* bounded wait for the merged report to become one of 'expected' */
	bool merged_becomes(std::vector<std::string> const &expected)
	{
		for (unsigned i = 0; i < 500; i++) {
			for (std::string const &e : expected) if (merged() == e) return true;
			// Draining the pipe while waiting keeps its writers from blocking on a full one.
			collect_log();
			usleep(10000);
		}
		return false;
	}

	pid_t component_pid(std::string const &name)
	{
		std::string const marker = state + "/rom/" + name;
		for (auto const &e : fs::directory_iterator("/proc")) {
			pid_t const pid = atoi(e.path().filename().c_str());
			if (pid <= 0) continue;
			std::string cmd = read(e.path().string() + "/cmdline");
			// Arguments end in a zero byte in cmdline. As blanks they let the search include the
			// end of the argument, so that the name 'a' does not match a longer name starting with
			// 'a'.
			for (char &c : cmd) if (!c) c = ' ';
			if (cmd.find(marker + " ") != std::string::npos) return pid;
		}
		return -1;
	}

	bool component_gone(pid_t pid)
	{
		for (unsigned i = 0; i < 300; i++) {
			std::string const stat = read("/proc/" + std::to_string(pid) + "/stat");
			// The process name in parentheses may itself hold blanks or parentheses, so the state
			// letter is located from the last one: in '42 (a) Z 1' that is index 5 and the letter
			// is at index 7. A zombie counts as gone.
			size_t const paren = stat.rfind(')');
			if (stat.empty() || (paren + 2 < stat.size() && stat[paren + 2] == 'Z')) return true;
			usleep(10000);
		}
		return false;
	}

	void stop()
	{
		// Looked up before init gets its signal, as the processes can no longer be found once they
		// have exited. A component that is not running gives -1 and is skipped below.
		pid_t const pids[] = { component_pid("merger"), component_pid("a"), component_pid("b") };
		kill(init, SIGTERM);
		// If init does not exit within the 800 rounds, this value remains, which does not decode
		// as a normal exit and fails the check.
		int status = -1;
		for (unsigned i = 0; i < 800 && waitpid(init, &status, WNOHANG) != init; i++)
			usleep(10000);
		init = -1;
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		for (pid_t pid : pids)
			if (pid > 0) { EXPECT_TRUE(component_gone(pid)) << pid; }
	}
};

/* both clients reported; their order is the order in which their sessions opened */
std::vector<std::string> const both {
	"<merged>\n"
	"\t<temp v=\"1\" origin=\"sensor_a\"/>\n"
	"\t<hum v=\"50\" origin=\"sensor_b\"/>\n"
	"</merged>\n",
	"<merged>\n"
	"\t<hum v=\"50\" origin=\"sensor_b\"/>\n"
	"\t<temp v=\"1\" origin=\"sensor_a\"/>\n"
	"</merged>\n" };

}


TEST_F(System, submissions_and_a_killed_client)
{
	start("<config root_node=\"merged\" attribute=\"origin\"/>");

	ASSERT_TRUE(merged_becomes(both)) << merged() << log;

	std::string const m = merged();
	// Either order may come up at the start, but it then stays fixed while both sessions are open,
	// so the next report can be predicted exactly.
	bool const a_first = m.find("sensor_a") < m.find("sensor_b");

	write_atomic(state + "/input/a", "<temp v=\"2\"/>");
	std::string const a2 = "\t<temp v=\"2\" origin=\"sensor_a\"/>\n";
	std::string const b1 = "\t<hum v=\"50\" origin=\"sensor_b\"/>\n";
	EXPECT_TRUE(merged_becomes({ "<merged>\n" + (a_first ? a2 + b1 : b1 + a2) + "</merged>\n" }))
		<< merged() << log;

	/* a client process that dies closes its session */
	pid_t const a = component_pid("a");
	ASSERT_GT(a, 0);
	kill(a, SIGKILL);
	EXPECT_TRUE(merged_becomes({ "<merged>\n" + b1 + "</merged>\n" })) << merged() << log;

	EXPECT_TRUE(log_shows("[init] 'a' was killed by signal 9\n")) << log;

	stop();
}


TEST_F(System, kept_report_of_a_killed_client)
{
	start("<config root_node=\"merged\" attribute=\"origin\" keep_closed_sessions=\"yes\"/>");

	ASSERT_TRUE(merged_becomes(both)) << merged() << log;
	std::string const before = merged();

	pid_t const a = component_pid("a");
	ASSERT_GT(a, 0);
	kill(a, SIGKILL);
	// The report is expected to stay equal, so polling for it would succeed before the close was
	// even handled. The test waits for the process to die and then for a fixed time instead.
	ASSERT_TRUE(component_gone(a));

	/* regenerated on the close, with the kept entry still in place */
	usleep(200000);
	EXPECT_EQ(before, merged());

	stop();
}


TEST_F(System, restarted_merger_gets_the_reports_of_its_clients_again)
{
	start("<config root_node=\"merged\" attribute=\"origin\"/><restart delay_ms=\"300\"/>");
	ASSERT_TRUE(merged_becomes(both)) << merged() << log;

	pid_t const merger = component_pid("merger");
	ASSERT_GT(merger, 0);
	kill(merger, SIGKILL);
	ASSERT_TRUE(log_shows("[init] restarting 'merger' in 300 ms (restart 1)\n")) << log;

	/* what the new merger reports, it learnt itself */
	fs::remove(state + "/report/merger/merged");
	ASSERT_TRUE(merged_becomes(both)) << merged() << log;
	EXPECT_TRUE(log_shows("[a] Warning: Report service of 'sensor_a' went away,"
	                      " opening the session again every second\n")) << log;
	EXPECT_TRUE(log_shows("[a] Report session 'sensor_a' opened again\n")) << log;
	EXPECT_TRUE(log_shows("[b] Report session 'sensor_b' opened again\n")) << log;

	/* and later changes reach it as before */
	write_atomic(state + "/input/b", "<hum v=\"51\"/>");
	std::string const a1 = "\t<temp v=\"1\" origin=\"sensor_a\"/>\n";
	std::string const b2 = "\t<hum v=\"51\" origin=\"sensor_b\"/>\n";
	// The clients reconnect independently of each other, so either order is right.
	EXPECT_TRUE(merged_becomes({ "<merged>\n" + a1 + b2 + "</merged>\n",
	                             "<merged>\n" + b2 + a1 + "</merged>\n" })) << merged() << log;
	stop();
}


TEST_F(System, client_started_while_the_merger_is_stalled_waits_for_it)
{
	start("<config root_node=\"merged\" attribute=\"origin\"/>",
	      "<restart delay_ms=\"100\"/>");
	ASSERT_TRUE(merged_becomes(both)) << merged() << log;

	pid_t const merger = component_pid("merger");
	ASSERT_GT(merger, 0);
	kill(merger, SIGSTOP);

	/* 'a' comes again while the merger answers nothing */
	write_atomic(state + "/input/a", "<temp v=\"2\"/>");
	pid_t const a = component_pid("a");
	ASSERT_GT(a, 0);
	kill(a, SIGKILL);
	ASSERT_TRUE(log_shows("[init] restarting 'a' in 100 ms (restart 1)\n")) << log;

	/* its session request stays unanswered for the reply timeout (10 s), then it waits */
	EXPECT_TRUE(log_shows("[a] Warning: Report service of 'sensor_a' refused the session or"
	                      " did not answer, opening the session again every second\n", 20)) << log;
	// The merger has to run again before 'a' can be served and before stop() can expect an orderly
	// end.
	kill(merger, SIGCONT);

	std::string const a2 = "\t<temp v=\"2\" origin=\"sensor_a\"/>\n";
	std::string const b1 = "\t<hum v=\"50\" origin=\"sensor_b\"/>\n";
	EXPECT_TRUE(merged_becomes({ "<merged>\n" + b1 + a2 + "</merged>\n",
	                             "<merged>\n" + a2 + b1 + "</merged>\n" })) << merged() << log;
	EXPECT_TRUE(log_shows("[a] Report session 'sensor_a' opened again\n")) << log;

	/* the same process: it neither gave up nor was restarted again */
	EXPECT_EQ(log.find("[a] Error:"), std::string::npos) << log;
	EXPECT_EQ(log.find("(restart 2)"), std::string::npos) << log;
	stop();
}
