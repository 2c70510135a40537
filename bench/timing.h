/*
 * Timing helpers of the in-process benchmarks
 */

#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace Bench {

	using Clock = std::chrono::steady_clock;

	inline double us_since(Clock::time_point start)
	{
		return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
	}

	inline double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		/* An even count yields the upper of the two middle samples: 1, 2, 3, 4 gives 3. No samples
		   give 0. */
		return v.empty() ? 0 : v[v.size() / 2];
	}
}
