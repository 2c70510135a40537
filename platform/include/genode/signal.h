/*
 * Signal contexts, handlers and transmitters
 *
 * A submitted signal marks its context pending and queues it at its
 * entrypoint. Several submits before dispatch coalesce into one call.
 */
#pragma once

#include <genode/exception.h>

namespace Genode {

	class Entrypoint;

	class Signal_context
	{
		private:

			friend class Entrypoint;

			Entrypoint     *_ep      = nullptr;
			Signal_context *_next    = nullptr;   /* in the entrypoint's queue */
			bool            _pending = false;
			unsigned        _count   = 0;          /* submits since last dispatch */
			unsigned long   _id;                   /* what capabilities refer to */

		protected:

			Signal_context(Entrypoint &ep);
			virtual ~Signal_context();

		public:

			Signal_context(Signal_context const &) = delete;
			Signal_context &operator = (Signal_context const &) = delete;

			virtual void dispatch(unsigned num) = 0;

			void submit();

			unsigned long id() const { return _id; }

			/* the live context of an id, or nullptr once it is gone */
			static Signal_context *lookup(unsigned long id);
	};

	template <typename T> class Capability;

	template <>
	class Capability<Signal_context>
	{
		private:

			/* an id instead of a pointer, so a capability outliving its
			 * handler is harmless */
			unsigned long _id = 0;

		public:

			Capability() { }
			explicit Capability(Signal_context *context) : _id(context ? context->id() : 0) { }

			bool valid() const { return _id != 0; }

			Signal_context *context() const { return Signal_context::lookup(_id); }

			bool operator == (Capability const &other) const { return _id == other._id; }
			bool operator != (Capability const &other) const { return _id != other._id; }
	};

	using Signal_context_capability = Capability<Signal_context>;

	class Signal_transmitter
	{
		private:

			Signal_context_capability _cap;

		public:

			Signal_transmitter(Signal_context_capability cap = {}) : _cap(cap) { }

			void context(Signal_context_capability cap) { _cap = cap; }
			Signal_context_capability context() const { return _cap; }

			/* an invalid capability makes this a no-op */
			void submit(unsigned = 1)
			{
				if (Signal_context *c = _cap.context()) c->submit();
			}
	};

	/* calls 'method' of 'obj' on the entrypoint, once per delivered signal */
	template <typename T, typename EP = Entrypoint>
	class Signal_handler : public Signal_context
	{
		private:

			T &_obj;
			void (T::*_method)();

		public:

			Signal_handler(EP &ep, T &obj, void (T::*method)())
			: Signal_context(ep), _obj(obj), _method(method) { }

			void dispatch(unsigned) override { (_obj.*_method)(); }

			operator Signal_context_capability () { return Signal_context_capability(this); }
	};

	/* a handler for objects that dispatch by themselves */
	template <typename T, typename EP = Entrypoint>
	using Io_signal_handler = Signal_handler<T, EP>;
}
