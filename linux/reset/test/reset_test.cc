/*
 * The reset: which reports ask for what, that a request is taken before
 * anything acts on it, what a factory reset leaves, and the program with a
 * stand-in for systemctl
 */

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "../resetter.h"

using namespace Reset;
namespace fs = std::filesystem;

namespace {

	char const *RESET = "<system state=\"reset\"/>";
	char const *MKFS  = "<mkfs enabled=\"yes\"/>";

	void write(fs::path const &path, std::string const &text)
	{
		fs::create_directories(path.parent_path());
		std::ofstream(path) << text;
	}

	std::string read(fs::path const &path)
	{
		// A missing file reads as an empty string, so comparing contents also notices a file that
		// is gone.
		std::ifstream in(path);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	struct Temp_dir
	{
		fs::path const path;

		Temp_dir()
		: path([] {
			// mkdtemp replaces the X's in place, so it needs a writable array and not a string
			// literal.
			char name[] = "/tmp/gw_reset_test_XXXXXX";
			return fs::path(mkdtemp(name)); }()) { }

		~Temp_dir() { fs::remove_all(path); }
	};

	/* records what was done, and whether a request was still there then */
	struct Fake_machine : Machine
	{
		fs::path const reports;
		std::vector<std::string> calls { };
		bool fail_stop = false;

		Fake_machine(fs::path const &reports) : reports(reports) { }

		// Added to each recorded call. If a report were still there, the entry would read "reboot
		// with the request left", and the comparison with plain "reboot" would fail.
		std::string _left() const
		{
			return (fs::exists(reports / "system") || fs::exists(reports / "format_disk"))
			       ? " with the request left" : "";
		}

		void stop_gateway() override
		{
			// Recorded before the throw, so a test sees the attempt to stop even when it fails.
			calls.push_back("stop" + _left());
			if (fail_stop) throw Machine_error("stop failed");
		}

		void reboot() override { calls.push_back("reboot" + _left()); }
	};

	// The order of the members matters: the paths are built from tmp, and the resetter refers to
	// the directory, the machine and the lines declared before it.
	struct Reset_test : testing::Test
	{
		Temp_dir tmp { };
		fs::path const state   = tmp.path / "state";
		fs::path const reports = state / "report" / "agent";
		State_dir      state_dir { state.string() };
		Fake_machine   machine { reports };
		std::vector<std::string> lines { };
		Resetter       resetter { state_dir, machine,
		                          [&] (std::string const &l) { lines.push_back(l); } };

		Reset_test()
		{
			/* what a running gateway has in its state directory */
			write(state / "root/device/etc/azure/private_key", "key");
			write(state / "root/device/etc/log/gateway.log", "log");
			// The link lies four folders below the state directory, so five steps up lead to
			// tmp.path / "etc", which does not exist. A factory reset thus also has to remove a
			// dangling link.
			fs::create_symlink("../../../../../etc", state / "root/device/etc/azure/roots");
			write(state / "rom/agent/config", "<config/>");
		}
	};
}


TEST(Reset_request, what_the_reports_ask)
{
	using R = Request;
	using T = std::optional<std::string>;
	struct Case { T system, format_disk; R expected; };
	// The first column decides whether there is a reset at all, the second only which kind. Broken
	// XML, a wrong node type or a wrong value counts as not asked, so a truncated mkfs beside a
	// valid reset still gives a plain reboot.
	Case const cases[] = {
		{ RESET,                        std::nullopt,                 R::REBOOT },
		{ RESET,                        MKFS,                         R::FACTORY_RESET },
		{ "<system state=\"reset\">\n</system>", MKFS,                R::FACTORY_RESET },
		{ RESET,                        "<mkfs enabled=\"no\"/>",     R::REBOOT },
		{ RESET,                        "<system enabled=\"yes\"/>",  R::REBOOT },
		{ RESET,                        "<mkfs enabled=\"yes\"",      R::REBOOT },
		{ std::nullopt,                 MKFS,                         R::NONE },
		{ "<system state=\"running\"/>", MKFS,                        R::NONE },
		{ "<system/>",                  MKFS,                         R::NONE },
		{ "<mkfs state=\"reset\"/>",    MKFS,                         R::NONE },
		{ "<system state=\"reset\"",    MKFS,                         R::NONE },
		{ "",                           MKFS,                         R::NONE },
		{ "reset",                      std::nullopt,                 R::NONE },
	};
	// Compared by name, so that a failure prints words rather than enum values.
	for (Case const &c : cases)
		EXPECT_EQ(name(request(c.system, c.format_disk)), std::string(name(c.expected)))
			<< "system " << c.system.value_or("(none)")
			<< ", format_disk " << c.format_disk.value_or("(none)");
}


TEST_F(Reset_test, reboot_takes_the_request_first_and_keeps_the_state)
{
	write(reports / "system", RESET);

	EXPECT_EQ(resetter.handle(), Request::REBOOT);
	// The plain word, without the fake's suffix, shows that the report was gone before the reboot
	// was called.
	EXPECT_EQ(machine.calls, std::vector<std::string>({ "reboot" }));
	EXPECT_EQ(lines, std::vector<std::string>({ "rebooting on the gateway's request" }));
	EXPECT_EQ(read(state / "root/device/etc/azure/private_key"), "key");

	/* a request left over cannot act again (at the next boot) */
	lines.clear();
	// The second call stands for the program being started again on the same directory.
	EXPECT_EQ(resetter.handle(), Request::NONE);
	EXPECT_EQ(machine.calls.size(), 1u);
	EXPECT_EQ(lines, std::vector<std::string>({ "no reset request in '" + state.string() + "'" }));
}


TEST_F(Reset_test, factory_reset_stops_the_gateway_then_removes_all_its_state)
{
	Temp_dir outside;
	write(outside.path / "keep", "outside");
	// Removing the state must take this link and leave the folder it points to as it is.
	fs::create_symlink(outside.path, state / "link_out");
	write(reports / "format_disk", MKFS);
	write(reports / "system", RESET);

	EXPECT_EQ(resetter.handle(), Request::FACTORY_RESET);
	EXPECT_EQ(machine.calls, std::vector<std::string>({ "stop", "reboot" }));
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0], "factory reset on the gateway's request: removing its state in '"
	                    + state.string() + "', then rebooting");
	// The directory itself has to survive, only its content goes.
	EXPECT_TRUE(fs::is_directory(state));
	EXPECT_TRUE(fs::is_empty(state));
	EXPECT_EQ(read(outside.path / "keep"), "outside");
}


