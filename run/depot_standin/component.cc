#include "main.h"

void Component::construct(Genode::Env &env) { static Depot_standin::Main main(env); }
