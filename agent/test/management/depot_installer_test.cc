/*
 * Depot installer: requests, the installation report, the download state
 */

#include <gtest/gtest.h>

#include <genode/reconstructible.h>
#include <platform/test_env.h>

#include <depot_installer.h>

#include <string>
#include <vector>

using Management::Depot_archive;
using Management::Depot_installer;
using Level = Platform::Log_level;

namespace {

	// One callback as it was seen: its kind, the archive, and whether further requests were
	// pending at that moment.
	struct Call { std::string what, path, name; bool pending_left; };

	// Kept outside the fixture because the callbacks are plain functions that receive nothing but
	// the archive.
	std::vector<Call> calls;
	Depot_installer  *installer = nullptr;

	// Asks the installer during the callback, as the answer may differ once the callback has
	// returned. Without an installer it records false.
	void record(char const *what, Depot_archive const &archive)
	{
		calls.push_back({ what, archive.path.string(), archive.name.string(),
		                  installer && installer->requests_pending() });
	}

	void on_success(Depot_archive const &a) { record("success", a); }
	void on_failure(Depot_archive const &a) { record("failure", a); }

	/* exposes the path check */
	struct Probe : Depot_installer
	{
		using Depot_installer::Depot_installer;
		using Depot_installer::_valid_download_path;
	};

	// The installer is built in SetUp() with room for 100 requests. A test that needs another
	// bound calls build() again, which replaces it and redirects the pointer used by the
	// callbacks.
	struct Depot_installer_test : testing::Test
	{
		Platform::Test::Env env { };

		Genode::Constructible<Probe> depot { };

		void build(unsigned max = 100)
		{
			depot.construct(env, "arm_v8a", max);
			installer = &*depot;
		}

		// The recorded calls outlive a fixture, so each test starts by dropping those of the one
		// before.
		Depot_installer_test() { calls.clear(); }

		~Depot_installer_test() { installer = nullptr; }

		void SetUp() override { build(); }

		// The run is what delivers the change to the installer; setting the ROM alone ends no
		// request.
		void download_state(std::string const &nodes)
		{
			env.rom("download_state", "<depot>" + nodes + "</depot>");
			env.run();
		}

		// Requests are only collected until the trigger, so the report has to be asked for before
		// it is read.
		std::string installation()
		{
			depot->trigger_installation();
			return env.last_report("installation");
		}

		unsigned count_log(Level level, std::string const &text) const
		{
			unsigned n = 0;
			for (auto const &line : env.log())
				if (line.level == level && line.text == text) n++;
			return n;
		}
	};
}


// A package path has the form user/pkg/name/version, an image path user/image/name. No element may
// be empty, and "index" is refused as user or name.
TEST_F(Depot_installer_test, path_validity)
{
	using Type = Depot_installer::Type;

	struct Case { char const *path; Type type; bool valid; };

	// The valid paths show letters, digits, "-" and "_" in use. A dot, a blank and a quote are
	// each enough to refuse a path that is otherwise well formed.
	Case const cases[] = {
		{ "depotuser/pkg/tool/2023-05-01", Type::PKG,   true  },
		{ "depotuser/pkg/tool_x/v_1",      Type::PKG,   true  },
		{ "depotuser/pkg/tool/1.0",        Type::PKG,   false },  /* "." */
		{ "depotuser/pkg/tool",            Type::PKG,   false },  /* two slashes */
		{ "depotuser/image/tool",          Type::IMAGE, true  },
		{ "depotuser/image/tool/1",        Type::IMAGE, false },  /* three slashes */
		{ "depotuser/pkg/tool",            Type::IMAGE, false },  /* type element */
		{ "depotuser/image/tool/1",        Type::PKG,   false },
		{ "depotuser/src/tool/2023-05-01", Type::PKG,   false },
		{ "depotuser/raw/tool/2023-05-01", Type::PKG,   false },
		{ "depotuser/bin/tool/2023-05-01", Type::PKG,   false },  /* unknown type */
		{ "index/pkg/tool/2023-05-01",     Type::PKG,   false },
		{ "depotuser/pkg/index/2023-05-01",Type::PKG,   false },
		{ "index/image/tool",              Type::IMAGE, false },
		{ "depotuser/image/index",         Type::IMAGE, false },
		{ "/pkg/tool/2023-05-01",          Type::PKG,   false },  /* empty user */
		{ "depotuser/pkg//2023-05-01",     Type::PKG,   false },  /* empty name */
		{ "depotuser/pkg/tool/",           Type::PKG,   false },  /* empty version */
		{ "depotuser/image/",              Type::IMAGE, false },
		{ "",                              Type::PKG,   false },
		{ "depot user/pkg/tool/1",         Type::PKG,   false },
		{ "depotuser/pkg/tool/1'",         Type::PKG,   false },
	};

	for (Case const &c : cases) {
		env.clear_log();
		// The type isn't part of the path object. It follows from the method called, and the
		// second path element has to agree with it.
		Management::Depot_path const path { c.path };

		if (c.type == Type::PKG)
			depot->install_package(path, on_success, on_failure);
		else
			depot->install_image(path, on_success, on_failure);

		std::string const refused =
			std::string("refusing to install '") + c.path + "' which is not a valid download path";
		std::string const accepted =
			std::string(c.type == Type::PKG ? "installing package '" : "installing image '")
			+ c.path + "'";

		// Each path must give exactly one of the two messages, so both are checked against the
		// same flag.
		EXPECT_EQ(env.logged(Level::WARNING, refused), !c.valid) << c.path;
		EXPECT_EQ(env.logged(Level::LOG, accepted), c.valid) << c.path;
	}

	/* only the valid ones are pending */
	EXPECT_EQ(installation(),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"depotuser/pkg/tool/2023-05-01\" source=\"false\"/>\n"
		"\t<archive path=\"depotuser/pkg/tool_x/v_1\" source=\"false\"/>\n"
		"\t<image path=\"depotuser/image/tool\"/>\n"
		"</installation>\n");
}


