/*
 * RAM dataspaces backed by memfds
 */

#include <sys/mman.h>
#include <unistd.h>
#include <cstdlib>
#include <genode/dataspace.h>

using namespace Genode;

// Creates, imports and frees dataspaces that are mapped shared from a file descriptor. Mappings
// cover whole pages while the Dataspace keeps the requested size, so free has to repeat the same
// rounding: size 5000 maps 8192 bytes. Size 0 is treated as 1, because mmap rejects an empty
// mapping.
static size_t _round_page(size_t size) { return (size + 4095) & ~size_t(4095); }

Ram_dataspace_capability Ram_allocator::alloc(size_t size)
{
	size_t const mapped = _round_page(size ? size : 1);
	// Without MFD_ALLOW_SEALING the kernel would refuse to add seals to this memfd later.
	int fd = memfd_create("dataspace", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (fd < 0) throw Out_of_ram();
	if (ftruncate(fd, off_t(mapped)) != 0) { close(fd); throw Out_of_ram(); }
	void *addr = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (addr == MAP_FAILED) { close(fd); throw Out_of_ram(); }
	return Ram_dataspace_capability(new Platform::Dataspace { fd, addr, size, true });
}

void Ram_allocator::free(Ram_dataspace_capability cap)
{
	Platform::Dataspace *ds = cap.ds();
	if (!ds) return;
	if (ds->owned) {
		munmap(ds->addr, _round_page(ds->size ? ds->size : 1));
		if (ds->fd >= 0) close(ds->fd);
	}
	delete ds;
}

void *Region_map::attach(Dataspace_capability cap)
{
	return cap.valid() ? cap.ds()->addr : nullptr;
}

// On success the dataspace owns fd and Ram_allocator::free closes it; if the mapping fails, fd
// stays open and remains the caller's.
Dataspace_capability Platform::import_dataspace(int fd, size_t size)
{
	size_t const mapped = _round_page(size ? size : 1);
	void *addr = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (addr == MAP_FAILED) throw Genode::Out_of_ram();
	return Dataspace_capability(new Platform::Dataspace { fd, addr, size, true });
}
