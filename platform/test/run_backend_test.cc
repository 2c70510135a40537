/*
 * Run back end, exercised through a probe component in its own process
 */

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <genode/xml_node.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

	// Falls back to the current directory when GW_BIN_DIR is not set. The result holds a slash
	// either way, so execvp takes it as a path and does not search PATH.
	std::string probe_binary()
	{
		char const *bin = getenv("GW_BIN_DIR");
		return std::string(bin ? bin : ".") + "/platform_probe";
	}

	// Creates missing parents first, because an ofstream creates the file but no directories. The
	// file is truncated and rewritten in place, so a reader may meet it empty or half written;
	// replace_file is the way around that.
	void write_file(fs::path const &p, std::string const &content)
	{
		fs::create_directories(p.parent_path());
		std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
	}

	/* replaced atomically, as init and reporters do */
	void replace_file(fs::path const &p, std::string const &content)
	{
		// The temporary file is a sibling of its target ("input.new" beside "input"), since rename
		// works only within one file system.
		write_file(p.string() + ".new", content);
		fs::rename(p.string() + ".new", p);
	}

	// A file that cannot be opened reads as an empty string, not as an error. wait_for_file relies
	// on this to poll for a file that does not exist yet.
	std::string read_file(fs::path const &p)
	{
		std::ifstream in(p, std::ios::binary);
		std::stringstream ss; ss << in.rdbuf();
		return ss.str();
	}

	/* a child process with its stderr captured; killed when it goes */
	struct Process
	{
		pid_t       pid = -1;
		int         err_fd = -1;
		std::string err { };
		// Stays -1 until wait_exit has reaped the child. The destructor kills only in that state,
		// as a reaped pid may already belong to another process.
		int         status = -1;

		/* the probe with 'args', run by the command 'prefix' if one is given */
		Process(std::vector<std::string> args, std::vector<std::string> const &prefix = { })
		{
			// Both insertions go to the front, so the order ends up as prefix, probe, arguments.
			// After a prefix ending in a "sh -c" script the probe's path becomes $0; if the prefix
			// adds one more word, that word is $0 and the probe starts "$@".
			args.insert(args.begin(), probe_binary());
			args.insert(args.begin(), prefix.begin(), prefix.end());
			int pipefd[2];
			// Close-on-exec drops both pipe ends in the probe. Only the copy that dup2 makes as
			// descriptor 2 survives, because dup2 does not carry the flag over.
			if (pipe2(pipefd, O_CLOEXEC) != 0) return;
			pid = fork();
			if (pid == 0) {
				dup2(pipefd[1], 2);
				std::vector<char *> argv;
				for (auto &a : args) argv.push_back(a.data());
				argv.push_back(nullptr);
				execvp(argv[0], argv.data());
				// Reached only if execvp failed. _exit leaves out the exit handlers and stdio
				// buffers that the child inherited from the test process.
				_exit(127);
			}
			// While the parent held the write end open, reading could never reach the end of the
			// stream after the child's exit.
			close(pipefd[1]);
			err_fd = pipefd[0];
		}

		~Process()
		{
			// The blocking waitpid makes sure the probe is gone on return. Tests declare their
			// Dirs before the Process, so the directories are removed only after the process that
			// uses them has ended.
			if (pid > 0 && status == -1) { kill(pid, SIGKILL); waitpid(pid, nullptr, 0); }
			if (err_fd >= 0) close(err_fd);
		}

		// Takes in at most one chunk of 4096 bytes, or nothing on a timeout or at the end of the
		// stream. Callers that need a certain text or all of the output have to repeat it.
		void _read(int timeout_ms)
		{
			pollfd p { err_fd, POLLIN, 0 };
			if (poll(&p, 1, timeout_ms) <= 0) return;
			char buf[4096];
			ssize_t n = read(err_fd, buf, sizeof(buf));
			if (n > 0) err.append(buf, size_t(n));
		}

		/* waits up to 5 s for 'text' on stderr */
		bool wait_for(std::string const &text)
		{
			auto const end = std::chrono::steady_clock::now() + 5s;
			// Searches everything captured so far, so text from before the call matches at once.
			// To wait for a repeated message, the text must tell the occurrences apart.
			while (err.find(text) == std::string::npos) {
				if (std::chrono::steady_clock::now() > end) return false;
				_read(50);
			}
			return true;
		}

		/* exit status, or -1 if it does not end within 5 s */
		int wait_exit()
		{
			for (int i = 0; i < 500 && status == -1; i++) {
				int st;
				// With WNOHANG waitpid returns 0 while the child runs. Death by a signal maps to
				// 128 plus its number as in a shell, so SIGKILL (9) gives 137 and cannot be taken
				// for a small exit value.
				if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
				else std::this_thread::sleep_for(10ms);
			}
			// The loop above does not read the pipe, so what the child left there is collected
			// now, up to ten chunks. Tests can look at 'err' right after this call.
			for (int i = 0; i < 10; i++) _read(10);
			return status;
		}

		// Counts occurrences that do not overlap, in what has been read so far; call _read first
		// to include recent output. 'text' must not be empty, as the search would then not
		// advance.
		unsigned count(std::string const &text) const
		{
			unsigned n = 0;
			for (size_t pos = 0; (pos = err.find(text, pos)) != std::string::npos; pos += text.size()) n++;
			return n;
		}
	};

	struct Dirs
	{
		// The pid keeps test processes that run side by side apart. Within one process all Dirs
		// share this path, so only one may live at a time: the constructor of a second would
		// delete the files of the first.
		fs::path base = fs::temp_directory_path() / ("gw-run-test-" + std::to_string(getpid()));
		// Both are derived from 'base', which must stay declared before them because members are
		// initialised in that order.
		fs::path rom = base / "rom", report = base / "report";

		Dirs(std::string const &config = "<config/>")
		{
			fs::remove_all(base);
			write_file(rom / "config", config);
		}

		// The overload with an error code does not throw on a file system error, which in a
		// destructor would end the test process.
		~Dirs() { std::error_code ec; fs::remove_all(base, ec); }

		std::vector<std::string> args() const
		{
			return { "--rom-dir", rom.string(), "--report-dir", report.string() };
		}

		// The report in which the probe repeats its ROM 'dir/input' inside a <copy> element. Most
		// tests learn from it what the probe has read.
		fs::path mirror() const { return report / "sub" / "mirror"; }
	};

	// Polls 500 times at 10 ms, about 5 s. A match may stem from an earlier write, so consecutive
	// steps need contents that differ.
	bool wait_for_file(fs::path const &p, std::string const &text)
	{
		for (int i = 0; i < 500; i++) {
			if (read_file(p).find(text) != std::string::npos) return true;
			std::this_thread::sleep_for(10ms);
		}
		return false;
	}
}

