/*
 * Action interface of state-machine plug-ins
 *
 * Virtual tables are shared with the host: 'perform' is slot 0, the
 * destructor takes slots 1 and 2.
 */

#pragma once

#include <state_machine/context.h>

namespace State_machine {

	class Action;
	class Action_factory;
}


class State_machine::Action
{
	public:

		virtual void perform() = 0;

		virtual ~Action() = default;
};


class State_machine::Action_factory
{
	public:

		virtual Action &create(Context &context, Genode::Xml_node const &node) = 0;

		virtual ~Action_factory() = default;
};
