/*
 * Wall-clock time as the agent's own code sees it
 */

#include <optional>

#include "fixed_time.h"

namespace { std::optional<std::time_t> fixed_now { }; }

extern "C" std::time_t __real_time(std::time_t *);

extern "C" std::time_t __wrap_time(std::time_t *result)
{
	if (!fixed_now)
		return __real_time(result);

	// A fixed -1 mimics a failed call: it is returned, but *result stays untouched.
	if (result && *fixed_now != (std::time_t)-1)
		*result = *fixed_now;
	return *fixed_now;
}

Agent_test::Fixed_time::Fixed_time(std::time_t now) { fixed_now = now; }

// The value is shared, so ending an inner instance restores the real clock, not an outer
// instance's time.
Agent_test::Fixed_time::~Fixed_time() { fixed_now.reset(); }
