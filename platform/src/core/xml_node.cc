/*
 * XML parser
 *
 * Only what the system's documents need: elements, double-quoted
 * attributes, text, comments, CDATA sections and processing instructions.
 * Every read is bounded by the node's buffer.
 */

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <genode/xml_node.h>

using namespace Genode;

namespace {

	/* deeper documents are refused rather than risking the stack */
	enum { MAX_DEPTH = 128 };

	// Checks an XML element with everything below it and then answers queries from the original
	// buffer. The public constructor skips the prologue and hands the root element to _parse(),
	// which recurses through nested Xml_node objects, so malformed markup further down already
	// fails there with Invalid_syntax. A node refers to the buffer by pointer and offsets, so the
	// buffer has to outlive it. Queries walk attributes or sub nodes with callbacks that return
	// true to stop. Attribute conversions return false and leave the output untouched if the text
	// does not fit completely.
	bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

	/* classes of name characters, one table lookup per byte */
	enum : unsigned char { NAME_START = 1, NAME_CHAR = 2 };

	// Filled at compile time. A name may start with a letter, "_" or ":" and continue with digits,
	// "-" and "." too. Bytes from 128 on belong to no class.
	constexpr struct Name_classes
	{
		unsigned char c[256] { };

		constexpr Name_classes()
		{
			for (unsigned i = 0; i < 256; i++) {
				bool const start = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z')
				                || i == '_' || i == ':';
				bool const other = (i >= '0' && i <= '9') || i == '-' || i == '.';
				c[i] = (unsigned char)((start ? NAME_START | NAME_CHAR : 0)
				                     | (other ? NAME_CHAR : 0));
			}
		}
	} name_classes { };

	// char may be signed, and a byte above 127 would then become a negative index.
	bool is_name_start(char c) { return name_classes.c[(unsigned char)c] & NAME_START; }
	bool is_name_char (char c) { return name_classes.c[(unsigned char)c] & NAME_CHAR; }

	bool starts_with(char const *p, size_t left, char const *s)
	{
		size_t n = std::strlen(s);
		return left >= n && std::memcmp(p, s, n) == 0;
	}

	/* offset just behind 'term' at or after 'from', or 0 if absent */
	size_t find_end(char const *p, size_t len, size_t from, char const *term)
	{
		size_t const n = std::strlen(term);
		for (size_t i = from; i + n <= len; i++) {
			// The window ends at the last position where the whole term still fits: with len 10, n
			// 3 and i 2 it covers the six positions 2 to 7.
			void const *c = std::memchr(p + i, term[0], len - n + 1 - i);
			if (!c) return 0;
			i = size_t((char const *)c - p);
			if (std::memcmp(p + i, term, n) == 0) return i + n;
		}
		return 0;
	}

	/*
	 * Length of a comment, CDATA section or processing instruction at 'p',
	 * 0 if there is none, throws if one is unterminated
	 */
	size_t markup_len(char const *p, size_t len)
	{
		/* the common case, a tag, needs no literal compared */
		if (len < 2 || p[0] != '<' || (p[1] != '!' && p[1] != '?')) return 0;

		char const *start = nullptr, *term = nullptr;
		if      (starts_with(p, len, "<!--"))      { start = "<!--";      term = "-->"; }
		else if (starts_with(p, len, "<![CDATA[")) { start = "<![CDATA["; term = "]]>"; }
		else if (starts_with(p, len, "<?"))        { start = "<?";        term = "?>"; }
		else return 0;
		// Searching behind the opening literal keeps the opening dashes of a comment from serving
		// as its closing ones, too.
		size_t end = find_end(p, len, std::strlen(start), term);
		if (!end) throw Xml_node::Invalid_syntax();
		return end;
	}

	size_t name_len(char const *p, size_t len)
	{
		if (!len || !is_name_start(p[0])) return 0;
		size_t n = 1;
		while (n < len && is_name_char(p[n])) n++;
		return n;
	}
}

Xml_node::Xml_node(char const *addr, size_t max_len)
{
	if (!addr) throw Invalid_syntax();

	/* the document ends at the first zero byte (padded reports) */
	size_t const len = strnlen(addr, max_len);

	size_t pos = 0;
	// Whitespace, comments, processing instructions and a document type may precede the root in
	// any order and number.
	for (;;) {
		while (pos < len && is_space(addr[pos])) pos++;
		if (size_t m = markup_len(addr + pos, len - pos)) { pos += m; continue; }
		if (starts_with(addr + pos, len - pos, "<!DOCTYPE")) {
			size_t end = find_end(addr, len, pos, ">");
			if (!end) throw Invalid_syntax();
			pos = end;
			continue;
		}
		break;
	}
	// What follows the root element is not looked at.
	_parse(addr + pos, len - pos, 0);
}