TEST(Run_backend, bad_arguments_give_usage_and_status_2)
{
	Dirs dirs;
	write_file(dirs.base / "bad_hosts", "not-an-address name\n");
	// The cases are, in order: no arguments, no report directory, an option without its value, an
	// unknown option, a stray word, a root that does not exist, a missing host table, a malformed
	// one, and a route without '='.
	std::vector<std::vector<std::string>> const cases = {
		{ },
		{ "--rom-dir", dirs.rom.string() },
		{ "--rom-dir", dirs.rom.string(), "--report-dir" },
		{ "--rom-dir", dirs.rom.string(), "--report-dir", dirs.report.string(), "--bogus", "1" },
		{ "--rom-dir", dirs.rom.string(), "--report-dir", dirs.report.string(), "extra" },
		{ "--rom-dir", dirs.rom.string(), "--report-dir", dirs.report.string(), "--root", "/nonexistent/dir" },
		{ "--rom-dir", dirs.rom.string(), "--report-dir", dirs.report.string(), "--hosts", "/nonexistent/hosts" },
		{ "--rom-dir", dirs.rom.string(), "--report-dir", dirs.report.string(), "--hosts", (dirs.base / "bad_hosts").string() },
		{ "--rom-dir", dirs.rom.string(), "--report-dir", dirs.report.string(), "--rom", "noequals" },
	};
	for (auto const &args : cases) {
		Process p(args);
		EXPECT_EQ(p.wait_exit(), 2);
		EXPECT_NE(p.err.find("usage: "), std::string::npos) << p.err;
	}
}

