/*
 * Session labels and arguments
 */

#include <genode/session.h>

using namespace Genode;

// Splits session labels at their separators and reads typed values out of argument strings made of
// comma-separated key=value pairs. Arg_string::find_arg() locates a key and describes its value by
// a pointer into the argument string and a length. The Arg conversions interpret that text and
// fall back to the caller's default if it does not fit.
static char const SEP[] = " -> ";

Session_label Session_label::last_element() const
{
	char const *s = string();
	char const *last = s;
	// The size without the terminator is 4, the step to just behind a separator. For "a -> b ->
	// c", last ends up at "c".
	for (char const *p = s; (p = std::strstr(p, SEP)); p += sizeof(SEP) - 1)
		last = p + sizeof(SEP) - 1;
	return Session_label(last);
}

Session_label Session_label::prefix() const
{
	char const *s = string();
	char const *p = std::strstr(s, SEP);
	// Cuts at the first separator, so "a -> b -> c" gives "a".
	return p ? Session_label(Cstring(s, size_t(p - s))) : *this;
}

Arg Arg_string::find_arg(char const *args, char const *key)
{
	if (!args || !key) return Arg();
	size_t const klen = std::strlen(key);
	char const *p = args;
	while (*p) {
		while (*p == ' ' || *p == ',') p++;
		char const *k = p;
		while (*p && *p != '=' && *p != ',') p++;
		size_t kl = size_t(p - k);
		while (kl && k[kl - 1] == ' ') kl--;
		char const *v = nullptr; size_t vl = 0;
		if (*p == '=') {
			p++;
			while (*p == ' ') p++;
			v = p;
			// A comma inside quotes belongs to the value, and the quotes stay part of it until
			// string() strips them.
			if (*p == '"') {
				p++;
				while (*p && *p != '"') p++;
				if (*p == '"') p++;
			} else {
				while (*p && *p != ',') p++;
			}
			vl = size_t(p - v);
			while (vl && v[vl - 1] == ' ') vl--;
		}
		// A key without "=" gets a non-null pointer with length zero, so string() returns empty
		// text for it rather than the default.
		if (kl == klen && std::memcmp(k, key, klen) == 0) return Arg(v ? v : p, vl);
		while (*p && *p != ',') p++;
	}
	return Arg();
}

unsigned long Arg::ulong_value(unsigned long default_value) const
{
	if (!_value || !_value_len) return default_value;
	char const *s = _value; size_t len = _value_len;
	unsigned base = 10;
	if (len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) { base = 16; s += 2; len -= 2; }
	unsigned long v = 0;
	size_t i = 0;
	for (; i < len; i++) {
		char c = s[i]; unsigned d;
		if (c >= '0' && c <= '9') d = unsigned(c - '0');
		else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
		else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
		else break;
		// Tested before multiplying, as v * base + d may no longer fit.
		if (v > (~0UL - d) / base) return default_value;
		v = v * base + d;
	}
	if (i == 0) return default_value;
	if (i < len) {
		unsigned shift = 0;
		switch (s[i]) {
		case 'K': shift = 10; break;
		case 'M': shift = 20; break;
		case 'G': shift = 30; break;
		default: return default_value;
		}
		// The suffix has to be the last character, and shifting back reveals lost bits. "64K"
		// gives 64 << 10 = 65536.
		if (i + 1 != len || (v << shift) >> shift != v) return default_value;
		v <<= shift;
	}
	return v;
}

long Arg::long_value(long default_value) const
{
	if (!_value || !_value_len) return default_value;
	if (_value[0] == '-') {
		// ~0UL marks a failed conversion. It lies above the range of long anyway, so no usable
		// result is lost.
		unsigned long v = Arg(_value + 1, _value_len - 1).ulong_value(~0UL);
		return v == ~0UL || v > (unsigned long)__LONG_MAX__ ? default_value : -long(v);
	}
	unsigned long v = ulong_value(~0UL);
	return v == ~0UL || v > (unsigned long)__LONG_MAX__ ? default_value : long(v);
}

bool Arg::bool_value(bool default_value) const
{
	if (!_value) return default_value;
	auto is = [&] (char const *s) { return std::strlen(s) == _value_len && std::memcmp(s, _value, _value_len) == 0; };
	if (is("yes") || is("true") || is("1")) return true;
	if (is("no") || is("false") || is("0")) return false;
	return default_value;
}

void Arg::string(char *dst, size_t dst_len, char const *default_value) const
{
	if (!_value) { copy_cstring(dst, default_value, dst_len); return; }
	char const *v = _value; size_t len = _value_len;
	if (len >= 2 && v[0] == '"' && v[len - 1] == '"') { v++; len -= 2; }
	else if (len >= 1 && v[0] == '"') { v++; len--; }
	// The value has no terminator of its own, so it goes through a String first.
	copy_cstring(dst, String<4096>(Cstring(v, len)).string(), dst_len);
}

Session_label Genode::label_from_args(char const *args)
{
	char buf[160];
	Arg_string::find_arg(args, "label").string(buf, sizeof(buf), "");
	return Session_label(buf);
}
