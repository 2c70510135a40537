/*
 * Heap with quota
 */

#include <cstdlib>
#include <genode/heap.h>

using namespace Genode;

// Hands out zeroed memory within a quota, with a Block header in front of each payload. The
// headers form a list, so free needs only the address and the destructor can release whatever is
// left.
struct Heap::Block
{
	Block *prev;
	Block *next;
	size_t size;
	size_t pad;    /* keeps the payload 16-byte aligned */
};


void *Heap::alloc(size_t size)
{
	// Subtracting instead of adding avoids overflow for huge sizes: with quota 100 and 60
	// consumed, up to 40 passes.
	if (size > _quota || _consumed > _quota - size) throw Out_of_ram();
	Block *b = (Block *)std::calloc(1, sizeof(Block) + (size ? size : 1));
	if (!b) throw Out_of_ram();
	b->size = size;
	b->prev = nullptr;
	b->next = _blocks;
	if (_blocks) _blocks->prev = b;
	_blocks = b;
	_consumed += size;
	return b + 1;
}

void Heap::free(void *addr, size_t)
{
	if (!addr) return;
	Block *b = (Block *)addr - 1;
	if (b->prev) b->prev->next = b->next; else _blocks = b->next;
	if (b->next) b->next->prev = b->prev;
	_consumed -= b->size;
	std::free(b);
}

Heap::~Heap()
{
	while (_blocks) free(_blocks + 1, 0);
}
