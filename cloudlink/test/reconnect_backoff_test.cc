/*
 * The delays between reconnection attempts
 */

#include <cloudlink/reconnect_backoff.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using Cloudlink::Reconnect_backoff;

namespace {

	// Delays are in microseconds, so 10 * S is ten seconds.
	enum : std::uint64_t { S = 1'000'000 };

	// Works on the caller's object, so each call also moves its step on by 'n'; the throttling
	// test calls it for that effect alone and drops the result.
	std::vector<std::uint64_t> delays(Reconnect_backoff &b, unsigned n)
	{
		std::vector<std::uint64_t> d;
		for (unsigned i = 0; i < n; i++)
			d.push_back(b.next_delay_us());
		return d;
	}
}


TEST(Reconnect_backoff, delays_grow_within_their_bounds_up_to_the_cap)
{
	// From step 1 the longest delay doubles from 16 s until 256 s would pass the cap of 180 s. The
	// shortest is 15 % of the longest there (2.4 s of 16 s), which at the cap would be only 27 s,
	// hence the separate rule of one half. Step 60 stands for a very long outage: doubling 16 s
	// that often would not fit in 64 bits.
	struct Case { unsigned step; std::uint64_t shortest, longest; } const cases[] = {
		{ 0, S / 2,       10 * S },
		{ 1, 2'400'000,   16 * S },
		{ 2, 4'800'000,   32 * S },
		{ 3, 9'600'000,   64 * S },
		{ 4, 19'200'000, 128 * S },
		{ 5, 90 * S,     180 * S },   /* at the cap at least half of it */
		{ 60, 90 * S,    180 * S },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.step);
		EXPECT_EQ(Reconnect_backoff::shortest_us(c.step), c.shortest);
		EXPECT_EQ(Reconnect_backoff::longest_us(c.step), c.longest);
	}

	// Each draw moves on one step, so the loop counter names the step whose bounds apply to the
	// draw.
	Reconnect_backoff b(1);
	for (unsigned step = 0; step < 12; step++) {
		SCOPED_TRACE(step);
		std::uint64_t const d = b.next_delay_us();
		EXPECT_GE(d, Reconnect_backoff::shortest_us(step));
		EXPECT_LE(d, Reconnect_backoff::longest_us(step));
	}
}


TEST(Reconnect_backoff, the_same_seed_draws_the_same_delays_other_seeds_spread)
{
	Reconnect_backoff a(42), b(42);
	EXPECT_EQ(delays(a, 8), delays(b, 8));

	/* a fleet's first and second attempts fall across their windows */
	std::vector<std::uint64_t> first, second;
	// The seeds are fixed, so the spread is the same in every run. 'second' holds the time since
	// the loss, the sum of both delays: 2.9 s at the earliest, 26 s at the latest.
	for (std::uint64_t seed = 0; seed < 1000; seed++) {
		Reconnect_backoff d(seed * 7919 + 1);
		first.push_back(d.next_delay_us());
		second.push_back(first.back() + d.next_delay_us());
	}
	auto per_second = [] (std::vector<std::uint64_t> const &times) {
		// One bin a second, and the fullest one counts. The last bin would take all later times,
		// so that no index leaves the vector.
		std::vector<unsigned> bins(64, 0);
		for (std::uint64_t t : times) bins[std::min<std::uint64_t>(t / S, 63)]++;
		return *std::max_element(bins.begin(), bins.end());
	};
	EXPECT_LE(per_second(first), 160u);    /* 9.5 s wide: about 105 a second */
	EXPECT_LE(per_second(second), 100u);   /* about 25 s wide */
	EXPECT_GE(*std::max_element(second.begin(), second.end())
	        - *std::min_element(second.begin(), second.end()), 20 * S);
}


TEST(Reconnect_backoff, a_long_outage_costs_few_attempts)
{
	// The bounds follow from the table: the longest delays add up to 430 s after six draws and 610
	// s after seven, so seven is the least possible. With the shortest ones, five draws make 36.5
	// s and seven more of 90 s pass 600 s, twelve in all.
	for (std::uint64_t seed = 0; seed < 200; seed++) {
		Reconnect_backoff b(seed);
		unsigned attempts = 0;
		for (std::uint64_t t = 0; t < 600 * S; attempts++)
			t += b.next_delay_us();
		EXPECT_LE(attempts, 15u) << seed;
		EXPECT_GE(attempts, 7u) << seed;
	}
}


TEST(Reconnect_backoff, throttling_skips_ahead_a_connection_that_lasted_starts_over)
{
	Reconnect_backoff b(7);
	delays(b, 2);
	EXPECT_EQ(b.step(), 2u);

	// Throttling skips two steps, from 2 to 4. The draw that follows is made at step 4, at least
	// 19.2 s, and leaves step 5 behind.
	b.throttled();
	EXPECT_EQ(b.step(), 4u);
	EXPECT_GE(b.next_delay_us(), Reconnect_backoff::shortest_us(4));

	/* a connection dropped at once goes on growing */
	b.connected(100 * S);
	// One microsecond short of the time that counts as lasting, so the step stays.
	b.lost(100 * S + Reconnect_backoff::LASTED_US - 1);
	EXPECT_EQ(b.step(), 5u);

	/* a loss without a connection changes nothing */
	b.lost(1000 * S);
	// The previous loss has used up the connection made at 100 s; measured from there, this one
	// would have started over.
	EXPECT_EQ(b.step(), 5u);

	// The bound itself counts as lasting: the step returns to 0 and the next delay to the first
	// window.
	b.connected(2000 * S);
	b.lost(2000 * S + Reconnect_backoff::LASTED_US);
	EXPECT_EQ(b.step(), 0u);
	EXPECT_LE(b.next_delay_us(), Reconnect_backoff::FIRST_MAX_US);
}
