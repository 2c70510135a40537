/*
 * RAM dataspaces
 *
 * A dataspace is shared memory (a memfd where available), so that a
 * transport can hand it to another process.
 */
#pragma once

#include <genode/output.h>
#include <genode/exception.h>

namespace Platform {

	struct Dataspace
	{
		int                  fd;     /* -1 when plain memory */
		void                *addr;
		Genode::size_t       size;
		bool                 owned;  /* unmapped and closed on free */
	};
}

namespace Genode {

	class Dataspace_capability
	{
		private:

			Platform::Dataspace *_ds = nullptr;

		public:

			Dataspace_capability() { }
			explicit Dataspace_capability(Platform::Dataspace *ds) : _ds(ds) { }

			bool valid() const { return _ds != nullptr; }
			Platform::Dataspace *ds() const { return _ds; }
			size_t size() const { return _ds ? _ds->size : 0; }

			bool operator == (Dataspace_capability const &o) const { return _ds == o._ds; }
	};

	using Ram_dataspace_capability = Dataspace_capability;

	struct Ram_allocator
	{
		/* zero-filled memory of at least 'size' bytes; throws Out_of_ram */
		Ram_dataspace_capability alloc(size_t size);
		void free(Ram_dataspace_capability ds);
	};

	struct Region_map
	{
		void *attach(Dataspace_capability ds);
		void  detach(void const *) { }
	};

	class Attached_ram_dataspace
	{
		private:

			Ram_allocator           *_ram;
			Ram_dataspace_capability _ds;

		public:

			Attached_ram_dataspace(Ram_allocator &ram, Region_map &, size_t size)
			: _ram(&ram), _ds(size ? ram.alloc(size) : Ram_dataspace_capability()) { }

			~Attached_ram_dataspace() { if (_ds.valid()) _ram->free(_ds); }

			Attached_ram_dataspace(Attached_ram_dataspace const &) = delete;
			Attached_ram_dataspace &operator = (Attached_ram_dataspace const &) = delete;

			template <typename T = void>
			T *local_addr() const { return _ds.valid() ? static_cast<T *>(_ds.ds()->addr) : nullptr; }

			size_t size() const { return _ds.size(); }
			Ram_dataspace_capability cap() const { return _ds; }

			void realloc(Ram_allocator *ram, size_t size)
			{
				if (_ds.valid()) _ram->free(_ds);
				_ram = ram;
				_ds = size ? ram->alloc(size) : Ram_dataspace_capability();
			}
	};

	/* a dataspace attached by a client */
	class Attached_dataspace
	{
		private:

			Dataspace_capability _ds;
			void                *_addr;

		public:

			Attached_dataspace(Region_map &rm, Dataspace_capability ds)
			: _ds(ds), _addr(rm.attach(ds)) { }

			template <typename T = void>
			T *local_addr() const { return static_cast<T *>(_addr); }

			size_t size() const { return _ds.size(); }
	};
}

namespace Platform {

	/* the file descriptor of a dataspace, -1 if it has none */
	inline int dataspace_fd(Genode::Dataspace_capability ds) { return ds.valid() ? ds.ds()->fd : -1; }

	/*
	 * Maps a dataspace received from another process. The returned
	 * capability owns the mapping and the fd; release it with
	 * 'Genode::Ram_allocator::free'.
	 */
	Genode::Dataspace_capability import_dataspace(int fd, Genode::size_t size);
}
