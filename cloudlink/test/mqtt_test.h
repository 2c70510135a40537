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

	/*
	 * Without a broker, a publish is dropped without exception and starts one
	 * reconnection, which fails as well; both failures are logged
	 */
	inline void expect_publish_starts_reconnection(Platform::Test::Env const &env,
	                                               MQTT::Client &client, char const *topic)
	{
		SCOPED_TRACE(topic);
		EXPECT_NO_THROW(client.publish(topic));
		EXPECT_EQ(reconnecting(env), 1u);
		EXPECT_EQ(errors(env), (Strings {
			"failed to publish MQTT message: The client is not currently connected.",
			"failed to reconnect: Connection refused" }));
	}
}
