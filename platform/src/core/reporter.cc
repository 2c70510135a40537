/*
 * Report sessions
 */

#include <genode/reporter.h>
#include <genode/log.h>
#include <platform/backend.h>

using namespace Genode;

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
	if (enabled == (_sink != nullptr)) return;
	if (enabled) _sink = _open(_env, _label.string());
	else _sink.reset();
}

void Reporter::report(void const *data, size_t length)
{
	if (!_sink) return;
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

void Expanding_reporter::_submit(char const *data, size_t length)
{
	_sink->submit(data, length);
}

void Expanding_reporter::generate(Xml_node const &node)
{
	for (;;) {
		if (node.size() + 1 <= _buffer_size) {
			std::string doc(node.addr(), node.size());
			doc += '\n';
			_submit(doc.data(), doc.size());
			return;
		}
		_buffer_size += 4096;
	}
}
