/*
 * Log lines: one message, control characters escaped
 */

#include <cstdio>
#include <cstring>
#include <genode/log.h>
#include <platform/backend.h>

using namespace Genode;


// Collects one log message in a fixed buffer and delivers it when the object is destroyed, to the
// back end or else to stderr. out_string passes each byte through _escaped, which rewrites control
// characters as visible text, and _append stores the result until the buffer is full.
void Platform::Log_line_output::_append(char const *s, size_t n)
{
	/* an escape is written whole or not at all, and nothing after a cut */
	if (_full || n > CAPACITY - _len) { _full = true; return; }
	std::memcpy(_buf + _len, s, n);
	_len += n;
}


void Platform::Log_line_output::_escaped(unsigned char c)
{
	static char const hex[] = "0123456789abcdef";

	// In UTF-8 the control characters U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f, so 0xc2
	// is held back until the next byte decides. 0xc2 0x9b is written as escapes, while 0xc2 0xa9
	// passes unchanged.
	if (_lead_c2) {
		_lead_c2 = false;
		if (c >= 0x80 && c <= 0x9f) {
			char const c1[] = { '\\', 'x', 'c', '2', '\\', 'x', hex[c >> 4], hex[c & 15] };
			_append(c1, sizeof(c1));
			return;
		}
		_append("\xc2", 1);
	}

	switch (c) {
	case '\n': _append("\\n", 2); return;
	case '\r': _append("\\r", 2); return;
	case '\t': _append("\\t", 2); return;
	case 0xc2: _lead_c2 = true;   return;
	default: break;
	}

	if (c < 0x20 || c == 0x7f) {
		char const escape[] = { '\\', 'x', hex[c >> 4], hex[c & 15] };
		_append(escape, sizeof(escape));
		return;
	}

	char const plain = char(c);
	_append(&plain, 1);
}


void Platform::Log_line_output::out_string(char const *s, size_t n)
{
	if (!s) return;
	for (size_t i = 0; i < n && s[i]; i++) _escaped((unsigned char)s[i]);
}


Platform::Log_line_output::~Log_line_output()
{
	// A message that ends in 0xc2 still has that byte held back, so it is added before delivery.
	if (_lead_c2) { _lead_c2 = false; _append("\xc2", 1); }

	if (Backend *b = current_backend()) { b->log(_level, _buf, _len); return; }

	/* before a back end exists, e.g. in static constructors */
	char const *prefix = _level == Log_level::WARNING ? "Warning: "
	                   : _level == Log_level::ERROR   ? "Error: " : "";
	fprintf(stderr, "%s%.*s\n", prefix, int(_len), _buf);
}
