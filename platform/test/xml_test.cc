/*
 * XML parser and generator
 */

#include <gtest/gtest.h>
#include <genode/xml_generator.h>
#include <genode/xml_node.h>
#include <string>

using Genode::Xml_node;
using Genode::String;

namespace {

	// Pins down what the XML parser accepts and returns, and what the generator writes. The parser
	// tests build a node over a string buffer and query it; two helpers copy raw content and raw
	// attribute values into strings for comparison. The generator tests run a callback against a
	// fixed-size buffer and compare the exact text, and one parses that text again. Limits are
	// tested from both sides, with nesting that passes or fails and buffers that fit or are too
	// small.
	std::string raw_content(Xml_node const &n)
	{
		std::string s;
		n.with_raw_content([&] (char const *p, Genode::size_t len) { s.assign(p, len); });
		return s;
	}

	// The attribute has to exist, because looking up an unknown name throws.
	std::string raw_value(Xml_node const &n, char const *attr)
	{
		std::string s;
		n.attribute(attr).with_raw_value([&] (char const *p, Genode::size_t len) { s.assign(p, len); });
		return s;
	}
}


TEST(Xml_node, attributes_and_content_are_raw)
{
	// The node points into this buffer instead of holding a copy, so the string must outlive it.
	std::string const doc =
		"<!-- leading comment -->\n"
		"<state version=\"3\" text=\"a &amp; b &#x41;\" empty=\"\">\n"
		"\t<!-- <not_a_node/> -->\n"
		"\t<child name=\"init\"/>\n"
		"\ttext between\n"
		"\t<child name=\"two\">x &lt; y</child>\n"
		"\t<other/>\n"
		"</state>";
	Xml_node const n(doc.data(), doc.size());

	EXPECT_EQ(n.type(), "state");
	EXPECT_TRUE(n.has_type("state"));
	// References stay as written: neither "&amp;" nor "&#x41;" is decoded here.
	EXPECT_EQ(raw_value(n, "text"), "a &amp; b &#x41;");
	EXPECT_EQ(raw_value(n, "empty"), "");
	EXPECT_EQ(n.num_attributes(), 3u);
	EXPECT_EQ(n.attribute(1u).name(), "text");

	// Only real elements count. The node inside the comment and the text between the children are
	// skipped, which leaves two "child" nodes and one "other".
	EXPECT_EQ(n.num_sub_nodes(), 3u);
	std::vector<std::string> types;
	n.for_each_sub_node([&] (Xml_node const &s) { types.push_back(s.type().string()); });
	EXPECT_EQ(types, (std::vector<std::string> { "child", "child", "other" }));

	std::vector<std::string> names;
	n.for_each_sub_node("child", [&] (Xml_node const &s) {
		names.push_back(s.attribute_value("name", String<16>()).string()); });
	EXPECT_EQ(names, (std::vector<std::string> { "init", "two" }));

	// Indices start at 0 and count all sub nodes, so 1 is the child named "two".
	EXPECT_EQ(raw_content(n.sub_node(1u)), "x &lt; y");
	EXPECT_EQ(n.sub_node("other").type(), "other");
	// Raw content starts directly behind the ">" of the start tag, so the line break and the
	// comment belong to it.
	EXPECT_EQ(raw_content(n).find("\n\t<!-- <not_a_node/> -->"), 0u);

	EXPECT_THROW(n.sub_node("missing"), Xml_node::Nonexistent_sub_node);
	// Valid indices are 0 to 2, which makes 3 the first one out of range.
	EXPECT_THROW(n.sub_node(3u), Xml_node::Nonexistent_sub_node);
	EXPECT_THROW(n.attribute("missing"), Genode::Xml_attribute::Nonexistent_attribute);
	EXPECT_FALSE(n.has_sub_node("missing"));

	bool missing = false;
	// Exactly one of the two callbacks may run; the flag proves that the second one did.
	n.with_sub_node("missing", [] (Xml_node const &) { FAIL(); }, [&] { missing = true; });
	EXPECT_TRUE(missing);
}

TEST(Xml_node, empty_element_tag_differs_from_start_and_end_tag)
{
	std::string const a = "<a/>", b = "<a></a>", c = "<a> </a>";
	Xml_node na(a.data(), a.size()), nb(b.data(), b.size()), nc(c.data(), c.size());
	EXPECT_TRUE(na.empty_element());
	EXPECT_FALSE(nb.empty_element());
	EXPECT_EQ(na.content_size(), 0u);
	EXPECT_EQ(nb.content_size(), 0u);
	EXPECT_EQ(raw_content(nc), " ");
	// The size spans the whole element including its tags, 4 bytes for "<a/>" and 7 for "<a></a>".
	// The content size is 0 for both, so it cannot tell the two forms apart.
	EXPECT_EQ(na.size(), 4u);
	EXPECT_EQ(nb.size(), 7u);
	EXPECT_EQ(na.num_sub_nodes(), 0u);
}