TEST_F(Depot_installer_test, type_other_than_package_or_image_is_refused)
{
	// The path itself is well formed; it is the type that is refused. The message shows the type
	// as its number, so it changes if the enumerators are reordered.
	EXPECT_FALSE(Probe::_valid_download_path("depotuser/raw/tool/1", Depot_installer::Type::RAW));
	EXPECT_TRUE(env.logged(Level::ERROR, "invalid archive type '1' passed to _valid_download_path"));

	EXPECT_FALSE(Probe::_valid_download_path("depotuser/src/tool/1", Depot_installer::Type::SRC));
	EXPECT_TRUE(env.logged(Level::ERROR, "invalid archive type '2' passed to _valid_download_path"));
}


TEST_F(Depot_installer_test, empty_report_has_only_arch)
{
	// Without requests the report is still published. It is this empty node that withdraws what an
	// earlier report asked for.
	EXPECT_EQ(installation(), "<installation arch=\"arm_v8a\"/>\n");

	depot.destruct();
	// The architecture is passed on as given, even when empty.
	depot.construct(env, "", 100);
	EXPECT_EQ(installation(), "<installation arch=\"\"/>\n");
}


TEST_F(Depot_installer_test, duplicate_request_is_ignored)
{
	depot->install_package("u/pkg/a/1", on_success, on_failure);
	depot->install_package("u/pkg/a/1", on_success, on_failure);

	// Two lines for one request: the message is logged before the check for duplicates.
	EXPECT_EQ(count_log(Level::LOG, "installing package 'u/pkg/a/1'"), 2u);
	EXPECT_EQ(count_log(Level::WARNING, "ignoring duplicate download request for 'u/pkg/a/1'"), 1u);

	EXPECT_EQ(installation(),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"u/pkg/a/1\" source=\"false\"/>\n"
		"</installation>\n");
}


TEST_F(Depot_installer_test, quota_bounds_pending_requests)
{
	// Replaces the installer from SetUp() by one with room for a single request.
	build(1);

	depot->install_package("u/pkg/a/1", on_success, on_failure);
	EXPECT_FALSE(env.logged(Level::ERROR, "too many concurrent depot download requests"));

	// Packages and images share the bound, so the pending package leaves no room for an image.
	depot->install_image("u/image/b", on_success, on_failure);
	EXPECT_TRUE(env.logged(Level::ERROR, "too many concurrent depot download requests"));

	// The refused request is dropped, not queued, and must be made again once there is room.
	EXPECT_EQ(installation(),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"u/pkg/a/1\" source=\"false\"/>\n"
		"</installation>\n");

	/* the ended request makes room for a new one */
	download_state("<archive path=\"u/pkg/a/1\" state=\"done\"/>");
	ASSERT_EQ(calls.size(), 1u);

	env.clear_log();
	depot->install_image("u/image/b", on_success, on_failure);
	EXPECT_FALSE(env.logged(Level::ERROR, "too many concurrent depot download requests"));
	EXPECT_EQ(installation(),
		"<installation arch=\"arm_v8a\">\n"
		"\t<image path=\"u/image/b\"/>\n"
		"</installation>\n");

	/* so does a cleared one */
	depot->clear_requests();
	env.clear_log();
	depot->install_package("u/pkg/c/1", on_success, on_failure);
	EXPECT_FALSE(env.logged(Level::ERROR, "too many concurrent depot download requests"));
}


