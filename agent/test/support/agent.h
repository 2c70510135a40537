/*
 * The agent's Main with its start-up sequence, as the framework entry runs it
 */

#pragma once

#include <platform/test_env.h>

#include "main.h"

namespace Agent_test { struct Agent; }


struct Agent_test::Agent
{
	Azure_iot_agent::Main main;

	Agent(Platform::Test::Env &env) : main(env)
	{
		Azure_iot_agent::main_object = &main;
		main.start();
		env.run();
	}

	~Agent() { Azure_iot_agent::main_object = nullptr; }

	Agent(Agent const &) = delete;
	Agent &operator = (Agent const &) = delete;
};
