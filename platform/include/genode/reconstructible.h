/*
 * In-place slots for objects built later or rebuilt
 */
#pragma once

#include <new>
#include <utility>
#include <genode/exception.h>

namespace Genode {

	/* Holds at most one T inside its own storage, without heap allocation, and tracks with a flag
	   whether it exists. construct, destruct and conditional switch between the empty and the
	   filled state, the destructor ends a remaining object, and access to an empty slot throws.
	   Constructible is the variant that starts empty. */
	template <typename T>
	class Reconstructible
	{
		private:

			alignas(T) unsigned char _space[sizeof(T)];
			bool _constructed = false;

			T       *_ptr()       { return reinterpret_cast<T *>(_space); }
			T const *_ptr() const { return reinterpret_cast<T const *>(_space); }

		protected:

			/* Tag that selects the constructor which builds no T, as the forwarding one would. */
			struct Lazy { };
			Reconstructible(Lazy) { }

		public:

			struct Deref_unconstructed_object : Exception { };

			template <typename... ARGS>
			Reconstructible(ARGS &&... args) { construct(std::forward<ARGS>(args)...); }

			~Reconstructible() { destruct(); }

			Reconstructible(Reconstructible const &) = delete;
			Reconstructible &operator = (Reconstructible const &) = delete;

			/* destroys the current object first, then builds the new one */
			template <typename... ARGS>
			void construct(ARGS &&... args)
			{
				destruct();
				new (_space) T(std::forward<ARGS>(args)...);
				/* Set only after T's constructor returned: if that throws, the slot counts as
				   empty and no destructor runs on it. */
				_constructed = true;
			}

			void destruct()
			{
				if (!_constructed) return;
				_constructed = false;
				_ptr()->~T();
			}

			bool constructed() const { return _constructed; }

			template <typename... ARGS>
			void conditional(bool condition, ARGS &&... args)
			{
				/* An existing object is kept as it is and the arguments are ignored. */
				if (condition && !_constructed) construct(std::forward<ARGS>(args)...);
				if (!condition && _constructed) destruct();
			}

			T *operator -> () { _check(); return _ptr(); }
			T const *operator -> () const { _check(); return _ptr(); }
			T &operator * () { _check(); return *_ptr(); }
			T const &operator * () const { _check(); return *_ptr(); }

		private:

			void _check() const { if (!_constructed) throw Deref_unconstructed_object(); }
	};

	/* a slot that starts empty */
	template <typename T>
	struct Constructible : Reconstructible<T>
	{
		Constructible() : Reconstructible<T>(typename Reconstructible<T>::Lazy()) { }
	};
}
