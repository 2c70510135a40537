/*
 * Signals and timers on the test back end
 */

#include <gtest/gtest.h>
#include <genode/log.h>
#include <genode/timer.h>
#include <platform/test_env.h>

using Platform::Log_level;

namespace {

	// Checks how signals are queued and how timers expire, on a test environment whose clock moves
	// only when told to. Counter and Timed append to a trace shared by the handlers of a test, so
	// the order of the entries is the order of dispatch. Submitting only marks a handler as
	// pending; handlers run inside env.run() or env.advance_us(), after which the trace is
	// compared. The environment is declared before the objects that refer to it and so outlives
	// them.
	struct Counter
	{
		Genode::Env &env;
		std::vector<std::string> &trace;
		std::string name;
		unsigned calls = 0;
		unsigned resubmit = 0;     /* submit itself again this many times */
		bool     throws = false;
		bool     in_handler = false;

		// Initialised from the member 'env', which therefore has to be declared above it.
		Genode::Signal_handler<Counter> handler { env.ep(), *this, &Counter::_handle };

		Counter(Genode::Env &env, std::vector<std::string> &trace, std::string name)
		: env(env), trace(trace), name(name) { }

		void _handle()
		{
			// Would fail if a submit from within the handler called it again directly instead of
			// queueing it.
			EXPECT_FALSE(in_handler);
			in_handler = true;
			calls++;
			trace.push_back(name);
			if (resubmit) { resubmit--; Genode::Signal_transmitter(handler).submit(); }
			in_handler = false;
			// Thrown last, so that the call is already recorded and the flag reset.
			if (throws) throw Genode::Exception();
		}
	};
}

TEST(Signal, submits_before_dispatch_coalesce)
{
	Platform::Test::Env env;
	std::vector<std::string> trace;
	Counter a(env, trace, "a"), b(env, trace, "b");

	Genode::Signal_transmitter ta(a.handler), tb(b.handler);
	// Three submits of a and one of b leave two pending entries. The later ones for a do not move
	// it behind b.
	ta.submit(); tb.submit(); ta.submit(); ta.submit();
	env.run();

	/* once each, in the order they first became pending */
	EXPECT_EQ(trace, (std::vector<std::string> { "a", "b" }));
}

TEST(Signal, submit_during_dispatch_runs_again_after)
{
	Platform::Test::Env env;
	std::vector<std::string> trace;
	Counter a(env, trace, "a"), b(env, trace, "b");
	a.resubmit = 2;

	Genode::Signal_transmitter(a.handler).submit();
	Genode::Signal_transmitter(b.handler).submit();
	env.run();
	// a queues itself behind the waiting b, runs again, and repeats that once more: one submit
	// plus two resubmits make three runs.
	EXPECT_EQ(trace, (std::vector<std::string> { "a", "b", "a", "a" }));
}

TEST(Signal, throwing_handler_is_logged_and_dispatch_goes_on)
{
	Platform::Test::Env env;
	std::vector<std::string> trace;
	Counter a(env, trace, "a"), b(env, trace, "b");
	a.throws = true;

	Genode::Signal_transmitter(a.handler).submit();
	Genode::Signal_transmitter(b.handler).submit();
	env.run();
	EXPECT_EQ(trace, (std::vector<std::string> { "a", "b" }));
	ASSERT_EQ(env.log().size(), 1u);
	EXPECT_EQ(env.log()[0].level, Log_level::ERROR);
	EXPECT_EQ(env.log()[0].text, "signal handler raised exception: Genode::Exception");
}

TEST(Signal, capability_of_destroyed_handler_and_invalid_capability_are_harmless)
{
	Platform::Test::Env env;
	std::vector<std::string> trace;
	Genode::Signal_context_capability cap;
	{
		Counter a(env, trace, "a");
		cap = a.handler;
		Genode::Signal_transmitter(cap).submit();   /* pending when destroyed */
	}
	// The capability keeps its own validity after the handler has gone, so validity says nothing
	// about whether anyone still listens.
	EXPECT_TRUE(cap.valid());
	Genode::Signal_transmitter(cap).submit();
	Genode::Signal_transmitter().submit();
	env.run();
	EXPECT_TRUE(trace.empty());
}

namespace {

	struct Timed
	{
		Genode::Env &env;
		std::vector<std::string> &trace;
		std::string name;
		Timer::Connection timer { env };
		Genode::Signal_handler<Timed> handler { env.ep(), *this, &Timed::_handle };

