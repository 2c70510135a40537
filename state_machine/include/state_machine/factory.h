/*
 * Factory helpers shared by the plug-ins
 */

#pragma once

#include <state_machine/action.h>
#include <state_machine/provider.h>

namespace State_machine {

	template <typename BASE, typename FACTORY, typename T> struct Factory_for;

	/*
	 * Base of the function-local 'Factory' of a plug-in's entry point
	 *
	 * The object lives on the context's allocator. When its constructor
	 * throws, the allocator's placement delete returns the memory and the
	 * exception reaches the host.
	 */
	template <typename T>
	using Action_factory_for = Factory_for<Action, Action_factory, T>;

	template <typename T>
	using Provider_factory_for = Factory_for<Provider, Provider_factory, T>;

	template <typename EXCEPTION>
	inline Genode::Xml_node single_sub_node(Genode::Xml_node const &node);
}


template <typename BASE, typename FACTORY, typename T>
struct State_machine::Factory_for : FACTORY
{
	BASE &create(Context &context, Genode::Xml_node const &node) override
	{
		return *new (context.alloc) T(context, node);
	}
};


/*
 * The only sub-node of 'node', 'EXCEPTION' when there is none or several
 */
template <typename EXCEPTION>
Genode::Xml_node State_machine::single_sub_node(Genode::Xml_node const &node)
{
	if (node.num_sub_nodes() != 1)
		throw EXCEPTION();

	return node.sub_node();
}