TEST_F(Reset_test, what_asks_for_no_reset_is_taken_and_ignored)
{
	struct Case { char const *what; std::function<void ()> make; };
	// The large report begins with a valid reset request, but 23 + 5000 = 5023 bytes exceed the
	// limit of 4096, so it is not read. The folder is removed as an empty directory and gives an
	// empty text.
	Case const cases[] = {
		{ "another state",   [&] { write(reports / "system", "<system state=\"up\"/>"); } },
		{ "no XML",          [&] { write(reports / "system", "reset"); } },
		{ "too large",       [&] { write(reports / "system", RESET + std::string(5000, ' ')); } },
		{ "an empty folder",        [&] { fs::create_directories(reports / "system"); } },
	};
	for (Case const &c : cases) {
		c.make();
		// With this beside it, a system report wrongly taken for a reset would show up as a
		// factory reset. It also has to be taken along with the ignored report.
		write(reports / "format_disk", MKFS);
		lines.clear();
		EXPECT_EQ(resetter.handle(), Request::NONE) << c.what;
		EXPECT_TRUE(machine.calls.empty()) << c.what;
		EXPECT_EQ(lines, std::vector<std::string>(
			{ "ignoring the gateway's system report: it asks for no reset" })) << c.what;
		EXPECT_FALSE(fs::exists(reports / "format_disk")) << c.what;
		EXPECT_EQ(read(state / "root/device/etc/azure/private_key"), "key") << c.what;
		// Clears the way for the next case, even if this one failed and left its report.
		fs::remove_all(reports / "system");
	}
}


TEST_F(Reset_test, format_disk_alone_is_left_alone)
{
	write(reports / "format_disk", MKFS);
	// Without a system report handle() returns before it looks at format_disk.
	EXPECT_EQ(resetter.handle(), Request::NONE);
	EXPECT_TRUE(machine.calls.empty());
	EXPECT_EQ(read(reports / "format_disk"), MKFS);
}


