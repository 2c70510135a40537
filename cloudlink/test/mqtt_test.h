/*
 * Pieces shared by the tests of the MQTT client
 */

#pragma once

#include <cloudlink/mqtt_client.h>

#include "log_capture.h"

#include <dlfcn.h>

#include <chrono>
#include <functional>
#include <thread>

namespace Cloudlink_test {

	/*
	 * The library's own definition of a function the test defines again:
	 * the test's definition comes first in the symbol lookup and passes the
	 * call on to this one.
	 */
	template <typename FN>
	FN next_definition(char const *name)
	{
		return reinterpret_cast<FN>(dlsym(RTLD_NEXT, name));
	}

	/* 'step', a millisecond apart, until 'done' or 'timeout' has passed */
	inline bool drive_until(std::function<void()> const &step, std::function<bool()> const &done,
	                        std::chrono::milliseconds timeout = std::chrono::seconds(5))
	{
		auto const deadline = std::chrono::steady_clock::now() + timeout;
		while (!done() && std::chrono::steady_clock::now() < deadline) {
			step();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return done();
	}

	/* drive client and entrypoint until 'done' or 'timeout' has passed */
	inline bool run_until(Platform::Test::Env &env, MQTT::Client &client,
	                      std::function<bool()> const &done,
	                      std::chrono::milliseconds timeout = std::chrono::seconds(5))
	{
		return drive_until([&] { client.run(); env.run(); }, done, timeout);
	}

	inline unsigned reconnecting(Platform::Test::Env const &env)
	{
		return count(env, Log_level::LOG, "reconnecting MQTT client");
	}

	using Cloudlink::Reconnect_backoff;

	/* the longest wait before the first attempt after a loss, and the second */
	enum : Genode::uint64_t {
		FIRST_WAIT_US  = Reconnect_backoff::FIRST_MAX_US + 20'000,
		SECOND_WAIT_US = Reconnect_backoff::SECOND_US + 20'000,
	};

	/*
	 * Drive client and entrypoint while virtual time passes, 10 ms a step,
	 * until 'done', for at most 'us' of it (real time then stands still)
	 */
	inline bool run_in_virtual_time(Platform::Test::Env &env, MQTT::Client &client,
	                                std::function<bool()> const &done, Genode::uint64_t us,
	                                std::chrono::milliseconds timeout = std::chrono::seconds(30))
	{
		Genode::uint64_t const end = env.now_us() + us;
		return drive_until([&] {
			client.run();
			if (env.now_us() < end) env.advance_ms(10); else env.run();
		}, done, timeout);
	}

	/* the next attempt of a client that waits after a loss */
	inline bool run_until_attempt(Platform::Test::Env &env, MQTT::Client &client,
	                              unsigned attempts, Genode::uint64_t wait_us = FIRST_WAIT_US)
	{
		return run_in_virtual_time(env, client, [&] { return reconnecting(env) >= attempts; },
		                           wait_us);
	}

	/*
	 * Without a broker, a publish is kept without exception and starts the
	 * wait before one reconnection, which fails as well; the failures are
	 * logged
	 */
	inline void expect_publish_starts_reconnection(Platform::Test::Env &env,
	                                               MQTT::Client &client, char const *topic)
	{
		SCOPED_TRACE(topic);
		unsigned const before = reconnecting(env);
		EXPECT_NO_THROW(client.publish(topic));
		EXPECT_EQ(errors(env), (Strings {
			"failed to publish MQTT message: The client is not currently connected." }));
		EXPECT_EQ(reconnecting(env), before);

		/* the run that makes the attempt finds it failed and waits again */
		EXPECT_TRUE(run_until_attempt(env, client, before + 1));
		EXPECT_EQ(reconnecting(env), before + 1);
		EXPECT_EQ(errors(env), (Strings {
			"failed to publish MQTT message: The client is not currently connected.",
			"failed to reconnect: Connection refused",
			"failed to run MQTT client loop: The client is not currently connected." }));
	}
}
