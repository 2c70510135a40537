/*
 * Parent operations
 */

#include <genode/root.h>
#include <platform/backend.h>

using namespace Genode;

// Passes exit and announcements on to the environment's back end; an invalid root is ignored
// silently.
void Parent::exit(int value) { _env.backend().exit(value); }

void Parent::announce(Root_capability root)
{
	if (!root.valid()) return;
	_env.backend().announce(_env, root.obj()->service_name(), *root.obj());
}
