/*
 * libFuzzer target for the XML parser
 */

#include <cstdint>
#include <cstring>
#include <memory>
#include <genode/xml_node.h>

// Parses arbitrary bytes as XML and then visits the type, attributes, content and sub nodes of
// what was accepted. Nodes at depth 256 are visited but not descended into, which bounds the
// recursion.
static void walk(Genode::Xml_node const &n, unsigned depth)
{
	(void)n.type();
	n.for_each_attribute([&] (Genode::Xml_attribute const &a) {
		(void)n.attribute_value(a.name().string(), 0ul);
		(void)n.attribute_value(a.name().string(), false);
		(void)n.attribute_value(a.name().string(), Genode::String<16>());
	});
	n.with_raw_content([] (char const *p, Genode::size_t len) { if (len) (void)p[len - 1]; });
	if (depth < 256)
		n.for_each_sub_node([&] (Genode::Xml_node const &s) { walk(s, depth + 1); });
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
	/* a copy of exactly the input's size, so over-reads are caught */
	std::unique_ptr<char[]> buf(new char[size ? size : 1]);
	std::memcpy(buf.get(), data, size);
	// Rejected syntax is a normal result; another exception escapes and counts as a finding.
	try { walk(Genode::Xml_node(buf.get(), size), 0); }
	catch (Genode::Xml_node::Invalid_syntax const &) { }
	return 0;
}
