/*
 * Value-provider interface of state-machine plug-ins
 *
 * Data members and virtual slots are shared with the host: 'data' 0,
 * 'length' 1, 'compute' 2, 'sigh' 3, destructor 4 and 5.
 */

#pragma once

#include <cstddef>

#include <state_machine/context.h>

namespace State_machine {

	class Provider;
	class Standard_provider;
	class Provider_factory;
}


/*
 * A provider publishes one value as a byte range that is not zero-terminated.
 * The range is valid until the provider's next 'compute'.
 */
class State_machine::Provider
{
	protected:

		Context                                    &_context;
		Genode::Xml_node const                      _node;
		Genode::Capability<Genode::Signal_context>  _sigh { };

	public:

		Provider(Context &context, Genode::Xml_node const &node)
		: _context(context), _node(node) { }

		virtual char const *data()   const = 0;
		virtual size_t      length() const = 0;

		virtual void compute() = 0;

		/* the host's signal for a new value, replaces an earlier one */
		virtual void sigh(Genode::Capability<Genode::Signal_context> sigh)
		{
			_sigh = sigh;
		}

		virtual ~Provider() = default;
};


class State_machine::Standard_provider : public Provider
{
	protected:

		char const *_data   = "";
		size_t      _length = 0;

		/*
		 * Common tail of change handlers: recompute and tell the host, if
		 * it asked to be told
		 */
		void _update()
		{
			_context.on_provider_update();
			compute();
			if (_sigh.valid())
				Genode::Signal_transmitter(_sigh).submit();
		}

	public:

		using Provider::Provider;

		char const *data()   const override { return _data; }
		size_t      length() const override { return _length; }
};


class State_machine::Provider_factory
{
	public:

		virtual Provider &create(Context &context, Genode::Xml_node const &node) = 0;

		virtual ~Provider_factory() = default;
};