TEST_F(Depot_installer_test, report_lists_packages_then_images_in_path_order)
{
	// Requested out of order on purpose, to show that the report sorts by path and ignores the
	// order of the calls.
	depot->install_package("b/pkg/x/1", on_success, on_failure);
	depot->install_package("a/pkg/y/1", on_success, on_failure);
	depot->install_image("c/image/z", on_success, on_failure);
	depot->install_image("B/image/z", on_success, on_failure);
	depot->install_package("a/pkg/y/10", on_success, on_failure);

	/* nothing is published before the trigger */
	EXPECT_TRUE(env.reports("installation").empty());

	// Paths compare character by character: "y/1" comes before "y/10", and the capital "B" before
	// "c". All packages precede the images, although "B" would sort before "a".
	EXPECT_EQ(installation(),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"a/pkg/y/1\" source=\"false\"/>\n"
		"\t<archive path=\"a/pkg/y/10\" source=\"false\"/>\n"
		"\t<archive path=\"b/pkg/x/1\" source=\"false\"/>\n"
		"\t<image path=\"B/image/z\"/>\n"
		"\t<image path=\"c/image/z\"/>\n"
		"</installation>\n");
}


// A request ends when the state has an entry with its path, its node type and a final result.
// "done" is a success; "failed", "unavailable" and "corrupted" are failures; "downloading" leaves
// it pending.
TEST_F(Depot_installer_test, download_state_ends_requests)
{
	depot->install_package("a/pkg/y/1", on_success, on_failure);
	depot->install_package("b/pkg/x/1", on_success, on_failure);
	depot->install_package("d/pkg/w/1", on_success, on_failure);
	depot->install_package("e/pkg/v/1", on_success, on_failure);
	depot->install_package("f/pkg/u/1", on_success, on_failure);
	depot->install_image("c/image/z", on_success, on_failure);
	depot->install_image("g/image/t", on_success, on_failure);

	/* nothing is read before the first change signal */
	EXPECT_TRUE(calls.empty());

	// The finished image is listed first to show that document order holds only within packages
	// and within images. The last entry belongs to no request and is passed over.
	download_state(
		"<image path=\"c/image/z\" state=\"done\"/>"
		"<archive path=\"b/pkg/x/1\" state=\"failed\"/>"
		"<image path=\"a/pkg/y/1\" state=\"done\"/>"      /* pending as package */
		"<archive path=\"g/image/t\" state=\"done\"/>"    /* pending as image */
		"<archive path=\"a/pkg/y/1\" state=\"done\"/>"
		"<archive path=\"d/pkg/w/1\" state=\"downloading\"/>"
		"<archive path=\"e/pkg/v/1\" state=\"unavailable\"/>"
		"<archive path=\"f/pkg/u/1\" state=\"corrupted\"/>"
		"<archive path=\"n/pkg/never/1\" state=\"done\"/>");

	/* packages first in document order, then images */
	ASSERT_EQ(calls.size(), 5u);
	EXPECT_EQ(calls[0].what, "failure"); EXPECT_EQ(calls[0].path, "b/pkg/x/1");
	// The name is the third element of the path.
	EXPECT_EQ(calls[0].name, "x");
	EXPECT_EQ(calls[1].what, "success"); EXPECT_EQ(calls[1].path, "a/pkg/y/1");
	EXPECT_EQ(calls[1].name, "y");
	EXPECT_EQ(calls[2].what, "failure"); EXPECT_EQ(calls[2].path, "e/pkg/v/1");
	EXPECT_EQ(calls[3].what, "failure"); EXPECT_EQ(calls[3].path, "f/pkg/u/1");
	EXPECT_EQ(calls[4].what, "success"); EXPECT_EQ(calls[4].path, "c/image/z");
	EXPECT_EQ(calls[4].name, "z");

	EXPECT_TRUE(env.logged(Level::LOG,   "'a/pkg/y/1' installed successfully"));
	EXPECT_TRUE(env.logged(Level::LOG,   "'c/image/z' installed successfully"));
	EXPECT_TRUE(env.logged(Level::ERROR, "failed to install 'b/pkg/x/1': failed"));
	EXPECT_TRUE(env.logged(Level::ERROR, "failed to install 'e/pkg/v/1': unavailable"));
	EXPECT_TRUE(env.logged(Level::ERROR, "failed to install 'f/pkg/u/1': corrupted"));
	EXPECT_FALSE(env.logged(Level::LOG,  "'n/pkg/never/1' installed successfully"));

	/* ended requests are not republished by themselves */
	EXPECT_EQ(env.reports("installation").size(), 0u);

	// Two of seven requests are left: "d" is still downloading, and "g" was only named by an
	// archive node while it is pending as an image.
	EXPECT_EQ(installation(),
		"<installation arch=\"arm_v8a\">\n"
		"\t<archive path=\"d/pkg/w/1\" source=\"false\"/>\n"
		"\t<image path=\"g/image/t\"/>\n"
		"</installation>\n");

	/* the same document seen again ends nothing more */
	calls.clear();
	download_state(
		"<archive path=\"a/pkg/y/1\" state=\"done\"/>"
		"<image path=\"c/image/z\" state=\"done\"/>");
	EXPECT_TRUE(calls.empty());

	/* a request for an ended path is a new request */
	depot->install_package("a/pkg/y/1", on_success, on_failure);
	// The state is no different from before, but a request exists again, so its callback is due
	// again.
	download_state("<archive path=\"a/pkg/y/1\" state=\"done\"/>");
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].path, "a/pkg/y/1");
}


