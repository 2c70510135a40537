/*
 * The agent's Main in virtual time against the local cloud
 *
 * Shared fixture of the session tests. The agent runs on the test back
 * end; its MQTT traffic is real, so every virtual step also lets a little
 * real time pass.
 */

#pragma once

#include <gtest/gtest.h>

#include <platform/test_env.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "cloud.h"
#include "log_order.h"

namespace Agent_test {

	inline std::string agent_config()
	{
		return std::string("<config arch=\"arm_v8a\" iot_hub_hostname=\"") + hub_host()
		     + "\" iot_dps_id_scope=\"0ne00000000\"/>";
	}

	/* bounds of one wait of 'Session_fixture::until' */
	struct Wait_limits
	{
		unsigned                  steps;
		std::chrono::milliseconds time;
	};

	struct Session_fixture;
}


struct Agent_test::Session_fixture : testing::Test
{
	using State     = Azure_iot_agent::Main::State;
	using Log_level = Platform::Log_level;
	using Message   = Scripted_peer::Message;

	Wait_limits const limits;

	Cloud cloud { };

	Platform::Test::Env env { };

	std::optional<Agent> agent { };

	/* every state the agent was seen in, without repetitions */
	std::vector<State> states { };

	JSON::Parser parser { };

	Session_fixture(Wait_limits limits = { 2000, std::chrono::seconds(10) })
	:
		limits(limits)
	{
		env.set_hosts(cloud.hosts());
		cloud.install_credentials(env.root());
		env.rom("agent_config", agent_config());
		env.rom("identity", "device-0815");
	}

	void start() { agent.emplace(env); _note_state(); }

	void _note_state()
	{
		if (states.empty() || states.back() != agent->main._state)
			states.push_back(agent->main._state);
	}

	/* one 10-ms step of virtual time and a little real time for the network */
	void step()
	{
		env.advance_ms(10);
		_note_state();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}

	bool until(std::function<bool()> const &done, unsigned max_steps)
	{
		return wait_until(done, [&] { step(); }, max_steps, limits.time);
	}

	bool until(std::function<bool()> const &done) { return until(done, limits.steps); }

	bool until_state(State state) { return until([&] { return agent->main._state == state; }); }

	bool until_logged(Log_level level, std::string const &text)
	{
		return until([&] { return env.logged(level, text); });
	}

	/*
	 * The twin is requested once per hub connection; the loop state
	 * follows the answer taken
	 */
	bool until_twin_read()
	{
		return until_state(State::LOOP);
	}

	/*
	 * Virtual time at which 'text' was logged for the n-th time, 0 if
	 * never. A message is read as it arrives, so within the 10-ms step
	 * that logged it: the step's start is returned.
	 */
	uint64_t when_logged(std::string const &text, unsigned n)
	{
		uint64_t start_us = env.now_us();
		bool const logged = until([&] {
			if (count_logged(text) >= n) return true;
			start_us = env.now_us();
			return false;
		});
		return logged ? start_us : 0;
	}

	/* let real time pass for messages in flight, virtual time stands still */
	void settle()
	{
		for (unsigned i = 0; i < 50; i++) {
			env.run();
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		_note_state();
	}

	std::vector<std::string> log_lines(Log_level level) const { return Agent_test::log_lines(env, level); }

	unsigned count_logged(std::string const &text) const
	{
		unsigned n = 0;
		for (std::string const &line : env.log_texts())
			n += line == text;
		return n;
	}

	/* parsed payloads of what the agent sent to the hub on topics starting with 'prefix' */
	std::vector<JSON::Object> payloads(std::string const &prefix)
	{
		std::vector<JSON::Object> result;
		for (Message const &m : cloud.hub_peer->messages(prefix))
			result.push_back(parser.parse(m.payload));
		return result;
	}

	static std::string telemetry_topic() { return "devices/device-0815/messages/events/"; }

	/* "type" and, for ROM telemetry, "tag" of each telemetry message */
	std::vector<std::string> telemetry_kinds()
	{
		std::vector<std::string> kinds;
		for (JSON::Object const &m : payloads(telemetry_topic())) {
			std::string kind = m.string_value<64>("type").string();
			JSON::Object const value = m.get("value");
			if (value.type() == json_type_object && value.has("tag"))
				kind += std::string("/") + value.string_value<64>("tag").string();
			kinds.push_back(kind);
		}
		return kinds;
	}
};
