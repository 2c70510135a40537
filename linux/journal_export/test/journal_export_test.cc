/*
 * journal_export on the test back end with a fake journalctl placed by the
 * test: the lines it writes, the bound, the rotation and what happens
 * when journalctl is missing, complains or ends
 */

#include "main.h"

#include <gtest/gtest.h>
#include <platform/test_env.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

using Platform::Log_level;

namespace {

// A test environment with a fake journalctl, which the tests steer by files placed beside it.
// config() must come before Main is built, because Main reads the attributes in its member
// initialisers.
struct Gateway
{
	Platform::Test::Env env { };

	std::string journalctl()
	{
		// Each run adds its arguments as one line to 'args', which runs() counts. It then replays
		// 'err' and 'out' if they exist. With 'follow' it turns into a sleep that keeps the pipes
		// open, as a following journalctl does; without it the run ends with exit value 3.
		env.write_file("/fake/journalctl",
			"#!/bin/sh\n"
			"d=$(dirname \"$0\")\n"
			"echo \"$@\" >> \"$d/args\"\n"
			"[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
			"[ -f \"$d/out\" ] && cat \"$d/out\"\n"
			"[ -f \"$d/follow\" ] && exec sleep 30\n"
			"exit 3\n");
		chmod(env.host_path("/fake/journalctl").c_str(), 0755);
		// A foreign file in the log folder, by which a test can tell that the export leaves its
		// neighbours alone.
		env.write_file("/etc/log/other.log", "kept\n");
		return env.host_path("/fake/journalctl");
	}

	void config(std::string const &attributes)
	{
		env.rom("config", "<config journalctl=\"" + journalctl() + "\" " + attributes + "/>");
	}

