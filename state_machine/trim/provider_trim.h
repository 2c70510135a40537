/*
 * Provider of a nested provider's value without white space at both ends
 */

#pragma once

#include <genode/exception.h>

#include <state_machine/factory.h>

namespace State_machine { class Provider_trim; }


class State_machine::Provider_trim : public Standard_provider
{
	public:

		struct Bad_sub_node_count : Genode::Exception { };

		/* vertical tab, form feed and non-ASCII bytes count as content */
		static bool white_space(char c)
		{
			return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ';
		}

	private:

		Provider &_provider = _context.create_provider(single_sub_node<Bad_sub_node_count>(_node));

		Genode::Signal_handler<Provider_trim> _value_handler {
			_context.env.ep(), *this, &Provider_trim::_update };

	public:

		Provider_trim(Context &context, Genode::Xml_node const &node)
		:
			Standard_provider(context, node)
		{
			_provider.compute();
			_provider.sigh(_value_handler);
		}

		/* the nested provider belongs to the host */
		~Provider_trim() = default;

		/* the value is a sub-range of the nested value, no copy */
		void compute() override
		{
			char const *      first = _provider.data();
			char const * const end  = first + _provider.length();

			while (first < end && white_space(*first))
				first++;

			char const *last = end;
			while (last > first && white_space(*(last - 1)))
				last--;

			_data   = first;
			_length = size_t(last - first);
		}
};
