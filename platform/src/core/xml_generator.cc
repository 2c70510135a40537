/*
 * XML generator
 */

#include <cstdio>
#include <cstring>
#include <string>
#include <genode/xml_generator.h>

using namespace Genode;

// Writes XML straight into a fixed buffer of which _used bytes are filled. _begin() and _end()
// frame a node and keep _curr at the innermost open one, whose state records whether its start tag
// is still open and where the next attribute goes. Text and child nodes close the start tag first.
// Running out of space throws Buffer_exceeded before the write that does not fit, while earlier
// output stays in the buffer.
void Xml_generator::_out(char const *s, size_t n)
{
	if (n > _capacity - _used) throw Buffer_exceeded();
	Genode::memcpy(_dst + _used, s, n);
	_used += n;
}

void Xml_generator::_insert(size_t pos, char const *s, size_t n)
{
	if (n > _capacity - _used) throw Buffer_exceeded();
	// The two regions can overlap, hence memmove.
	std::memmove(_dst + pos + n, _dst + pos, _used - pos);
	Genode::memcpy(_dst + pos, s, n);
	_used += n;
}

void Xml_generator::_close_start_tag()
{
	if (!_curr || !_curr->start_tag_open) return;
	_out('>');
	_curr->start_tag_open = false;
}

void Xml_generator::_begin(Node_state &state, char const *name)
{
	if (_curr) {
		_close_start_tag();
		_curr->has_content = true;
		_curr->last_was_node = true;
		state.depth = _curr->depth + 1;
		_out('\n');
		for (unsigned i = 0; i < state.depth; i++) _out('\t');
	}
	_out('<');
	_out(name);
	// The first attribute goes right behind the name.
	state.attr_pos = _used;
	_curr = &state;
}

void Xml_generator::_end(Node_state &state)
{
	// Without content the start tag is still open, and the slash with the bracket completes it.
	if (!state.has_content) {
		_out("/>");
	} else {
		_close_start_tag();
		// After a child node the end tag gets its own indented line. After text it follows
		// directly, since added whitespace would become part of the text.
		if (state.last_was_node) {
			_out('\n');
			for (unsigned i = 0; i < state.depth; i++) _out('\t');
		}
		_out("</");
		_out(state.name);
		_out('>');
	}
	_curr = state.parent;
}

void Xml_generator::_attribute(char const *name, char const *value, size_t len, bool escape_quote)
{
	if (!_curr) return;

	static char const QUOT[] = "&quot;";
	size_t quotes = 0;
	if (escape_quote)
		for (char const *p = value; (p = (char const *)memchr(p, '"', size_t(value + len - p))); p++)
			quotes++;

	/* ' name="value"', written in place: one pass over large documents */
	size_t const name_len = strlen(name);
	// An escaped quote takes six bytes instead of one, so it adds sizeof(QUOT) - 2 = 5. The 4
	// covers the space, the equals sign and the two enclosing quotes. A one-letter name with a
	// value of three characters, one of them a quote, needs 1 + 3 + 5 + 4 = 13 bytes.
	size_t const n = name_len + len + quotes * (sizeof(QUOT) - 2) + 4;
	if (n > _capacity - _used) throw Buffer_exceeded();

	/* attributes go into the start tag, even when content followed already */
	size_t const pos = _curr->attr_pos;
	std::memmove(_dst + pos + n, _dst + pos, _used - pos);

	char *d = _dst + pos;
	*d++ = ' ';
	Genode::memcpy(d, name, name_len); d += name_len;
	*d++ = '=';
	*d++ = '"';
	if (!quotes) {
		Genode::memcpy(d, value, len); d += len;
	} else {
		for (size_t i = 0; i < len; i++) {
			if (value[i] == '"') { Genode::memcpy(d, QUOT, sizeof(QUOT) - 1); d += sizeof(QUOT) - 1; }
			else *d++ = value[i];
		}
	}
	*d++ = '"';
	_used += n;

	/* positions behind the insertion point moved */
	_curr->attr_pos += n;
}

void Xml_generator::attribute(char const *name, char const *value)
{
	_attribute(name, value ? value : "", Genode::strlen(value), true);
}

// Quotes are not escaped here, so the value must contain none or have them escaped already.
void Xml_generator::insert_attribute(char const *name, char const *value)
{
	_attribute(name, value ? value : "", Genode::strlen(value), false);
}

void Xml_generator::attribute(char const *name, long long value)
{
	char buf[32]; snprintf(buf, sizeof(buf), "%lld", value);
	attribute(name, buf);
}

void Xml_generator::attribute(char const *name, unsigned long long value)
{
	char buf[32]; snprintf(buf, sizeof(buf), "%llu", value);
	attribute(name, buf);
}

void Xml_generator::attribute(char const *name, double value)
{
	// %g keeps six significant digits, so 1234567 is written as 1.23457e+06.
	char buf[64]; snprintf(buf, sizeof(buf), "%g", value);
	attribute(name, buf);
}

/* prepares text content of 'len' bytes (all up to the zero byte for ~0) */
bool Xml_generator::_begin_text(char const *str, size_t &len)
{
	if (!_curr || !str) return false;
	if (len == ~size_t(0)) len = Genode::strlen(str);
	if (!len) return false;
	_close_start_tag();
	_curr->has_content = true;
	_curr->last_was_node = false;
	return true;
}

void Xml_generator::append(char const *str, size_t len)
{
	if (_begin_text(str, len)) _out(str, len);
}

void Xml_generator::append_sanitized(char const *str, size_t len)
{
	if (!_begin_text(str, len)) return;
	// Works by length, so a zero byte inside the text is written as a character reference instead
	// of ending it.
	for (size_t i = 0; i < len; i++) {
		switch (str[i]) {
		case 0:    _out("&#x00;"); break;
		case '>':  _out("&gt;");   break;
		case '<':  _out("&lt;");   break;
		case '&':  _out("&amp;");  break;
		case '"':  _out("&quot;"); break;
		case '\'': _out("&apos;"); break;
		default:   _out(str[i]);
		}
	}
}
