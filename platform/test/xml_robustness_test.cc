/*
 * The XML parser on truncated and random input: no crash, no read
 * beyond the buffer (each input sits in an allocation of exactly its size,
 * so the sanitizer build catches over-reads)
 */

#include <gtest/gtest.h>
#include <genode/xml_node.h>
#include <memory>
#include <random>

using Genode::Xml_node;

namespace {

	/* walks everything the node offers */
	size_t walk(Xml_node const &n, unsigned depth = 0)
	{
		size_t sum = n.type().length() + n.content_size();
		n.for_each_attribute([&] (Genode::Xml_attribute const &a) {
			sum += a.name().length() + a.value_size();
			(void)n.attribute_value(a.name().string(), 0ul);
			(void)n.attribute_value(a.name().string(), false);
			(void)n.attribute_value(a.name().string(), Genode::String<8>());
		});
		if (depth < 200)
			n.for_each_sub_node([&] (Xml_node const &s) { sum += walk(s, depth + 1); });
		return sum;
	}

	void parse_exact(std::string const &input)
	{
		std::unique_ptr<char[]> buf(new char[input.size() ? input.size() : 1]);
		std::memcpy(buf.get(), input.data(), input.size());
		try { walk(Xml_node(buf.get(), input.size())); }
		catch (Xml_node::Invalid_syntax const &) { }
	}

	char const *documents[] = {
		"<config verbose=\"yes\">\n\t<policy label=\"a -> b\" report=\"x\"/>\n"
		"\t<!-- comment -->\n\t<vfs><dir name=\"dev\"><inline name=\"f\">text &amp; more</inline></dir></vfs>\n"
		"</config>",
		"<?xml version=\"1.0\"?><a><![CDATA[ <b> ]]><c x=\"1\" y = \"2\"></c></a>",
		"<state><child name=\"init\"/>text<child name=\"two\">x &lt; y</child></state>",
	};
}


TEST(Xml_robustness, truncated_prefixes_of_valid_documents)
{
	for (char const *doc : documents) {
		std::string const full = doc;
		parse_exact(full);
		EXPECT_NO_THROW(walk(Xml_node(full.data(), full.size())));
		for (size_t len = 0; len < full.size(); len++) {
			std::string const prefix = full.substr(0, len);
			parse_exact(prefix);
			/* every proper prefix misses the end tag of the top node */
			EXPECT_THROW(Xml_node(prefix.data(), prefix.size()), Xml_node::Invalid_syntax) << prefix;
		}
	}
}

TEST(Xml_robustness, random_bytes_and_mutations)
{
	std::mt19937 rng(4711);
	std::string const alphabet = "<>/=\"!-?[] \tabcx&;\0\n";

	for (unsigned i = 0; i < 20000; i++) {
		size_t const len = rng() % 64;
		std::string s;
		for (size_t j = 0; j < len; j++)
			s += (i % 2) ? char(rng() & 0xff) : alphabet[rng() % alphabet.size()];
		parse_exact(s);
	}

	/* valid documents with a few bytes flipped */
	for (char const *doc : documents)
		for (unsigned i = 0; i < 3000; i++) {
			std::string s = doc;
			for (unsigned k = 0; k < 1 + rng() % 3; k++)
				s[rng() % s.size()] = alphabet[rng() % alphabet.size()];
			parse_exact(s);
		}
}