TEST_F(Reset_test, links_in_the_state_directory_are_not_followed)
{
	Temp_dir outside;
	write(outside.path / "system", RESET);

	/* the report a link to a file elsewhere: read as no request, the file stays */
	fs::create_directories(reports);
	fs::create_symlink(outside.path / "system", reports / "system");
	// The open refuses the link, so the text is empty and asks for nothing; the unlink then
	// removes the link and not its target.
	EXPECT_EQ(resetter.handle(), Request::NONE);
	EXPECT_FALSE(fs::is_symlink(reports / "system"));
	EXPECT_EQ(read(outside.path / "system"), RESET);

	/* the component's folder a link elsewhere: refused, nothing removed there */
	fs::remove_all(reports);
	fs::create_symlink(outside.path, reports);
	// A link in place of a folder is an error other than "missing", so it throws instead of
	// passing for no report.
	EXPECT_THROW(resetter.handle(), State_dir_error);
	EXPECT_EQ(read(outside.path / "system"), RESET);
	EXPECT_TRUE(machine.calls.empty());
}


TEST_F(Reset_test, a_gateway_that_does_not_stop_keeps_its_state)
{
	machine.fail_stop = true;
	write(reports / "format_disk", MKFS);
	write(reports / "system", RESET);

	// The exception leaves handle() between the stop and the removal, so the key must still be
	// there and no reboot recorded.
	EXPECT_THROW(resetter.handle(), Machine_error);
	EXPECT_EQ(machine.calls, std::vector<std::string>({ "stop" }));
	EXPECT_EQ(read(state / "root/device/etc/azure/private_key"), "key");
}


namespace {

	// 'status' is the exit value, or -1 if the program did not exit normally; 'out' holds stdout
	// and stderr, 'calls' one line per run of systemctl.
	struct Program_run { int status; std::string out, calls; };

	/* the program with a systemctl that records its arguments and exits with 'exit' */
	Program_run run_program(fs::path const &tmp, fs::path const &state, int exit = 0)
	{
		// Both lie beside the state directory and not in it, so a factory reset does not remove
		// them.
		fs::path const systemctl = tmp / "systemctl", calls = tmp / "calls";
		std::ofstream(systemctl) << "#!/bin/sh\necho \"$*\" >> " << calls.string()
		                         << "\nexit " << exit << "\n";
		fs::permissions(systemctl, fs::perms::owner_all);
		// The script appends, so the calls of an earlier run have to go first. If systemctl is not
		// run at all, 'calls' reads as empty.
		fs::remove(calls);

		// The folder of the built program comes from the environment, else the current one is
		// used.
		std::string const bin = getenv("GW_BIN_DIR") ? getenv("GW_BIN_DIR") : ".";
		std::string const cmd = bin + "/gateway_reset --state " + state.string()
		                      + " --unit gw-test.service --systemctl " + systemctl.string()
		                      + " 2>&1 </dev/null";
		Program_run r { -1, "", "" };
		FILE *p = popen(cmd.c_str(), "r");
		char buf[4096];
		size_t n;
		while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
		int const status = p ? pclose(p) : -1;
		// A -1 from a failed popen or pclose does not count as a normal exit and stays -1.
		r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		r.calls = read(calls);
		return r;
	}
}


TEST(Gateway_reset, runs_systemctl_for_what_is_asked)
{
	Temp_dir tmp;
	fs::path const state = tmp.path / "state", reports = state / "report/agent";

	write(reports / "system", RESET);
	Program_run r = run_program(tmp.path, state);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out, "rebooting on the gateway's request\n");
	// The unit's name does not appear, as a plain reboot stops nothing by itself.
	EXPECT_EQ(r.calls, "--no-block reboot\n");

	write(reports / "format_disk", MKFS);
	write(reports / "system", RESET);
	write(state / "root/device/etc/azure/private_key", "key");
	r = run_program(tmp.path, state);
	EXPECT_EQ(r.status, 0) << r.out;
	// Two runs of systemctl, in the order the removal depends on: the stop has returned before the
	// reboot is queued.
	EXPECT_EQ(r.calls, "stop gw-test.service\n--no-block reboot\n");
	EXPECT_TRUE(fs::is_empty(state));

	/* a failing systemctl is a failure */
	write(reports / "system", RESET);
	// The script now exits with 1, which the program turns into an error line naming the whole
	// command and its own exit status 1.
	r = run_program(tmp.path, state, 1);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("error: '" + (tmp.path / "systemctl").string()
	                     + " --no-block reboot' failed"), std::string::npos) << r.out;
}
