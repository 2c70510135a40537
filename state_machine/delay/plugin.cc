/*
 * Entry point of the delay-action plug-in
 */

#include "action_delay.h"

extern "C" State_machine::Action_factory *state_machine_action_factory()
{
	struct Factory : State_machine::Action_factory_for<State_machine::Action_delay> { };

	static Factory factory;
	return &factory;
}