		// The handler is registered here, before a test can arm the timer.
		Timed(Genode::Env &env, std::vector<std::string> &trace, std::string name)
		: env(env), trace(trace), name(name) { timer.sigh(handler); }

		void _handle()
		{
			// Gives entries such as "a@100". The downcast holds because the tests pass in a
			// Platform::Test::Env.
			trace.push_back(name + "@" + std::to_string(static_cast<Platform::Test::Env &>(env).now_us()));
		}
	};
}

TEST(Timer, virtual_timers_fire_in_due_order)
{
	struct Case { std::vector<std::pair<char const *, unsigned>> once_us; unsigned advance; std::vector<std::string> expect; };
	Case const cases[] = {
		{ { { "a", 300 }, { "b", 100 }, { "c", 200 } }, 1000, { "b@100", "c@200", "a@300" } },
		{ { { "a", 100 }, { "b", 100 } },               100,  { "a@100", "b@100" } },   /* ties: order of arming */
		{ { { "a", 50 }, { "b", 500 } },                 499,  { "a@50" } },             /* not yet due */
		{ { { "a", 0 } },                                0,    { "a@0" } },
	};
	for (Case const &c : cases) {
		Platform::Test::Env env;
		std::vector<std::string> trace;
		// Held by pointer because each handler refers to its Timed object, which must not move
		// when the vector grows.
		std::vector<std::unique_ptr<Timed>> timers;
		for (auto const &[name, us] : c.once_us) {
			timers.push_back(std::make_unique<Timed>(env, trace, name));
			timers.back()->timer.trigger_once(us);
		}
		env.advance_us(c.advance);
		EXPECT_EQ(trace, c.expect);
		// The clock ends at the full advance, 1000 in the first case, even though the last expiry
		// was at 300.
		EXPECT_EQ(env.now_us(), c.advance);
	}
}

TEST(Timer, periodic_interleaves_and_stops_with_zero)
{
	Platform::Test::Env env;
	std::vector<std::string> trace;
	Timed p(env, trace, "p"), o(env, trace, "o");
	p.timer.trigger_periodic(100);
	o.timer.trigger_once(250);
	env.advance_us(350);
	EXPECT_EQ(trace, (std::vector<std::string> { "p@100", "p@200", "o@250", "p@300" }));

	p.timer.trigger_periodic(0);
	// The one-shot timer expired at 250 and is no longer armed, so stopping the periodic one
	// leaves none.
	EXPECT_EQ(env.armed_timers(), 0u);
	env.advance_us(1000);
	EXPECT_EQ(trace.size(), 4u);
}

TEST(Timer, rearming_replaces_pending_expiry)
{
	Platform::Test::Env env;
	std::vector<std::string> trace;
	Timed t(env, trace, "t");
	t.timer.trigger_once(100);
	env.advance_us(50);
	t.timer.trigger_once(100);            /* now due at 150, not 100 */
	env.advance_us(60);
	EXPECT_TRUE(trace.empty());
	env.advance_us(40);
	EXPECT_EQ(trace, (std::vector<std::string> { "t@150" }));

	t.timer.trigger_periodic(100);        /* a periodic replaces a once */
	t.timer.trigger_once(30);             /* and a once a periodic */
	env.advance_us(500);
	// Re-armed at 150, the last setting of 30 wins and expires at 180. The replaced period of 100
	// leaves no entry.
	EXPECT_EQ(trace, (std::vector<std::string> { "t@150", "t@180" }));
	EXPECT_EQ(t.timer.elapsed_ms(), 0u);
	// The advances add up to 50 + 60 + 40 + 500 = 650, which is less than a full millisecond.
	EXPECT_EQ(t.timer.elapsed_us(), 650u);
}

TEST(Timer, huge_timeout_does_not_wrap_into_an_early_expiry)
{
	Platform::Test::Env env;
	std::vector<std::string> trace;
	Timed t(env, trace, "t");
	// Moves the clock off zero, so that a plain 64-bit sum would overflow: 10 plus the timeout
	// below wraps to 4, a time already past.
	env.advance_us(10);
	t.timer.trigger_once(~uint64_t(0) - 5);
	env.advance_us(1000000);
	EXPECT_TRUE(trace.empty());
}
