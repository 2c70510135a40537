/*
 * Allocators
 */
#pragma once

#include <new>
#include <type_traits>
#include <genode/dataspace.h>

namespace Genode {

	struct Allocator
	{
		virtual ~Allocator() { }

		/* throws Out_of_ram when the allocator cannot satisfy the request */
		virtual void *alloc(size_t size) = 0;
		virtual void  free(void *addr, size_t size) = 0;
		virtual size_t consumed() const { return 0; }
		virtual bool need_size_for_free() const { return false; }

		/* nullptr instead of an exception */
		void *try_alloc(size_t size)
		{
			try { return alloc(size); } catch (Out_of_ram const &) { return nullptr; }
		}
	};

	/*
	 * Heap with an optional quota: an allocation that would make the
	 * consumption exceed the quota is refused with Out_of_ram. Blocks still
	 * allocated when the heap is destroyed are freed with it.
	 */
	class Heap : public Allocator
	{
		private:

			struct Block;

			Block  *_blocks   = nullptr;
			size_t  _quota;
			size_t  _consumed = 0;

		public:

			enum : size_t { UNLIMITED = ~size_t(0) };

			Heap(Ram_allocator &, Region_map &, size_t quota = UNLIMITED) : _quota(quota) { }
			Heap(Ram_allocator *, Region_map *, size_t quota = UNLIMITED) : _quota(quota) { }
			~Heap();

			Heap(Heap const &) = delete;
			Heap &operator = (Heap const &) = delete;

			void  *alloc(size_t size) override;
			void   free(void *addr, size_t size) override;
			size_t consumed() const override { return _consumed; }

			size_t quota() const { return _quota; }
			void   quota(size_t quota) { _quota = quota; }
	};

	using Sliced_heap = Heap;

	template <typename T>
	void destroy(Allocator &alloc, T *obj)
	{
		if (!obj) return;
		void *base = (void *)obj;
		if constexpr (std::is_polymorphic_v<T>) base = dynamic_cast<void *>(obj);
		obj->~T();
		alloc.free(base, sizeof(T));
	}

	template <typename T>
	void destroy(Allocator *alloc, T *obj) { destroy(*alloc, obj); }
}

inline void *operator new (Genode::size_t size, Genode::Allocator &alloc) { return alloc.alloc(size); }
inline void *operator new [] (Genode::size_t size, Genode::Allocator &alloc) { return alloc.alloc(size); }
inline void *operator new (Genode::size_t size, Genode::Allocator *alloc) { return alloc->alloc(size); }

/* called only when a constructor throws */
inline void operator delete (void *ptr, Genode::Allocator &alloc) { alloc.free(ptr, 0); }
inline void operator delete (void *ptr, Genode::Allocator *alloc) { alloc->free(ptr, 0); }
