/*
 * Action that performs a nested action after a delay, unless the machine's
 * state changed in between
 */

#pragma once

#include <genode/exception.h>
#include <genode/timer.h>

#include <state_machine/factory.h>

namespace State_machine { class Action_delay; }


class State_machine::Action_delay : public Action
{
	public:

		struct Delay_attr_missing : Genode::Exception { };
		struct Bad_sub_node_count : Genode::Exception { };

	private:

		Context               &_context;
		Genode::Xml_node const _node;

		unsigned long  _delay_ms   = _read_delay_ms(_node);
		Variable_value _last_state { "unknown" };

		/* sub-node checks above run before the Timer session is opened */
		Action &_action = _context.create_action(single_sub_node<Bad_sub_node_count>(_node));

		Timer::Connection _timer { _context.env, _context.env.ep(), "" };

		Genode::Signal_handler<Action_delay> _timer_handler {
			_context.env.ep(), *this, &Action_delay::_handle_timer };

		static unsigned long _read_delay_ms(Genode::Xml_node const &node)
		{
			if (!node.has_attribute("delay_ms"))
				throw Delay_attr_missing();

			return node.attribute_value("delay_ms", 0UL);
		}

		Variable_value const &_state() { return _context.variable("state"); }

		void _handle_timer()
		{
			/* only the states at 'perform' and now count, not what was between */
			if (Genode::strcmp(_state().string(), _last_state.string()) != 0)
				return;

			_action.perform();
		}

		/* a delay beyond the timer's range waits as long as it can */
		Genode::uint64_t _delay_us() const
		{
			Genode::uint64_t const max_ms = ~Genode::uint64_t(0) / 1000;
			return _delay_ms > max_ms ? ~Genode::uint64_t(0)
			                          : Genode::uint64_t(_delay_ms) * 1000;
		}

	public:

		Action_delay(Context &context, Genode::Xml_node const &node)
		:
			_context(context), _node(node)
		{
			_timer.sigh(_timer_handler);
		}

		/* the nested action belongs to the host */
		~Action_delay() = default;

		void perform() override
		{
			_last_state = _state();

			/* re-arming replaces a pending timeout */
			_timer.trigger_once(_delay_us());
		}
};