TEST_F(Depot_installer_test, callback_runs_after_removal)
{
	depot->install_package("a/pkg/y/1", on_success, on_failure);
	depot->install_package("b/pkg/x/1", on_success, on_failure);

	download_state("<archive path=\"a/pkg/y/1\" state=\"done\"/>");
	ASSERT_EQ(calls.size(), 1u);
	// "a" is done but "b" still pending. The agent uses this answer in its callback to decide
	// whether the deploy file is due.
	EXPECT_TRUE(calls[0].pending_left);

	download_state("<archive path=\"a/pkg/y/1\" state=\"done\"/>"
	               "<archive path=\"b/pkg/x/1\" state=\"done\"/>");
	ASSERT_EQ(calls.size(), 2u);
	// The request has left the list before its callback runs. If it were removed afterwards, the
	// last callback would still see a pending request.
	EXPECT_FALSE(calls[1].pending_left);
	EXPECT_FALSE(depot->requests_pending());
}


TEST_F(Depot_installer_test, cleared_requests_call_nothing)
{
	depot->install_package("a/pkg/y/1", on_success, on_failure);
	depot->install_image("c/image/z", on_success, on_failure);
	// Clearing drops the requests silently, with neither a success nor a failure for them.
	depot->clear_requests();

	EXPECT_FALSE(depot->requests_pending());
	// The results arrive too late: no request matches them any more.
	download_state("<archive path=\"a/pkg/y/1\" state=\"done\"/>"
	               "<image path=\"c/image/z\" state=\"failed\"/>");
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(installation(), "<installation arch=\"arm_v8a\"/>\n");
}


TEST_F(Depot_installer_test, invalid_download_state_ends_nothing)
{
	depot->install_package("a/pkg/y/1", on_success, on_failure);

	// The entry says "done", but the document isn't closed and so isn't valid XML. Nothing is
	// taken from it and the request waits for the next state.
	env.rom("download_state", "<depot><archive path=\"a/pkg/y/1\" state=\"done\"");
	env.run();
	EXPECT_TRUE(calls.empty());
	EXPECT_TRUE(depot->requests_pending());
}


TEST_F(Depot_installer_test, package_installed_reads_last_download_state)
{
	// No request is made in this test, so the answers can only come from the download state
	// itself.
	download_state("<archive path=\"a/pkg/y/1\" state=\"done\"/>"
	               "<archive path=\"b/pkg/x/1\" state=\"downloading\"/>"
	               "<image path=\"c/pkg/z/1\" state=\"done\"/>");

	EXPECT_TRUE (depot->package_installed("a/pkg/y/1"));
	EXPECT_FALSE(depot->package_installed("b/pkg/x/1"));
	// An image node doesn't count as an installed package, even with a path of package form.
	EXPECT_FALSE(depot->package_installed("c/pkg/z/1"));
	// The whole path must match; the installed "y/1" doesn't stand for "y/10".
	EXPECT_FALSE(depot->package_installed("a/pkg/y/10"));
}