TEST(Run_backend, rom_file_changes_reach_the_handler)
{
	Dirs dirs;
	Process p(dirs.args());
	// The probe logs its start at error level, so the prefix marks no failure here.
	ASSERT_TRUE(p.wait_for("Error: probe started")) << p.err;

	/* the ROM's directory does not exist yet: mirrored as invalid */
	ASSERT_TRUE(wait_for_file(dirs.mirror(), "<mirror valid=\"false\">"));

	struct Step { bool atomic; char const *content; };
	Step const steps[] = {
		{ true,  "<in a=\"1\"/>" },       /* directory and file created later */
		{ true,  "<in a=\"2\"/>" },       /* replaced by rename */
		{ false, "<in a=\"3\"/>" },       /* rewritten in place */
		{ true,  "<in a=\"&amp;\"/>" },
	};
	// The value differs in each step, so a wait cannot be met by the copy of the step before. The
	// last step checks that an escaped character is mirrored in its escaped form.
	for (Step const &s : steps) {
		if (s.atomic) replace_file(dirs.rom / "dir" / "input", s.content);
		else write_file(dirs.rom / "dir" / "input", s.content);
		EXPECT_TRUE(wait_for_file(dirs.mirror(), std::string("<copy>") + s.content + "</copy>")) << s.content;
	}

	fs::remove(dirs.rom / "dir" / "input");
	EXPECT_TRUE(wait_for_file(dirs.mirror(), "<mirror valid=\"false\">\n\t<copy><empty/></copy>"));
	EXPECT_TRUE(p.wait_for("Warning: input changed\n"));
}

TEST(Run_backend, rom_that_is_a_symlink_follows_its_target)
{
	Dirs dirs;
	// Lies outside the ROM directory, so a change of the target leaves no trace in the directory
	// that holds the link.
	fs::path const target = dirs.base / "elsewhere" / "real.xml";
	write_file(target, "<in a=\"1\"/>");
	fs::create_directories(dirs.rom / "dir");
	fs::create_symlink(target, dirs.rom / "dir" / "input");

	Process p(dirs.args());
	ASSERT_TRUE(p.wait_for("Error: probe started")) << p.err;
	ASSERT_TRUE(wait_for_file(dirs.mirror(), "<copy><in a=\"1\"/></copy>"));

	/* the target changes where it lives, the link stays */
	replace_file(target, "<in a=\"2\"/>");
	EXPECT_TRUE(wait_for_file(dirs.mirror(), "<copy><in a=\"2\"/></copy>"));
	// Rewritten in place, the target keeps its inode, whereas the rename before put a new file
	// under the name. Both kinds of change have to arrive.
	write_file(target, "<in a=\"3\"/>");
	EXPECT_TRUE(wait_for_file(dirs.mirror(), "<copy><in a=\"3\"/></copy>"));

	/* the link is pointed elsewhere */
	fs::path const other = dirs.base / "other" / "real.xml";
	write_file(other, "<in a=\"4\"/>");
	// For a moment there is no link at all and the probe may see the ROM as missing. The test
	// therefore waits for the final content only.
	fs::remove(dirs.rom / "dir" / "input");
	fs::create_symlink(other, dirs.rom / "dir" / "input");
	EXPECT_TRUE(wait_for_file(dirs.mirror(), "<copy><in a=\"4\"/></copy>"));
	// Changing the new target once more shows that the probe follows it from now on, and did not
	// merely read it once when the link changed.
	replace_file(other, "<in a=\"5\"/>");
	EXPECT_TRUE(wait_for_file(dirs.mirror(), "<copy><in a=\"5\"/></copy>"));
}

