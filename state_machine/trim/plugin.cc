/*
 * Entry point of the trim-provider plug-in
 */

#include "provider_trim.h"

extern "C" State_machine::Provider_factory *state_machine_provider_factory()
{
	struct Factory : State_machine::Provider_factory_for<State_machine::Provider_trim> { };

	static Factory factory;
	return &factory;
}
