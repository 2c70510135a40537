/*
 * Component environment, entrypoint, parent and construction
 *
 * A component defines exactly one of 'Component::construct(Genode::Env &)'
 * and 'Libc::Component::construct(Libc::Env &)'.
 */
#pragma once

#include <genode/signal.h>
#include <genode/capability.h>
#include <genode/dataspace.h>
#include <genode/string.h>
#include <type_traits>

namespace Platform { struct Backend; }

namespace Genode {

	struct Root;
	class Env;
	using Root_capability = Capability<Root>;

	/*
	 * The component's only entrypoint: it dispatches pending signals one
	 * at a time, in the order they became pending.
	 */
	class Entrypoint
	{
		private:

			friend class Signal_context;

			Signal_context *_head = nullptr;
			Signal_context *_tail = nullptr;

			void _enqueue(Signal_context &);
			void _remove(Signal_context &);

		public:

			Entrypoint() { }
			~Entrypoint();

			Entrypoint(Entrypoint const &) = delete;
			Entrypoint &operator = (Entrypoint const &) = delete;

			/*
			 * Runs the handler of the oldest pending signal. A handler
			 * that throws is logged with one error line. Returns false if
			 * nothing was pending.
			 */
			bool dispatch_pending();

			bool signals_pending() const { return _head != nullptr; }

			/* serving: make a root (or RPC object) reachable */
			Root_capability manage(Root &root) { return Root_capability(&root); }

			/* roots, also derived ones, take the overload above */
			template <typename T>
			requires (!std::is_base_of_v<Root, T>)
			Capability<T> manage(T &obj) { return Capability<T>(&obj); }

			template <typename T>
			void dissolve(T &) { }
	};

	class Parent
	{
		private:

			Env &_env;

		public:

			Parent(Env &env) : _env(env) { }

			/* asks the parent to end the component with 'value' */
			void exit(int value);

			/* makes the service of 'root' available to other components */
			void announce(Root_capability root);
	};

	class Env
	{
		private:

			Platform::Backend &_backend;
			Entrypoint        &_ep;
			Ram_allocator      _ram { };
			Region_map         _rm  { };
			Parent             _parent { *this };

		public:

			Env(Platform::Backend &backend, Entrypoint &ep) : _backend(backend), _ep(ep) { }
			virtual ~Env() { }

			Env(Env const &) = delete;
			Env &operator = (Env const &) = delete;

			Entrypoint    &ep()     { return _ep; }
			Ram_allocator &ram()    { return _ram; }
			Region_map    &rm()     { return _rm; }
			Parent        &parent() { return _parent; }

			Platform::Backend &backend() { return _backend; }
	};
}

namespace Component { void construct(Genode::Env &); }

namespace Libc {

	/* a Genode::Env whose component may use the C library */
	struct Env : Genode::Env
	{
		using Genode::Env::Env;
	};

	namespace Component { void construct(Libc::Env &); }

	/*
	 * Runs 'fn' in the C library's context. On this platform every
	 * handler may use the C library, so this is a plain call.
	 */
	template <typename FN>
	decltype(auto) with_libc(FN const &fn) { return fn(); }
}
