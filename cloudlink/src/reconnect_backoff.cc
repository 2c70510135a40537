/*
 * When the next connection attempt after a lost connection starts
 */

#include <cloudlink/reconnect_backoff.h>

using Cloudlink::Reconnect_backoff;


std::uint64_t Reconnect_backoff::random_seed()
{
	std::random_device source;
	return (std::uint64_t(source()) << 32) ^ source();
}


std::uint64_t Reconnect_backoff::longest_us(unsigned step)
{
	if (step == 0)
		return FIRST_MAX_US;

	/* doubling from the second delay on, without overflowing the shift */
	std::uint64_t delay = SECOND_US;
	for (unsigned i = 1; i < step && delay < CAP_US; i++)
		delay *= 2;
	return delay < CAP_US ? delay : CAP_US;
}


std::uint64_t Reconnect_backoff::shortest_us(unsigned step)
{
	if (step == 0)
		return FIRST_MIN_US;

	std::uint64_t const longest = longest_us(step);
	unsigned const spread = longest == CAP_US ? SPREAD_AT_CAP_PERCENT : SPREAD_PERCENT;
	return longest - longest / 100 * spread;
}


std::uint64_t Reconnect_backoff::next_delay_us()
{
	std::uniform_int_distribution<std::uint64_t> draw(shortest_us(_step), longest_us(_step));
	std::uint64_t const delay = draw(_random);

	/* stays put at the cap instead of counting on */
	if (longest_us(_step) < CAP_US)
		_step++;
	return delay;
}
