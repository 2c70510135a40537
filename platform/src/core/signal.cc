/*
 * Signal contexts and the entrypoint's signal queue
 */

#include <unordered_map>
#include <genode/component.h>
#include <genode/log.h>
#include <platform/backend.h>

using namespace Genode;

// Queues signals per entrypoint and finds contexts by number. Submitting a context raises its
// count and links it into its entrypoint's list unless it is already there. dispatch_pending()
// takes the oldest context off and calls its handler with the accumulated count. The map from
// number to context is built on first use, independent of the order of static initialisation.
static std::unordered_map<unsigned long, Signal_context *> &_contexts()
{
	static std::unordered_map<unsigned long, Signal_context *> map;
	return map;
}

static unsigned long _next_id = 1;

Signal_context::Signal_context(Entrypoint &ep) : _ep(&ep), _id(_next_id++)
{
	_contexts()[_id] = this;
}

Signal_context::~Signal_context()
{
	if (_pending && _ep) _ep->_remove(*this);
	_contexts().erase(_id);
}

Signal_context *Signal_context::lookup(unsigned long id)
{
	// Numbering starts at 1, so 0 can stand for no context.
	if (!id) return nullptr;
	auto it = _contexts().find(id);
	return it == _contexts().end() ? nullptr : it->second;
}

void Signal_context::submit()
{
	_count++;
	if (_pending || !_ep) return;
	_pending = true;
	_ep->_enqueue(*this);
}

void Entrypoint::_enqueue(Signal_context &c)
{
	c._next = nullptr;
	if (_tail) _tail->_next = &c; else _head = &c;
	_tail = &c;
}

void Entrypoint::_remove(Signal_context &c)
{
	Signal_context *prev = nullptr;
	for (Signal_context *e = _head; e; prev = e, e = e->_next) {
		if (e != &c) continue;
		if (prev) prev->_next = e->_next; else _head = e->_next;
		if (_tail == e) _tail = prev;
		e->_next = nullptr;
		e->_pending = false;
		return;
	}
}

Entrypoint::~Entrypoint()
{
	while (_head) _remove(*_head);
}

bool Entrypoint::dispatch_pending()
{
	Signal_context *c = _head;
	if (!c) return false;
	// Unlinking and resetting the count come before the call, so a submit from within the handler
	// queues the context anew.
	_remove(*c);
	unsigned const num = c->_count;
	c->_count = 0;
	try { c->dispatch(num); }
	catch (...) {
		error("signal handler raised exception: ", Platform::current_exception_name().c_str());
	}
	return true;
}
