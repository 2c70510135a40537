/*
 * Capabilities of in-process objects (roots, RPC objects)
 */
#pragma once

namespace Genode {

	/* Wraps a plain pointer without owning the object; a default-constructed one is invalid, and
	   equality means the same object. */
	template <typename T>
	class Capability
	{
		private:

			T *_obj = nullptr;

		public:

			Capability() { }
			explicit Capability(T *obj) : _obj(obj) { }

			bool valid() const { return _obj != nullptr; }
			T   *obj()   const { return _obj; }

			bool operator == (Capability const &other) const { return _obj == other._obj; }
	};
}
