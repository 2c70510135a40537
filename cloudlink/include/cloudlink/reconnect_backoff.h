/*
 * When the next connection attempt after a lost connection starts
 *
 * A fleet that loses its hub at once (a hub restart, an outage) must not
 * come back in one wave, nor keep trying in step while the hub is away.
 * The first attempt follows within seconds, at a random point of its
 * window; then the delays double up to a cap, each drawn from most of its
 * span. A hub that refuses as unavailable
 * (throttling) moves the client on to longer delays. A connection that
 * lasted starts the schedule over.
 */

#pragma once

#include <cstdint>
#include <random>

namespace Cloudlink { class Reconnect_backoff; }


class Cloudlink::Reconnect_backoff
{
	public:

		/*
		 * Delays in µs. A hub restart brings a whole fleet back at once: the
		 * first window is 9.5 s wide so that a hub back within it sees at
		 * most about a tenth of its devices a second, and one device is back
		 * in about 5 s. The second delay, 2.4 to 16 s, spreads those who
		 * found the hub still away over as much again. The cap of 3 minutes
		 * keeps a long outage at about one attempt per device every two
		 * minutes (a 10-minute outage: about ten attempts) and a device at
		 * most 3 minutes behind the hub's return; at the cap at least half
		 * of it passes.
		 */
		enum : std::uint64_t {
			FIRST_MIN_US  =     500'000,
			FIRST_MAX_US  =  10'000'000,
			SECOND_US     =  16'000'000,
			CAP_US        = 180'000'000,
			LASTED_US     =  10'000'000,   /* a connection this long starts over */
		};

		/* share of a delay's span its random draw covers, in percent */
		enum : unsigned { SPREAD_PERCENT = 85, SPREAD_AT_CAP_PERCENT = 50 };

		/* a refusal as unavailable skips this many steps ahead */
		enum : unsigned { THROTTLED_STEPS = 2 };

		explicit Reconnect_backoff(std::uint64_t seed) : _random(seed) { }

		/* a seed of the system's randomness: every device draws its own */
		static std::uint64_t random_seed();

		/**
		 * Delay before the next attempt; the one after will be longer
		 */
		std::uint64_t next_delay_us();

		/* the last attempt was refused as server unavailable */
		void throttled() { _step += THROTTLED_STEPS; }

		void connected(std::uint64_t now_us) { _connected_us = now_us; _up = true; }

		/* a connection that lasted starts the schedule over */
		void lost(std::uint64_t now_us)
		{
			if (_up && now_us - _connected_us >= LASTED_US)
				_step = 0;
			_up = false;
		}

		unsigned step() const { return _step; }

		/* the bounds of the delay at 'step' */
		static std::uint64_t longest_us(unsigned step);
		static std::uint64_t shortest_us(unsigned step);

	private:

		std::mt19937_64 _random;
		unsigned        _step         { 0 };
		bool            _up           { false };
		std::uint64_t   _connected_us { 0 };
};
