/*
 * State-machine host context as seen by plug-ins
 *
 * The host owns the one object of a class derived from 'Context'. Plug-ins
 * read 'env' and 'alloc' directly and call through the virtual table, so the
 * order of the data members and of the virtual functions below is part of
 * the binary interface between host and plug-ins. Do not reorder, insert or
 * remove anything.
 */

#pragma once

#include <genode/component.h>
#include <genode/heap.h>
#include <genode/signal.h>
#include <genode/string.h>
#include <genode/xml_node.h>

namespace State_machine {

	class Action;
	class Provider;
	struct Context;

	using Variable_name  = Genode::String<64>;
	using Variable_value = Genode::String<256>;
}


struct State_machine::Context
{
	Genode::Env       &env;    /* entrypoint and sessions of the host */
	Genode::Allocator &alloc;  /* backing store of every plug-in object */

	Context(Genode::Env &env, Genode::Allocator &alloc) : env(env), alloc(alloc) { }

	/* slot 0, host-internal: switch the machine to the named state */
	virtual void enter_state(Variable_name const &state) = 0;

	/* slot 1: provider that the host built for 'node' */
	virtual Provider &create_provider(Genode::Xml_node const &node) = 0;

	/* slot 2: action that the host built for 'node' */
	virtual Action &create_action(Genode::Xml_node const &node) = 0;

	/* slot 3: current text of a variable, empty when unset */
	virtual Variable_value const &variable(Variable_name const &name) = 0;

	/* slot 4, host-internal: assign a variable */
	virtual void set_variable(Variable_name const &name, Variable_value const &value) = 0;

	/* slot 5: 'sigh' is signalled whenever the named variable changes */
	virtual void variable_sigh(Variable_name const &name,
	                           Genode::Capability<Genode::Signal_context> sigh) = 0;

	/* slot 6, host-internal: an action finished its work */
	virtual void on_action_done() = 0;

	/* slot 7: a provider is about to recompute its value */
	virtual void on_provider_update() = 0;

	protected:

		/* the host owns and destroys its context, never a plug-in */
		~Context() = default;
};