TEST(Run_backend, rom_and_host_table_that_cannot_be_read_are_named)
{
	Dirs dirs;
	fs::path const rom = dirs.rom / "dir" / "input";
	// Creates a directory under the ROM's own name, which exists but cannot be read as a file.
	fs::create_directories(rom);

	/* read at start and at its first signal: named once, read as empty */
	Process p(dirs.args());
	ASSERT_TRUE(p.wait_for("Error: probe started")) << p.err;
	std::string const named = "Error: cannot read ROM 'dir/input' from '" + rom.string()
	                        + "': Is a directory\n";
	EXPECT_TRUE(p.wait_for(named));
	ASSERT_TRUE(wait_for_file(dirs.mirror(), "<mirror valid=\"false\">\n\t<copy><empty/></copy>"));

	/* a file in its place is read */
	fs::remove(rom);
	// The directory had to be removed first, because rename does not put a file in the place of a
	// directory.
	replace_file(rom, "<in a=\"1\"/>");
	EXPECT_TRUE(wait_for_file(dirs.mirror(), "<copy><in a=\"1\"/></copy>"));
	EXPECT_EQ(p.count("cannot read ROM"), 1u) << p.err;

	/* a host table that is a directory keeps the component from starting */
	fs::path const hosts = dirs.base / "hosts";
	fs::create_directories(hosts);
	auto args = dirs.args();
	args.insert(args.end(), { "--hosts", hosts.string() });
	Process refused(args);
	EXPECT_EQ(refused.wait_exit(), 2);
	EXPECT_NE(refused.err.find("hosts file: cannot read '" + hosts.string() + "': Is a directory\n"),
	          std::string::npos) << refused.err;
}