TEST(Xml_node, document_followed_by_zero_bytes)
{
	std::string doc = "<report a=\"1\"><x/></report>\n";
	// The length handed to the parser covers the padding too, so the parser has to find the end of
	// the document itself.
	doc.append(4096 - doc.size(), '\0');
	Xml_node n(doc.data(), doc.size());
	EXPECT_EQ(n.type(), "report");
	// 14 bytes of start tag, 4 of "<x/>" and 9 of end tag; the line break and the zero bytes are
	// not counted.
	EXPECT_EQ(n.size(), 27u);
	EXPECT_EQ(n.num_sub_nodes(), 1u);

	/* a zero byte inside the document cuts it */
	std::string cut = "<a><b/>";
	// Appended as a single character, because a string built from a literal would end at the
	// embedded zero.
	cut += '\0';
	cut += "</a>";
	EXPECT_THROW(Xml_node(cut.data(), cut.size()), Xml_node::Invalid_syntax);
}

TEST(Xml_node, attribute_value_with_defaults)
{
	std::string const doc =
		"<n t=\"true\" y=\"yes\" f=\"false\" no=\"no\" bad=\"1\" num=\"42\" hex=\"0x1f\""
		" neg=\"-7\" big=\"99999999999999999999\" str=\"hello world\" real=\"2.5\" junk=\"12ab\"/>";
	Xml_node const n(doc.data(), doc.size());

	EXPECT_TRUE (n.attribute_value("t",  false));
	EXPECT_TRUE (n.attribute_value("y",  false));
	EXPECT_FALSE(n.attribute_value("f",  true));
	EXPECT_FALSE(n.attribute_value("no", true));
	EXPECT_TRUE (n.attribute_value("bad", true));     /* not a boolean: default */
	EXPECT_FALSE(n.attribute_value("bad", false));
	EXPECT_TRUE (n.attribute_value("absent", true));

	// The type of the default selects the conversion, so the same attribute can succeed for one
	// type and fall back for another, as "neg" does below.
	EXPECT_EQ(n.attribute_value("num", 0u), 42u);
	EXPECT_EQ(n.attribute_value("hex", 0ul), 31ul);
	EXPECT_EQ(n.attribute_value("neg", 0), -7);
	EXPECT_EQ(n.attribute_value("neg", 5u), 5u);      /* negative for unsigned: default */
	EXPECT_EQ(n.attribute_value("big", 3ul), 3ul);    /* overflow: default */
	// The whole value must be a number: "12ab" is not read as 12.
	EXPECT_EQ(n.attribute_value("junk", 9u), 9u);
	EXPECT_EQ(n.attribute_value("absent", 100ul), 100ul);
	EXPECT_DOUBLE_EQ(n.attribute_value("real", 0.0), 2.5);

	EXPECT_EQ(n.attribute_value("str", String<64>()), "hello world");
	EXPECT_EQ(n.attribute_value("str", String<6>()), "hello");     /* cut to N-1 */
	EXPECT_EQ(n.attribute_value("absent", String<8>("dflt")), "dflt");
}

TEST(Xml_node, malformed_documents_are_refused)
{
	// The inputs cover a missing top node (empty, blank, comment only), cut-off tags, end tags
	// that do not match, and faulty attributes such as an unquoted value or two attributes without
	// a space between them.
	char const *cases[] = {
		"", "   ", "plain text", "<", "<a", "<a>", "<a/", "<a></b>", "<a><b></a>",
		"<a x=1/>", "<a x=\"1/>", "<a x/>", "<a x=\"1\"y=\"2\"/>", "<1a/>", "</a>",
		"<a><!-- unterminated </a>", "<!-- only a comment -->", "<a>< b/></a>",
		"<a><b></b></a", "<a x=\"1\" =\"2\"/>",
	};
	for (char const *c : cases)
		EXPECT_THROW(Xml_node(c, std::strlen(c)), Xml_node::Invalid_syntax) << c;
}