	/* run the entrypoint until 'done' holds, at most three seconds */
	template <typename FN>
	bool pump(FN const &done)
	{
		// 600 rounds of 5 ms make the three seconds. The wait is in real time because the fake
		// journalctl is a real process, whereas the retry delay is moved on by advance_ms.
		for (int i = 0; i < 600; i++) {
			env.run();
			if (done()) return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return false;
	}

	/* run the entrypoint a while, for what should not happen */
	void settle()
	{
		// 40 rounds of 5 ms, so at least 200 ms.
		for (int i = 0; i < 40; i++) {
			env.run();
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}

	unsigned runs() const
	{
		// Before the first run there is no such file; the stream then yields nothing and the count
		// is 0.
		std::ifstream in(env.host_path("/fake/args"));
		std::string const args { std::istreambuf_iterator<char>(in), { } };
		return (unsigned)std::count(args.begin(), args.end(), '\n');
	}

	unsigned times_logged(std::string const &text) const
	{
		unsigned n = 0;
		// Whole texts are compared, so a message that merely contains the text does not count.
		for (std::string const &t : env.log_texts()) n += t == text;
		return n;
	}
};

std::string entry(unsigned i)
{
	return "2024-05-01T08:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i % 60)
	     + ".123456+0000 gw iot-gateway[42]: [agent] line " + std::to_string(i);
}

}


TEST(Journal_export, follows_the_units_journal_into_the_log_folder)
{
	Gateway g;
	g.config("unit=\"gw.service\" lines=\"5\"");
	g.env.write_file("/fake/follow", "");
	// The last piece has no newline, so Main holds it back as a partial line; it would be written
	// only once the stream ends, which 'follow' prevents.
	g.env.write_file("/fake/out", entry(1) + "\n" + entry(2) + "\nno line end yet");
	Journal_export::Main main(g.env);

	ASSERT_TRUE(g.pump([&] { return g.env.read_file("/etc/log/journal.log").size() > 0; }));
	// Leaves time for the unfinished line to turn up, should it be written after all.
	g.settle();
	EXPECT_EQ(entry(1) + "\n" + entry(2) + "\n", g.env.read_file("/etc/log/journal.log"));
	EXPECT_EQ("--unit=gw.service --follow --merge --lines=5 --output=short-iso-precise --no-pager\n",
	          g.env.read_file("/fake/args"));
	EXPECT_EQ("kept\n", g.env.read_file("/etc/log/other.log"));
	EXPECT_TRUE(g.env.logged(Log_level::LOG, "exporting the journal of unit 'gw.service'"));

	/* readable by the service's user and group only, as a regular file */
	struct stat st { };
	ASSERT_EQ(0, lstat(g.env.host_path("/etc/log/journal.log").c_str(), &st));
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(0640u, st.st_mode & 0777);
}


TEST(Journal_export, both_files_stay_within_the_bound)
{
	Gateway g;
	g.config("max_bytes=\"1024\"");
	g.env.write_file("/fake/follow", "");
	std::string out;
	// Ten lines of 67 bytes and fifty of 68, newlines included, make 4070 bytes. Two files of 1024
	// cannot hold that, so the oldest lines have to drop out.
	for (unsigned i = 0; i < 60; i++) out += entry(i) + "\n";
	g.env.write_file("/fake/out", out);
	Journal_export::Main main(g.env);

	ASSERT_TRUE(g.pump([&] {
		std::string const f = g.env.read_file("/etc/log/journal.log");
		return f.find(entry(59)) != std::string::npos; }));

	std::string const current = g.env.read_file("/etc/log/journal.log");
	std::string const before  = g.env.read_file("/etc/log/journal.log.1");
	EXPECT_LE(current.size(), 1024u);
	EXPECT_LE(before.size(), 1024u);
	// Shows that rotation does not come too early: 1024 - 66 - 2 = 956, and a file of 956 bytes or
	// less would still have had room for another line of 68.
	EXPECT_GT(before.size(), 1024u - entry(0).size() - 2);

	/* the two hold the newest lines, whole and in order */
	std::string const both = before + current;
	// What is left must be exactly the end of the output, so a gap or a swapped pair of lines at
	// the rotation fails here.
	std::string const tail = out.substr(out.size() - both.size());
	EXPECT_EQ(tail, both);
	// The kept text starts with a timestamp, so its first line was not cut.
	EXPECT_EQ(0u, both.find("2024-05-01T08:00:"));
}


TEST(Journal_export, an_earlier_file_becomes_the_predecessor)
{
	Gateway g;
	g.config("");
	// Both files must exist before Main is built, as the log is one of its members. The expected
	// shift drops "older" and moves the text of the run before to '.1'.
	g.env.write_file("/etc/log/journal.log", "of the run before\n");
	g.env.write_file("/etc/log/journal.log.1", "older\n");
	g.env.write_file("/fake/follow", "");
	g.env.write_file("/fake/out", entry(1) + "\n");
	Journal_export::Main main(g.env);

	ASSERT_TRUE(g.pump([&] { return g.env.read_file("/etc/log/journal.log") == entry(1) + "\n"; }));
	EXPECT_EQ("of the run before\n", g.env.read_file("/etc/log/journal.log.1"));
}


TEST(Journal_export, a_link_in_place_of_the_file_is_not_followed)
{
	Gateway g;
	g.config("");
	g.env.write_file("/secret", "untouched\n");
	std::error_code ec;
	std::filesystem::create_symlink(g.env.host_path("/secret"), g.env.host_path("/etc/log/journal.log"), ec);
	ASSERT_FALSE(ec);
	g.env.write_file("/fake/follow", "");
	g.env.write_file("/fake/out", entry(1) + "\n" + entry(2) + "\n");
	Journal_export::Main main(g.env);

	// Waits for the run itself, since no content of the log file is expected that could be waited
	// for.
	ASSERT_TRUE(g.pump([&] { return g.runs() == 1; }));
	g.settle();
	EXPECT_EQ("untouched\n", g.env.read_file("/secret"));
	unsigned errors = 0;
	// Two lines arrive, yet the failure to open the file is to be reported once and not per line.
	for (auto const &line : g.env.log())
		errors += line.level == Log_level::ERROR
		       && line.text.find("cannot open '") == 0;
	EXPECT_EQ(1u, errors);
}


TEST(Journal_export, what_journalctl_complains_is_said_once)
{
	Gateway g;
	g.config("");
	g.env.write_file("/fake/follow", "");
	g.env.write_file("/fake/err",
		"No journal files were found.\n"
		"No journal files were found.\n"
		"Hint: You are currently not seeing messages from other users and the system.\n");
	Journal_export::Main main(g.env);

	// The hint comes last on stderr and lines are handled in order, so once it is logged both
	// copies of the line before it have been dealt with.
	ASSERT_TRUE(g.pump([&] { return g.times_logged("journalctl: Hint: You are currently not seeing "
	                                               "messages from other users and the system.") == 1; }));
	g.settle();
	EXPECT_EQ(1u, g.times_logged("journalctl: No journal files were found."));

	/* and nothing else happens: journalctl still follows, no retry */
	g.env.advance_ms(60000);
	// A minute is well past the default first delay of 10 s, so a retry armed by mistake would
	// have been due.
	EXPECT_EQ(1u, g.runs());
}


TEST(Journal_export, missing_journalctl_ends_the_component_once)
{
	Platform::Test::Env env;
	env.rom("config", "<config journalctl=\"/nonexistent/journalctl\"/>");
	Journal_export::Main main(env);
	// No fake is needed: the failed start is caught in _start, which asks for the exit and returns
	// before any watch or timer is set up.
	env.run();
	EXPECT_TRUE(env.logged(Log_level::ERROR, "cannot run '/nonexistent/journalctl': "
	                                         "No such file or directory, the journal is not exported"));
	EXPECT_EQ(std::optional<int>(0), env.exit_value());
	EXPECT_EQ(0u, env.armed_timers());
}


TEST(Journal_export, journalctl_that_ends_is_run_again_later_and_later)
{
	Gateway g;
	// 1000 is also the least that Main accepts; a smaller value would be raised to it.
	g.config("retry_ms=\"1000\"");
	g.env.write_file("/fake/out", entry(1) + "\n");
	Journal_export::Main main(g.env);

	// The warning names the delay now armed, and the doubling follows it: 1 s here, then 2 s, then
	// 4 s.
	ASSERT_TRUE(g.pump([&] { return g.env.logged(Log_level::WARNING,
		"journalctl ended with exit value 3, following the journal again in 1 s"); }));
	EXPECT_EQ(entry(1) + "\n", g.env.read_file("/etc/log/journal.log"));

	// One millisecond short of the delay nothing may run; the next one completes it.
	g.env.advance_ms(999);
	EXPECT_EQ(1u, g.runs());
	g.env.advance_ms(1);
	ASSERT_TRUE(g.pump([&] { return g.env.logged(Log_level::WARNING,
		"journalctl ended with exit value 3, following the journal again in 2 s"); }));
	EXPECT_EQ(2u, g.runs());

	/* lines of every run are kept */
	EXPECT_EQ(entry(1) + "\n" + entry(1) + "\n", g.env.read_file("/etc/log/journal.log"));

	g.env.advance_ms(2000);
	ASSERT_TRUE(g.pump([&] { return g.env.logged(Log_level::WARNING,
		"journalctl ended with exit value 3, following the journal again in 4 s"); }));
	EXPECT_EQ(3u, g.runs());
}
