/*
 * System control: delayed reset and format requests
 */

#include <gtest/gtest.h>

#include <platform/test_env.h>

#include <system.h>

using Level = Platform::Log_level;

namespace {

	// Each test gets its own environment and its own System built on it. Requests go in through
	// the schedule calls, virtual time moves only through advance_ms(), and the results are read
	// back as reports, so no test waits in real time.
	struct System_test : testing::Test
	{
		Platform::Test::Env env { };
		// Declared after 'env' because it is constructed from it and has to be destroyed first.
		Management::System  system { env };

		void advance_ms(unsigned ms) { env.advance_ms(ms); env.run(); }

		std::vector<std::string> const &resets()  const { return env.reports("system"); }
		std::vector<std::string> const &formats() const { return env.reports("format_disk"); }
	};
}


TEST_F(System_test, nothing_is_reported_before_a_request)
{
	advance_ms(10000);
	EXPECT_TRUE(resets().empty());
	EXPECT_TRUE(formats().empty());
}


TEST_F(System_test, reboot_follows_after_its_delay)
{
	system.schedule_reboot(2000000);

	// Delays are given in microseconds, steps in milliseconds: 2000000 us are 2000 ms, so 1999 ms
	// stop just short and the next 1 ms reaches the deadline.
	advance_ms(1999);
	EXPECT_TRUE(resets().empty());
	EXPECT_FALSE(env.logged(Level::LOG, "rebooting system"));

	advance_ms(1);
	ASSERT_EQ(resets().size(), 1u);
	EXPECT_EQ(resets()[0], "<system state=\"reset\"/>\n");
	EXPECT_TRUE(env.logged(Level::LOG, "rebooting system"));
	EXPECT_TRUE(formats().empty());

	/* fired once only, a later request publishes again */
	advance_ms(5000);
	EXPECT_EQ(resets().size(), 1u);

	system.schedule_reboot(2000000);
	advance_ms(2000);
	EXPECT_EQ(resets().size(), 2u);
}


TEST_F(System_test, requests_within_the_delay_give_one_reset)
{
	system.schedule_reboot(2000000);
	advance_ms(1000);
	system.schedule_reboot(2000000);

	// The second request restarts the delay: it came at 1000 ms, so the reset is due at 3000 ms
	// and not at 2000 ms. This step ends at 2999 ms.
	advance_ms(1999);
	EXPECT_TRUE(resets().empty());

	advance_ms(1);
	EXPECT_EQ(resets().size(), 1u);

	advance_ms(5000);
	EXPECT_EQ(resets().size(), 1u);
}


TEST_F(System_test, factory_reset_formats_before_reset)
{
	system.schedule_factory_reset(2000000);

	advance_ms(1999);
	EXPECT_TRUE(formats().empty());
	EXPECT_TRUE(resets().empty());

	advance_ms(1);
	ASSERT_EQ(formats().size(), 1u);
	ASSERT_EQ(resets().size(), 1u);
	EXPECT_EQ(formats()[0], "<mkfs enabled=\"yes\"/>\n");
	EXPECT_EQ(resets()[0], "<system state=\"reset\"/>\n");
	// Both reports appear in the same step, so only the sequence shows that the format request
	// precedes the reset.
	EXPECT_EQ(env.report_sequence(), (std::vector<std::string> { "format_disk", "system" }));
	EXPECT_TRUE(env.logged(Level::LOG, "factory resetting system"));
	EXPECT_FALSE(env.logged(Level::LOG, "rebooting system"));
}


TEST_F(System_test, reboot_and_factory_reset_are_independent)
{
	system.schedule_reboot(2000000);
	advance_ms(500);
	system.schedule_factory_reset(2000000);

	// Now at 2000 ms: the reboot is due, the factory reset asked for at 500 ms follows at 2500 ms.
	advance_ms(1500);
	EXPECT_EQ(resets().size(), 1u);
	EXPECT_TRUE(formats().empty());

	advance_ms(500);
	EXPECT_EQ(resets().size(), 2u);
	EXPECT_EQ(formats().size(), 1u);
}


TEST_F(System_test, held_requests_follow_the_release_by_its_delay)
{
	/* one due before the hold, one asked for during it */
	system.schedule_reboot(2000000);
	system.hold();
	advance_ms(1000);
	system.schedule_factory_reset(2000000);

	advance_ms(60000);
	EXPECT_TRUE(resets().empty());
	EXPECT_TRUE(formats().empty());
	EXPECT_TRUE(system.reset_due());

	system.release(2000000);
	advance_ms(1999);
	EXPECT_TRUE(resets().empty());

	advance_ms(1);
	// One reset comes from the reboot and one from the factory reset, as the two are not merged by
	// the hold.
	EXPECT_EQ(resets().size(), 2u);
	EXPECT_EQ(formats().size(), 1u);
	EXPECT_FALSE(system.reset_due());

	/* a hold with nothing due reports nothing at its release */
	system.hold();
	system.release(2000000);
	advance_ms(5000);
	EXPECT_EQ(resets().size(), 2u);
}
