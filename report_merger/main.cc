/*
 * Construction of the report merger
 */

#include "main.h"


void Component::construct(Genode::Env &env)
{
	static Report_merger::Main main(env);
}
