/*
 * Print overloads and hexadecimal output
 */

#include <cstdio>
#include <genode/log.h>
#include <platform/backend.h>

using namespace Genode;

// Turns values into text for an Output. Strings and characters are passed straight on, numbers are
// first formatted in a stack buffer, and pointers go through Hex.
void Output::out_string(char const *str, size_t n)
{
	if (!str) return;
	for (size_t i = 0; i < n && str[i]; i++) out_char(str[i]);
}

void Genode::print(Output &o, char const *s) { o.out_string(s ? s : "<null-string>"); }
void Genode::print(Output &o, char *s)       { print(o, (char const *)s); }
void Genode::print(Output &o, bool v)        { o.out_string(v ? "true" : "false"); }
void Genode::print(Output &o, char c)        { o.out_char(c); }
void Genode::print(Output &o, void const *p) { print(o, Hex((addr_t)p)); }

void Genode::print(Output &o, unsigned long long v)
{
	// Twenty digits plus terminator are the longest result, so nothing is cut and n is the exact
	// length.
	char buf[24]; int n = snprintf(buf, sizeof(buf), "%llu", v);
	o.out_string(buf, size_t(n));
}

void Genode::print(Output &o, long long v)
{
	char buf[24]; int n = snprintf(buf, sizeof(buf), "%lld", v);
	o.out_string(buf, size_t(n));
}

void Genode::print(Output &o, double v)
{
	char buf[64]; int n = snprintf(buf, sizeof(buf), "%g", v);
	o.out_string(buf, size_t(n));
}

void Hex::print(Output &out) const
{
	if (_prefix == PREFIX) out.out_string("0x");
	char buf[17];
	unsigned n = 0;
	unsigned long long v = _value;
	// Digits arrive lowest first: 0x1f is stored as "f1" and emitted backwards below. Testing v at
	// the end gives zero its one digit.
	do { buf[n++] = "0123456789abcdef"[v & 0xf]; v >>= 4; } while (v);
	if (_pad == PAD) while (n < _digits) buf[n++] = '0';
	while (n) out.out_char(buf[--n]);
}
