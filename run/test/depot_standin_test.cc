/*
 * The demo's depot stand-in on the test back end
 */

#include <gtest/gtest.h>
#include <platform/test_env.h>

#include "../depot_standin/main.h"

namespace {

	struct Depot_standin_test : testing::Test
	{
		Platform::Test::Env env { };

		// Main reads the delay while it is constructed, so the configuration must be there first.
		void SetUp() override { env.rom("config", "<config delay_ms=\"500\"/>"); }
	};
}


TEST_F(Depot_standin_test, reports_requests_in_download_then_images_done_before_packages)
{
	// Main's constructor already handles this request and arms the timer.
	env.rom("installation",
	        "<installation arch=\"x86_64\">"
	        "<archive path=\"u/pkg/a/1\" source=\"false\"/>"
	        "<image path=\"u/image/i\"/>"
	        "</installation>");
	Depot_standin::Main main(env);
	env.run();

	EXPECT_EQ(env.last_report("download_state"),
	          "<download_state>\n"
	          "\t<archive path=\"u/pkg/a/1\" state=\"download\"/>\n"
	          "\t<image path=\"u/image/i\" state=\"download\"/>\n"
	          "</download_state>\n");

	// One millisecond before the delay ends, the first report is still the only one. The next
	// millisecond finishes the image and arms the timer again for the archive, which is thus done
	// after 1000 ms in all.
	env.advance_ms(499);
	EXPECT_EQ(env.reports("download_state").size(), 1u);

	env.advance_ms(1);
	EXPECT_EQ(env.last_report("download_state"),
	          "<download_state>\n"
	          "\t<archive path=\"u/pkg/a/1\" state=\"download\"/>\n"
	          "\t<image path=\"u/image/i\" state=\"done\"/>\n"
	          "</download_state>\n");

	env.advance_ms(500);
	EXPECT_EQ(env.last_report("download_state"),
	          "<download_state>\n"
	          "\t<archive path=\"u/pkg/a/1\" state=\"done\"/>\n"
	          "\t<image path=\"u/image/i\" state=\"done\"/>\n"
	          "</download_state>\n");
}


TEST_F(Depot_standin_test, keeps_installed_archives_and_drops_withdrawn_requests)
{
	env.rom("installation", "<installation><archive path=\"u/pkg/a/1\"/></installation>");
	Depot_standin::Main main(env);
	// With no image pending, the archive finishes after the first delay already.
	env.advance_ms(500);

	/* a/1 stays installed, b/1 is withdrawn before it finished, c/1 is new */
	env.rom("installation", "<installation><archive path=\"u/pkg/b/1\"/></installation>");
	// Each request needs its own run. Otherwise the component would see only the last one and b/1
	// would never have been pending.
	env.run();
	env.rom("installation", "<installation><archive path=\"u/pkg/a/1\"/>"
	                        "<archive path=\"u/pkg/c/1\"/></installation>");
	env.run();

	EXPECT_EQ(env.last_report("download_state"),
	          "<download_state>\n"
	          "\t<archive path=\"u/pkg/a/1\" state=\"done\"/>\n"
	          "\t<archive path=\"u/pkg/c/1\" state=\"download\"/>\n"
	          "</download_state>\n");

	/* a repeated request of an installed archive is signalled again at once */
	size_t const before = env.reports("download_state").size();
	// This also withdraws c/1. Nothing is left to download, yet the state is published once more.
	env.rom("installation", "<installation><archive path=\"u/pkg/a/1\"/></installation>");
	env.run();
	EXPECT_EQ(env.reports("download_state").size(), before + 1);
}


TEST_F(Depot_standin_test, without_installation_reports_an_empty_state)
{
	Depot_standin::Main main(env);
	env.run();
	EXPECT_EQ(env.last_report("download_state"), "<download_state/>\n");
	// An empty request must not arm the timer.
	EXPECT_EQ(env.armed_timers(), 0u);
}