TEST(Xml_node, nesting_deeper_than_the_limit_is_refused)
{
	std::string deep;
	// The document is well-formed apart from its depth, so only the nesting limit can refuse it.
	// Together with the 50 levels accepted below, this places the limit between the two depths
	// without fixing its value.
	for (int i = 0; i < 1000; i++) deep += "<a>";
	for (int i = 0; i < 1000; i++) deep += "</a>";
	EXPECT_THROW(Xml_node(deep.data(), deep.size()), Xml_node::Invalid_syntax);

	std::string ok;
	for (int i = 0; i < 50; i++) ok += "<a>";
	for (int i = 0; i < 50; i++) ok += "</a>";
	EXPECT_NO_THROW(Xml_node(ok.data(), ok.size()));
}

namespace {

	// The constructor runs the callback and finishes the document, so the used size is final once
	// it returns. Only that many bytes are copied, since the rest of the buffer is not part of the
	// document.
	template <typename FN>
	std::string generate(FN const &fn, char const *type = "top", size_t size = 4096)
	{
		std::vector<char> buf(size);
		Genode::Xml_generator xml(buf.data(), buf.size(), type, fn);
		return std::string(buf.data(), xml.used());
	}
}


TEST(Xml_generator, layout_and_attributes)
{
	std::string const doc = generate([&] (Genode::Xml_generator &xml) {
		xml.attribute("a", "1");
		xml.node("sub", [&] {
			xml.attribute("n", 42);
			xml.attribute("b", true);
			xml.node("leaf");
		});
		// A node that holds only text stays on one line, whereas sub nodes are each put on an
		// indented line of their own.
		xml.node("text", [&] { xml.append_sanitized("x"); });
		// An attribute may follow sub nodes and still ends up in the start tag, behind the earlier
		// attributes.
		xml.attribute("late", "added to the start tag");
	});
	EXPECT_EQ(doc,
		"<top a=\"1\" late=\"added to the start tag\">\n"
		"\t<sub n=\"42\" b=\"true\">\n"
		"\t\t<leaf/>\n"
		"\t</sub>\n"
		"\t<text>x</text>\n"
		"</top>");
	Xml_node const n(doc.data(), doc.size());
	EXPECT_EQ(n.num_sub_nodes(), 2u);
}

TEST(Xml_generator, escaping)
{
	// The explicit length of 10 keeps the zero byte and the "y" behind it; without it the string
	// would end after "z".
	std::string const text("a<b>&\"'z\0y", 10);
	EXPECT_EQ(generate([&] (Genode::Xml_generator &xml) { xml.append_sanitized(text.data(), text.size()); }),
	          "<top>a&lt;b&gt;&amp;&quot;&apos;z&#x00;y</top>");
	EXPECT_EQ(generate([&] (Genode::Xml_generator &xml) { xml.append_sanitized("a<b"); }),
	          "<top>a&lt;b</top>");
	EXPECT_EQ(generate([&] (Genode::Xml_generator &xml) { xml.append("<raw/>"); }),
	          "<top><raw/></top>");
	// Numbers are written as digits and strings are sanitized, so the three arguments form one
	// text.
	EXPECT_EQ(generate([&] (Genode::Xml_generator &xml) { xml.append_content("n=", 3, "<"); }),
	          "<top>n=3&lt;</top>");

	/* insert_attribute writes the value as it is; attribute only guards the quote */
	EXPECT_EQ(generate([&] (Genode::Xml_generator &xml) { xml.insert_attribute("v", "&amp;"); }),
	          "<top v=\"&amp;\"/>");
	EXPECT_EQ(generate([&] (Genode::Xml_generator &xml) { xml.attribute("v", "say \"hi\" & go"); }),
	          "<top v=\"say &quot;hi&quot; & go\"/>");
}

TEST(Xml_generator, buffer_exceeded)
{
	// The complete document would need 39 bytes, so every size here is too small, at different
	// points of the output.
	for (size_t size : { 0u, 1u, 5u, 10u, 20u }) {
		// The additional byte lies behind the size given to the generator and serves as a marker
		// for overruns.
		std::vector<char> buf(size + 1, '#');
		EXPECT_THROW(Genode::Xml_generator(buf.data(), size, "top", [&] (Genode::Xml_generator &xml) {
			xml.node("some_node", [&] { xml.attribute("attr", "value"); }); }),
			Genode::Xml_generator::Buffer_exceeded);
		EXPECT_EQ(buf[size], '#');   /* nothing written past the buffer */
	}
	/* exactly fitting */
	std::vector<char> buf(6);
	// "<top/>" fills all 6 bytes, which shows that no room is needed for a terminating zero.
	Genode::Xml_generator xml(buf.data(), buf.size(), "top", [] { });
	EXPECT_EQ(std::string(buf.data(), xml.used()), "<top/>");
}