Xml_node::Xml_node(char const *addr, size_t max_len, unsigned depth)
{
	_parse(addr, max_len, depth);
}

// Validates one element including its contents and sets the members only once its end is found.
// For an element "a" without attributes and with the text "hi", the content offset is 3, the
// content length 2 and the size 9.
void Xml_node::_parse(char const *p, size_t len, unsigned depth)
{
	if (depth > MAX_DEPTH || len < 2 || p[0] != '<') throw Invalid_syntax();

	size_t const nlen = name_len(p + 1, len - 1);
	if (!nlen) throw Invalid_syntax();

	size_t pos = 1 + nlen;

	/* attributes */
	for (;;) {
		// An attribute needs whitespace in front of it, so two of them glued together are refused.
		bool space = false;
		while (pos < len && is_space(p[pos])) { pos++; space = true; }
		if (pos >= len) throw Invalid_syntax();

		if (p[pos] == '/') {
			if (pos + 1 >= len || p[pos + 1] != '>') throw Invalid_syntax();
			_addr = p; _size = pos + 2; _name_len = nlen;
			// Placing the empty content at the end of the element keeps its offset within the
			// buffer.
			_content_off = _size; _content_len = 0; _empty_element = true;
			return;
		}
		if (p[pos] == '>') { pos++; break; }

		size_t const alen = space ? name_len(p + pos, len - pos) : 0;
		if (!alen) throw Invalid_syntax();
		pos += alen;
		while (pos < len && is_space(p[pos])) pos++;
		if (pos >= len || p[pos] != '=') throw Invalid_syntax();
		pos++;
		while (pos < len && is_space(p[pos])) pos++;
		if (pos >= len || p[pos] != '"') throw Invalid_syntax();
		pos++;
		// The value runs to the next double quote, whatever lies between, angle brackets included.
		// Entities are left as they are.
		void const *quote = std::memchr(p + pos, '"', len - pos);
		if (!quote) throw Invalid_syntax();
		pos = size_t((char const *)quote - p) + 1;
	}

	size_t const content_off = pos;

	/* content up to the matching end tag */
	for (;;) {
		if (pos >= len) throw Invalid_syntax();

		if (p[pos] != '<') {
			void const *lt = std::memchr(p + pos, '<', len - pos);
			if (!lt) throw Invalid_syntax();
			pos = size_t((char const *)lt - p);
			continue;
		}

		if (pos + 1 < len && p[pos + 1] == '/') {
			size_t const content_len = pos - content_off;
			pos += 2;
			size_t const elen = name_len(p + pos, len - pos);
			if (elen != nlen || std::memcmp(p + pos, p + 1, nlen) != 0) throw Invalid_syntax();
			pos += elen;
			while (pos < len && is_space(p[pos])) pos++;
			if (pos >= len || p[pos] != '>') throw Invalid_syntax();
			_addr = p; _size = pos + 1; _name_len = nlen;
			_content_off = content_off; _content_len = content_len; _empty_element = false;
			return;
		}

		// Skipped as a unit, so an angle bracket inside a comment or CDATA section does not start
		// an element.
		if (size_t m = markup_len(p + pos, len - pos)) { pos += m; continue; }

		// Parsed only to check it and to learn its size; the object is then dropped. The depth
		// grows by one per level, which bounds this recursion.
		Xml_node sub(p + pos, len - pos, depth + 1);
		pos += sub._size;
	}
}

// Returns the offset of the next tag, passing over text and other markup, or len if there is none.
size_t Xml_node::_skip_to_sub_node(char const *p, size_t len)
{
	size_t pos = 0;
	while (pos < len) {
		if (p[pos] != '<') {
			void const *lt = std::memchr(p + pos, '<', len - pos);
			if (!lt) return len;
			pos = size_t((char const *)lt - p);
		}
		if (size_t m = markup_len(p + pos, len - pos)) { pos += m; continue; }
		return pos;
	}
	return len;
}

bool Xml_node::has_type(char const *type) const
{
	return type && std::strlen(type) == _name_len && std::memcmp(type, _addr + 1, _name_len) == 0;
}

unsigned Xml_node::num_attributes() const
{
	unsigned n = 0;
	_for_each_attribute([&] (Xml_attribute const &) { n++; return false; });
	return n;
}

bool Xml_node::has_attribute(char const *name) const
{
	return _for_each_attribute([&] (Xml_attribute const &a) { return a.has_type(name); });
}

Xml_attribute Xml_node::attribute(char const *name) const
{
	Xml_attribute result(nullptr, 0, nullptr, 0);
	bool found = _for_each_attribute([&] (Xml_attribute const &a) {
		if (!a.has_type(name)) return false;
		result = a; return true; });
	if (!found) throw Nonexistent_attribute();
	return result;
}

