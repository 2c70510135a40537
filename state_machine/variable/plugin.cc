/*
 * Entry point of the get-variable plug-in
 */

#include "provider_get_variable.h"

extern "C" State_machine::Provider_factory *state_machine_provider_factory()
{
	struct Factory : State_machine::Provider_factory_for<State_machine::Provider_get_variable> { };

	static Factory factory;
	return &factory;
}
