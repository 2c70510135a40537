/*
 * Report sessions
 */

#include <genode/reporter.h>
#include <genode/log.h>
#include <platform/backend.h>

#include <sys/mman.h>

#include <cstdlib>
#include <new>

using namespace Genode;

// Delivers reports to sinks opened through the backend. A Reporter opens its sink when enabled and
// drops it when disabled, while an Expanding_reporter opens one at construction. The latter sizes
// its scratch memory, copies the node there and submits it from there. A sink that cannot be
// opened ends in Service_denied.
static std::unique_ptr<Platform::Report_sink> _open(Env &env, char const *label)
{
	std::unique_ptr<Platform::Report_sink> sink = env.backend().open_report(env, label);
	if (!sink) {
		error("could not open Report session for \"", label, "\"");
		throw Service_denied();
	}
	return sink;
}

Reporter::Reporter(Env &env, char const *xml_name, char const *label, size_t buffer_size)
:
	_env(env), _xml_name(xml_name), _label(label ? label : xml_name), _buffer_size(buffer_size)
{ }

Reporter::~Reporter() { }

void Reporter::enabled(bool enabled)
{
	// Repeating the current state does nothing, so an open session is not replaced.
	if (enabled == (_sink != nullptr)) return;
	if (enabled) _sink = _open(_env, _label.string());
	else _sink.reset();
}

void Reporter::report(void const *data, size_t length)
{
	if (!_sink) return;
	// An oversized report is dropped whole, not cut.
	if (length > _buffer_size) {
		error("report '", _label, "' of ", length, " bytes exceeds its buffer of ", _buffer_size, " bytes");
		return;
	}
	_sink->submit((char const *)data, length);
}

void Reporter::clear() { report("", 0); }

Expanding_reporter::Expanding_reporter(Env &env, char const *type, char const *label,
                                       size_t initial_buffer_size)
:
	_type(type), _label(label),
	_buffer_size(initial_buffer_size ? initial_buffer_size : 4096),
	_sink(_open(env, label))
{ }

Expanding_reporter::~Expanding_reporter() { }

namespace {

	/* scratch from this size on is mapped */
	constexpr size_t LARGE = 64 * 1024;
}

void Report_scratch::_allocate(size_t size)
{
	size = size ? size : 4096;
	if (size < LARGE) {
		_base = static_cast<char *>(std::malloc(size));
		_mapped = false;
	} else {
		void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		_base = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
		_mapped = true;
	}
	if (!_base) throw std::bad_alloc();
	_size = size;
}

void Report_scratch::_release()
{
	if (_mapped) munmap(_base, _size);
	else         std::free(_base);
	_base = nullptr;
	_size = 0;
}

void Report_scratch::fit(size_t size)
{
	size = size ? size : 4096;
	// Reuse needs enough room, but not much more than four times the request: 64 KiB is kept for
	// 16 KiB and given back for 4 KiB.
	if (_base && _size >= size && _size / 4 <= size)
		return;
	_release();
	_allocate(size);
}

// The old contents are lost, so the output has to be produced again afterwards.
void Report_scratch::grow()
{
	size_t const size = _size * 2;
	// A doubled size below the old one means that size_t wrapped.
	if (size < _size) throw std::bad_alloc();
	_release();
	_allocate(size);
}

void Expanding_reporter::_publish(size_t length)
{
	// Rounds the excess up to a multiple of 4096: length 5000 with a buffer of 4096 gives 8192.
	if (length > _buffer_size)
		_buffer_size += (length - _buffer_size + 4095) / 4096 * 4096;
	_last_length = length;
	_sink->submit(_scratch.base(), length);
	_scratch.done(length);
}

void Expanding_reporter::generate(Xml_node const &node)
{
	size_t const length = node.size() + 1;
	_scratch.fit(length);
	Genode::memcpy(_scratch.base(), node.addr(), node.size());
	_scratch.base()[node.size()] = '\n';
	_publish(length);
}
