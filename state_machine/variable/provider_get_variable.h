/*
 * Provider of the current text of one of the host's variables
 */

#pragma once

#include <state_machine/factory.h>

namespace State_machine { class Provider_get_variable; }


class State_machine::Provider_get_variable : public Standard_provider
{
	private:

		/* an absent name is an empty name, the host decides what it means */
		Variable_name const _name = _node.attribute_value("name", Variable_name());

		Genode::Signal_handler<Provider_get_variable> _variable_handler {
			_context.env.ep(), *this, &Provider_get_variable::_update };

	public:

		Provider_get_variable(Context &context, Genode::Xml_node const &node)
		:
			Standard_provider(context, node)
		{
			_context.variable_sigh(_name, _variable_handler);
		}

		/* the value points into the host's text, valid until it changes it */
		void compute() override
		{
			Variable_value const &value = _context.variable(_name);

			if (value.valid()) {
				_data   = value.string();
				_length = Genode::strlen(value.string());
			} else {
				_data   = "";
				_length = 0;
			}
		}
};
