/*
 * Minimal state-machine host for exercising the plug-ins
 *
 * It loads the three plug-ins from their shared objects, keeps variables,
 * signals their watchers on change and builds nested actions and providers
 * from node types:
 *
 *   <count/>                         host action counting its runs
 *   <bytes/>                         host provider with bytes set by the test
 *   <delay delay_ms="..">..</delay>  from sm_delay
 *   <trim>..</trim>                  from sm_trim
 *   <get_variable name=".."/>        from sm_variable
 *
 * Every object it builds it owns and destroys, newest first.
 */

#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include <genode/exception.h>
#include <genode/heap.h>
#include <genode/timer.h>

#include <state_machine/action.h>
#include <state_machine/provider.h>

#include "plugin.h"

namespace State_machine_test {

	using namespace State_machine;

	struct Counting_allocator;
	struct Count_action;
	struct Bytes_provider;
	class  Host_context;
}


/* tells whether every plug-in object went back to the allocator */
struct State_machine_test::Counting_allocator : Genode::Allocator
{
	Genode::Allocator &_backing;

	long outstanding = 0;

	Counting_allocator(Genode::Allocator &backing) : _backing(backing) { }

	void *alloc(Genode::size_t size) override
	{
		void *ptr = _backing.alloc(size);
		outstanding++;
		return ptr;
	}

	void free(void *addr, Genode::size_t size) override
	{
		outstanding--;
		_backing.free(addr, size);
	}
};


struct State_machine_test::Count_action : Action
{
	Timer::Connection &_clock;

	std::vector<Genode::uint64_t> runs_ms { };

	Count_action(Timer::Connection &clock) : _clock(clock) { }

	void perform() override { runs_ms.push_back(_clock.elapsed_ms()); }
};


struct State_machine_test::Bytes_provider : Standard_provider
{
	std::string _bytes { };

	unsigned computed = 0;

	using Standard_provider::Standard_provider;

	void compute() override
	{
		computed++;
		_data   = _bytes.data();
		_length = _bytes.size();
	}

	/* a new value, computed and then announced as the plug-ins do it */
	void set(std::string const &bytes)
	{
		_bytes = bytes;
		compute();
		Genode::Signal_transmitter(_sigh).submit();
	}

	bool signalled_to(Genode::Signal_context_capability cap) const { return _sigh == cap; }
};


class State_machine_test::Host_context : public Context
{
	public:

		struct Unknown_node : Genode::Exception { };

	private:

		Plugin const _delay_plugin    { SM_DELAY_PATH };
		Plugin const _trim_plugin     { SM_TRIM_PATH };
		Plugin const _variable_plugin { SM_VARIABLE_PATH };

		Timer::Connection _clock { env };

		Variable_value const _unset { };

		std::map<std::string, Variable_value> _variables { };

		std::multimap<std::string, Genode::Signal_context_capability> _watchers { };

		std::vector<Action *>   _actions   { };
		std::vector<Provider *> _providers { };

		template <typename T, typename LIST>
		T &_keep(T &obj, LIST &list) { list.push_back(&obj); return obj; }

		template <typename T, typename LIST>
		void _destroy(T &obj, LIST &list)
		{
			std::erase(list, &obj);
			Genode::destroy(alloc, &obj);
		}

	public:

		unsigned provider_updates = 0;

		std::vector<Count_action *>   count_actions   { };
		std::vector<Bytes_provider *> bytes_providers { };

		Host_context(Genode::Env &env, Genode::Allocator &alloc) : Context(env, alloc) { }

		~Host_context()
		{
			while (!_providers.empty()) _destroy(*_providers.back(), _providers);
			while (!_actions.empty())   _destroy(*_actions.back(),   _actions);
		}

		Action_factory &delay_factory() const {
			return _delay_plugin.factory<Action_factory>("state_machine_action_factory"); }

		Provider_factory &trim_factory() const {
			return _trim_plugin.factory<Provider_factory>("state_machine_provider_factory"); }

		Provider_factory &variable_factory() const {
			return _variable_plugin.factory<Provider_factory>("state_machine_provider_factory"); }

		/* what the host's state machine does with a node */
		Action &action(Genode::Xml_node const &node) { return create_action(node); }
		Provider &provider(Genode::Xml_node const &node) { return create_provider(node); }

		/* destroys an object before the host ends, as a host reconfiguring would */
		void destroy(Provider &provider) { _destroy(provider, _providers); }
		void destroy(Action   &action)   { _destroy(action,   _actions); }

		unsigned watchers(Variable_name const &name) const {
			return unsigned(_watchers.count(name.string())); }

		/*
		 * Context interface
		 */

		void enter_state(Variable_name const &state) override
		{
			set_variable("state", Variable_value(state));
		}

		Provider &create_provider(Genode::Xml_node const &node) override
		{
			if (node.has_type("bytes")) {
				Bytes_provider &p = *new (alloc) Bytes_provider(*this, node);
				bytes_providers.push_back(&p);
				return _keep<Provider>(p, _providers);
			}
			if (node.has_type("trim"))
				return _keep(trim_factory().create(*this, node), _providers);

			if (node.has_type("get_variable"))
				return _keep(variable_factory().create(*this, node), _providers);

			throw Unknown_node();
		}

		Action &create_action(Genode::Xml_node const &node) override
		{
			if (node.has_type("count")) {
				Count_action &a = *new (alloc) Count_action(_clock);
				count_actions.push_back(&a);
				return _keep<Action>(a, _actions);
			}
			if (node.has_type("delay"))
				return _keep(delay_factory().create(*this, node), _actions);

			throw Unknown_node();
		}

		Variable_value const &variable(Variable_name const &name) override
		{
			auto const it = _variables.find(name.string());
			return it == _variables.end() ? _unset : it->second;
		}

		/* keeps the text at its place, so earlier references see the change */
		void set_variable(Variable_name const &name, Variable_value const &value) override
		{
			_variables[name.string()] = value;

			auto const range = _watchers.equal_range(name.string());
			for (auto it = range.first; it != range.second; it++)
				Genode::Signal_transmitter(it->second).submit();
		}

		void variable_sigh(Variable_name const &name,
		                   Genode::Signal_context_capability sigh) override
		{
			_watchers.emplace(name.string(), sigh);
		}

		void on_action_done() override { }

		void on_provider_update() override { provider_updates++; }
};