Xml_attribute Xml_node::attribute(unsigned idx) const
{
	Xml_attribute result(nullptr, 0, nullptr, 0);
	unsigned i = 0;
	bool found = _for_each_attribute([&] (Xml_attribute const &a) {
		// Counts from zero, and the increment has to happen on mismatches too.
		if (i++ != idx) return false;
		result = a; return true; });
	if (!found) throw Nonexistent_attribute();
	return result;
}

unsigned Xml_node::num_sub_nodes() const
{
	unsigned n = 0;
	_for_each_sub([&] (Xml_node const &) { n++; return false; });
	return n;
}

bool Xml_node::has_sub_node(char const *type) const
{
	return _for_each_sub([&] (Xml_node const &n) { return n.has_type(type); });
}

Xml_node Xml_node::sub_node(unsigned idx) const
{
	// Starts as a copy of this node just to have an object to assign to. Without a match it is not
	// returned, because the throw comes first.
	Xml_node result = *this;
	unsigned i = 0;
	bool found = _for_each_sub([&] (Xml_node const &n) {
		if (i++ != idx) return false;
		result = n; return true; });
	if (!found) throw Nonexistent_sub_node();
	return result;
}

Xml_node Xml_node::sub_node(char const *type) const
{
	Xml_node result = *this;
	bool found = _for_each_sub([&] (Xml_node const &n) {
		if (!n.has_type(type)) return false;
		result = n; return true; });
	if (!found) throw Nonexistent_sub_node();
	return result;
}

bool Xml_node::differs_from(Xml_node const &other) const
{
	// Compares raw bytes, so different whitespace or attribute order counts as a difference.
	// Unequal sizes settle it before memcmp could read beyond the shorter node.
	return _size != other._size || std::memcmp(_addr, other._addr, _size) != 0;
}

/* attributes */

bool Xml_attribute::has_type(char const *name) const
{
	return name && std::strlen(name) == _name_len && std::memcmp(name, _name, _name_len) == 0;
}

bool Xml_attribute::has_value(char const *value) const
{
	return value && std::strlen(value) == _value_len && std::memcmp(value, _value, _value_len) == 0;
}

bool Xml_attribute::value(bool &out) const
{
	if (has_value("true") || has_value("yes")) { out = true;  return true; }
	if (has_value("false") || has_value("no")) { out = false; return true; }
	return false;
}

// Accepts decimal or 0x-prefixed digits and nothing else, so empty text, signs and trailing
// characters fail.
static bool parse_unsigned(char const *s, size_t len, unsigned long long &out)
{
	unsigned base = 10;
	if (len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) { base = 16; s += 2; len -= 2; }
	if (!len) return false;
	unsigned long long v = 0;
	for (size_t i = 0; i < len; i++) {
		char const c = s[i];
		unsigned d;
		if (c >= '0' && c <= '9') d = unsigned(c - '0');
		else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
		else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
		else return false;
		// Checked before multiplying: with v = 1844674407370955161 a digit 5 still fits, while a 6
		// is refused.
		if (v > (~0ULL - d) / base) return false;
		v = v * base + d;
	}
	out = v;
	return true;
}

bool Xml_attribute::value(unsigned long long &out) const
{
	return parse_unsigned(_value, _value_len, out);
}

bool Xml_attribute::value(long long &out) const
{
	bool const neg = _value_len && _value[0] == '-';
	unsigned long long v;
	if (!parse_unsigned(_value + neg, _value_len - neg, v)) return false;
	if (neg) {
		// The negative range reaches one further than the positive one, so a magnitude of
		// 9223372036854775808 still passes.
		if (v > (unsigned long long)std::numeric_limits<long long>::max() + 1) return false;
		// Unsigned subtraction avoids negating a value that long long cannot hold.
		out = (long long)(0ULL - v);
	} else {
		if (v > (unsigned long long)std::numeric_limits<long long>::max()) return false;
		out = (long long)v;
	}
	return true;
}

bool Xml_attribute::value(double &out) const
{
	// strtod() needs a terminated string, but in the buffer the value is followed by its closing
	// quote.
	std::string s(_value, _value_len);
	// strtod() would skip leading whitespace, so it has to be refused here.
	if (s.empty() || is_space(s[0])) return false;
	char *end = nullptr;
	errno = 0;
	double v = std::strtod(s.c_str(), &end);
	// errno reports a result out of range, and end must have reached the end of the text, so
	// "1.5x" fails.
	if (errno || end != s.c_str() + s.size()) return false;
	out = v;
	return true;
}