TEST(Run_backend, reports_are_replaced_atomically)
{
	Dirs dirs;
	write_file(dirs.rom / "dir" / "input", "<in/>");
	Process p(dirs.args());
	ASSERT_TRUE(wait_for_file(dirs.mirror(), "<in/>"));

	std::atomic<bool> done = false;
	// Plain integers suffice: only the reader thread changes them, and the test looks at them
	// after join, which orders the accesses.
	unsigned bad = 0, reads = 0;
	// Until the join below only EXPECT may be used. An ASSERT would return from the test and
	// destroy a joinable thread, which calls std::terminate.
	std::thread reader([&] {
		while (!done) {
			std::string const doc = read_file(dirs.mirror());
			reads++;
			// Only the exception matters, the node itself is dropped: a document cut off in the
			// middle does not parse.
			try { Genode::Xml_node(doc.data(), doc.size()); }
			catch (...) { bad++; }
			if (doc.empty() || doc.back() != '\n') bad++;
		}
	});
	std::string const big(3000, 'x');
	for (int i = 0; i < 100; i++)
		replace_file(dirs.rom / "dir" / "input", "<in n=\"" + std::to_string(i) + "\" pad=\"" + big + "\"/>");
	// Only the last of the 100 versions is awaited, since changes in quick succession may be
	// merged and not every one needs to reach the report.
	EXPECT_TRUE(wait_for_file(dirs.mirror(), "<in n=\"99\""));
	done = true;
	reader.join();

	EXPECT_EQ(bad, 0u);
	EXPECT_GT(reads, 0u);
	for (auto const &e : fs::directory_iterator(dirs.report / "sub"))
		EXPECT_EQ(e.path().filename(), "mirror");   /* no temporary files left */
	EXPECT_EQ(fs::status(dirs.mirror()).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST(Run_backend, periodic_timer_ticks_and_stops)
{
	Dirs dirs("<config ticks=\"3\"/>");
	Process p(dirs.args());
	ASSERT_TRUE(p.wait_for("tick 3 after enough time")) << p.err;
	// Leaves time for a fourth tick, which the count below would then reveal.
	std::this_thread::sleep_for(100ms);
	p._read(10);
	EXPECT_EQ(p.count("tick "), 3u);
}

/* a 50 ms timer started 3 ms after a 10 ms grid point expires on the grid, never early */
TEST(Run_backend, periodic_timers_share_the_tick_grid)
{
	Dirs dirs("<config grid_ticks=\"8\"/>");
	Process p(dirs.args());
	auto const end = std::chrono::steady_clock::now() + 5s;
	while (std::chrono::steady_clock::now() < end && p.count("grid tick phase") < 8)
		p._read(50);
	// The loop stops at the start of the eighth message, whose rest may still be in the pipe. A
	// ninth tick arriving now would fail the size check below.
	p._read(100);

	std::vector<unsigned> phases;
	std::istringstream lines(p.err);
	for (std::string line; std::getline(lines, line); ) {
		auto const at = line.find("grid tick phase ");
		if (at == std::string::npos) continue;
		EXPECT_EQ(line.find("early yes"), std::string::npos) << line;
		// 16 is the length of "grid tick phase "; stoul reads the digits after it and stops at the
		// first other character.
		phases.push_back(unsigned(std::stoul(line.substr(at + 16))));
	}
	ASSERT_EQ(phases.size(), 8u) << p.err;

	/* late wake-ups on a loaded machine shift single ticks, not the median */
	std::sort(phases.begin(), phases.end());
	// With eight values this is index 4, the fifth smallest, so up to three late ticks are
	// tolerated.
	EXPECT_LT(phases[phases.size() / 2], 2000u);
}

TEST(Run_backend, signals_coalesce)
{
	Dirs dirs;
	/* one change of the ROM, not a second one for its directory appearing */
	fs::create_directories(dirs.rom / "dir");
	Process p(dirs.args());
	ASSERT_TRUE(p.wait_for("probe started"));
	replace_file(dirs.rom / "dir" / "input", "<burst n=\"5\"/>");
	EXPECT_TRUE(p.wait_for("burst handled 1 times")) << p.err;
}

TEST(Run_backend, exit_value_and_failures)
{
	{
		Dirs dirs;
		Process p(dirs.args());
		ASSERT_TRUE(p.wait_for("probe started"));
		replace_file(dirs.rom / "dir" / "input", "<exit value=\"7\"/>");
		EXPECT_EQ(p.wait_exit(), 7);
		// The line feeds on both sides demand a line of its own, not the word within another
		// message.
		EXPECT_NE(p.err.find("\nexiting\n"), std::string::npos);
	}
	{
		Dirs dirs("<config fail=\"yes\"/>");
		Process p(dirs.args());
		EXPECT_EQ(p.wait_exit(), 1);
		// Compares the whole output, so a probe that fails during construction must not have
		// logged anything else, its start message included.
		EXPECT_EQ(p.err, "Error: exception during component construction: Genode::Exception\n");
	}
	{
		/* a throwing handler is logged and the component goes on */
		Dirs dirs;
		Process p(dirs.args());
		ASSERT_TRUE(p.wait_for("probe started"));
		replace_file(dirs.rom / "dir" / "input", "<throw/>");
		EXPECT_TRUE(p.wait_for("Error: signal handler raised exception: Genode::Exception\n"));
		replace_file(dirs.rom / "dir" / "input", "<after/>");
		EXPECT_TRUE(wait_for_file(dirs.mirror(), "<after/>"));
	}
}

/*
 * A session that finds no descriptor left says which limit it hit. With
 * descriptors inherited from the test's runner the ROM reads before the
 * first session may find none as well: each is named with the limit.
 */
TEST(Run_backend, lack_of_descriptors_names_the_limit)
{
#if defined(__SANITIZE_ADDRESS__)
	/* the sanitizers' checks open descriptors of their own (a pipe to probe memory) */
	GTEST_SKIP() << "a sanitizer build needs descriptors beyond the limit";
#endif
	Dirs dirs;
	// The shell receives the probe's path as $0 and its arguments as "$@". It lowers its own
	// limit, which exec passes on, and exec keeps the pid that wait_exit waits for. A limit of 7
	// allows descriptors 0 to 6, four besides the standard streams.
	Process p(dirs.args(), { "/bin/sh", "-c", "ulimit -n 7 && exec \"$0\" \"$@\"" });
	EXPECT_EQ(p.wait_exit(), 1);

	std::string const limit = "too many open files: the limit is 7 descriptors per process (ulimit -n)";
	std::vector<std::string> lines;
	std::istringstream err(p.err);
	for (std::string line; std::getline(err, line); )
		lines.push_back(line);
	ASSERT_GE(lines.size(), 2u) << p.err;
	EXPECT_EQ(lines[lines.size() - 2], "Error: could not open Timer session: " + limit);
	EXPECT_EQ(lines.back(), "Error: exception during component construction: Genode::Service_denied");
	// Covers the lines before the last two. Written as i + 2 < size, the condition needs no
	// subtraction from an unsigned size.
	for (size_t i = 0; i + 2 < lines.size(); i++) {
		// rfind with position 0 can match only at the start, which makes it a prefix test.
		EXPECT_EQ(lines[i].rfind("Error: cannot read ROM '", 0), 0u) << lines[i];
		// Tests for a suffix. The comparison of sizes comes first, so that the subtraction after
		// it cannot wrap around.
		EXPECT_TRUE(lines[i].size() > limit.size()
		         && lines[i].compare(lines[i].size() - limit.size(), limit.size(), limit) == 0)
			<< lines[i];
	}
}


TEST(Run_backend, stop_signals_end_the_component_orderly)
{
	for (int const sig : { SIGTERM, SIGINT }) {
		Dirs dirs;
		Process p(dirs.args());
		ASSERT_TRUE(p.wait_for("probe started")) << p.err;
		kill(p.pid, sig);
		// Status 0 shows that the probe ended by itself. Had the signal's default action ended it,
		// wait_exit would return 143 for SIGTERM or 130 for SIGINT.
		EXPECT_EQ(p.wait_exit(), 0) << sig;
		EXPECT_NE(p.err.find("\nprobe destroyed\n"), std::string::npos) << p.err;
	}
}

TEST(Run_backend, host_table_and_routes)
{
	Dirs dirs;
	// The first entry holds for port 443 only and turns it into 8443. The second names no port, so
	// the requested one is kept: port 80 stays 80.
	write_file(dirs.base / "hosts", "127.0.0.1:8443 myhub.azure-devices.net:443\n127.0.0.5 other.example\n");
	write_file(dirs.base / "elsewhere", "<resolve name=\"myhub.azure-devices.net\" port=\"443\"/>");
	auto args = dirs.args();
	args.insert(args.end(), { "--hosts", (dirs.base / "hosts").string(),
	                          "--rom", "dir/input=" + (dirs.base / "elsewhere").string(),
	                          "--report", "sub/mirror=" + (dirs.base / "out" / "m").string() });
	Process p(args);
	EXPECT_TRUE(p.wait_for("resolved 127.0.0.1:8443\n")) << p.err;
	replace_file(dirs.base / "elsewhere", "<resolve name=\"other.example\" port=\"80\"/>");
	EXPECT_TRUE(p.wait_for("resolved 127.0.0.5:80\n")) << p.err;
	replace_file(dirs.base / "elsewhere", "<routed/>");
	EXPECT_TRUE(wait_for_file(dirs.base / "out" / "m", "<routed/>"));
	// A routed report goes to its new place instead of the usual one, not in addition to it.
	EXPECT_FALSE(fs::exists(dirs.mirror()));
}

namespace {

	/* runs 'cmd' and says whether it succeeded */
	bool run(std::vector<std::string> args)
	{
		pid_t const pid = fork();
		if (pid == 0) {
			std::vector<char *> argv;
			for (auto &a : args) argv.push_back(a.data());
			argv.push_back(nullptr);
			int const null = open("/dev/null", O_WRONLY);
			dup2(null, 1); dup2(null, 2);
			execvp(argv[0], argv.data());
			_exit(127);
		}
		int status = 0;
		// The pid is checked first because waitpid with -1, the value of a failed fork, would wait
		// for any child, the probe included.
		return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}

	/* fills the file system of 'dir' up to the last byte */
	void fill(fs::path const &dir)
	{
		int const fd = open((dir / "fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		// Whole blocks fill most of the space, then single bytes take what is too small for a
		// block. Each loop ends when write fails, so this is meant for a small file system.
		char block[4096] { };
		while (fd >= 0 && write(fd, block, sizeof(block)) > 0) ;
		while (fd >= 0 && write(fd, block, 1) > 0) ;
		if (fd >= 0) close(fd);
	}

	// One way to make report writes fail, and how to end it. 'own_mount' gives the probe a private
	// tmpfs, so that faults hitting a whole file system leave the machine's own alone.
	struct Report_fault
	{
		char const *what;
		char const *reason;   /* errno text the failure names */
		bool        own_mount;

		/* the report directory as seen from here, and as the probe sees it */
		std::function<void(fs::path const &seen, fs::path const &dir, pid_t)> apply, undo;
	};

	/* the probe's report file system, as seen from here */
	fs::path seen(pid_t pid, fs::path const &p, bool own_mount)
	{
		// /proc/<pid>/root shows the files with the mounts of that process. relative_path drops
		// the leading slash, as joining an absolute path would discard the prefix: for pid 42,
		// /tmp/x becomes /proc/42/root/tmp/x.
		return own_mount ? fs::path("/proc/" + std::to_string(pid) + "/root") / p.relative_path() : p;
	}

	std::vector<std::string> in_namespace(pid_t pid, std::vector<std::string> cmd)
	{
		// The user namespace is joined along with the mount namespace, because the right to
		// remount the tmpfs comes from the root user mapped there.
		std::vector<std::string> full { "nsenter", "--target", std::to_string(pid), "--user",
		                                "--mount", "--preserve-credentials" };
		full.insert(full.end(), cmd.begin(), cmd.end());
		return full;
	}
}

TEST(Run_backend, failed_report_write_is_kept_and_written_again)
{
	Report_fault const faults[] = {
		{ "directory in the way", "Is a directory", false,
		  [] (fs::path const &seen, fs::path const &, pid_t) {
			// The file goes first, so that write_file can create a directory of the same name to
			// hold the occupant.
			fs::remove(seen / "sub" / "mirror");
			write_file(seen / "sub" / "mirror" / "occupant", "x"); },
		  [] (fs::path const &seen, fs::path const &, pid_t) { fs::remove_all(seen / "sub" / "mirror"); } },
		{ "file system full", "No space left on device", true,
		  [] (fs::path const &seen, fs::path const &, pid_t) { fill(seen); },
		  [] (fs::path const &seen, fs::path const &, pid_t) { fs::remove(seen / "fill"); } },
		{ "read-only file system", "Read-only file system", true,
		  [] (fs::path const &, fs::path const &dir, pid_t pid) {
			EXPECT_TRUE(run(in_namespace(pid, { "mount", "-o", "remount,ro", dir.string() }))); },
		  [] (fs::path const &, fs::path const &dir, pid_t pid) {
			EXPECT_TRUE(run(in_namespace(pid, { "mount", "-o", "remount,rw", dir.string() }))); } },
	};

	for (Report_fault const &f : faults) {
		SCOPED_TRACE(f.what);
		Dirs dirs;
		write_file(dirs.rom / "dir" / "input", "<in a=\"0\"/>");
		// Has to exist before the probe starts, as the tmpfs is mounted on it.
		fs::create_directories(dirs.report);

		/* a small tmpfs of its own as report directory */
		std::vector<std::string> prefix;
		// Here $0 is the report directory, the last word of the prefix, and "$@" is the probe with
		// its arguments. The chain of execs keeps the pid, so p.pid leads to the probe's
		// namespaces.
		if (f.own_mount)
			prefix = { "unshare", "--mount", "--map-root-user", "sh", "-c",
			           "mount -t tmpfs -o size=64k gw-test \"$0\" && exec \"$@\"",
			           dirs.report.string() };
		Process p(dirs.args(), prefix);
		if (!p.wait_for("probe started")) {
			if (f.own_mount) { ADD_FAILURE() << "no mount namespace: " << p.err; continue; }
			FAIL() << p.err;
		}
		fs::path const report = seen(p.pid, dirs.report, f.own_mount);
		fs::path const mirror = report / "sub" / "mirror";
		ASSERT_TRUE(wait_for_file(mirror, "<in a=\"0\"/>"));

		f.apply(report, dirs.report, p.pid);
		replace_file(dirs.rom / "dir" / "input", "<in a=\"1\"/>");
		// The message names the path as the probe sees it, hence dirs.mirror() and not 'mirror',
		// which may lead through /proc.
		std::string const failure = "Error: failed to write report '" + dirs.mirror().string()
		                          + "': " + f.reason + ", trying again every second\n";
		ASSERT_TRUE(p.wait_for(failure)) << p.err;

		/* a newer submission replaces the pending one; the failure is logged once */
		replace_file(dirs.rom / "dir" / "input", "<in a=\"2\"/>");
		// The two lines must follow each other directly, which leaves no room for a second failure
		// message between them.
		ASSERT_TRUE(p.wait_for("Warning: input changed\nWarning: input changed\n")) << p.err;
		// Longer than the retry period of one second, so the count below also covers a retry that
		// failed.
		std::this_thread::sleep_for(1200ms);
		p._read(10);
		EXPECT_EQ(p.count("failed to write report"), 1u) << p.err;
		EXPECT_EQ(read_file(mirror).find("a=\"1\""), std::string::npos);

		f.undo(report, dirs.report, p.pid);
		// The input is not touched after the fault ends: the kept report is written by a retry,
		// and it holds the newest content, a="2".
		EXPECT_TRUE(wait_for_file(mirror, "<in a=\"2\"/>"));
		std::string const recovery = "report '" + dirs.mirror().string() + "' written again\n";
		EXPECT_TRUE(p.wait_for(recovery)) << p.err;

		/*
		 * Written at once again, and nothing more to say; past the retry
		 * period nothing stale or cleared has replaced it
		 */
		replace_file(dirs.rom / "dir" / "input", "<in a=\"3\"/>");
		EXPECT_TRUE(wait_for_file(mirror, "<in a=\"3\"/>"));
		std::this_thread::sleep_for(1200ms);
		p._read(10);
		EXPECT_NE(read_file(mirror).find("<in a=\"3\"/>"), std::string::npos) << read_file(mirror);
		EXPECT_EQ(p.count("failed to write report"), 1u) << p.err;
		EXPECT_EQ(p.count("written again"), 1u) << p.err;
		for (auto const &e : fs::directory_iterator(report / "sub"))
			EXPECT_EQ(e.path().filename(), "mirror");
	}
}

/*
 * The line structure (level prefix, one line feed) is the back end's; the
 * message's own control characters arrive escaped, so outside bytes can
 * neither add lines nor drive the terminal
 */
TEST(Run_backend, log_line_holds_its_message_escaped)
{
	Dirs dirs;
	// The literal is split after \x9b because a hex escape takes in every hex digit that follows,
	// and the "1" of "1m" would become part of it.
	write_file(dirs.rom / "dir" / "input",
	           "<say>id\nError: forged\r\x1b[2J\x1b]0;title\x07 \xc2\x9b" "1m end</say>");
	Process p(dirs.args());
	ASSERT_TRUE(p.wait_for("probe started\n")) << p.err;
	// Comparing the whole output proves that there are exactly two lines: the forged "Error:"
	// stays inside the first, and the two bytes of U+009B are escaped one by one.
	EXPECT_EQ(p.err,
	          "Warning: said 'id\\nError: forged\\r\\x1b[2J\\x1b]0;title\\x07 \\xc2\\x9b1m end'\n"
	          "Error: probe started\n");
}
