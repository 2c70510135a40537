/*
 * Tests of the conversion of XML-shaped JSON into XML reports
 */

#include <genode/reporter.h>
#include <genode/xml_node.h>

#include "json_fixture.h"

using namespace Cloudlink_test;

namespace {

// Checks how JSON in XML shape becomes a report: '@type' names a child node, '@content' holds its
// text or its list of children, and the other members that don't begin with '@' become attributes.
// The tests write a JSON document into the fixture's reporter through 'xml' and compare what the
// environment recorded under "config", both the reports and the logged errors. Beyond the output
// format, they pin down that a failed conversion leaves the previous report in place and that the
// reporter's buffer grows for large documents.
struct Xml_report : Json_fixture
{
	// The reporter names the root node, not the JSON: a root '@type' of "nic" still yields
	// <config>. Each test has a fixture object of its own, so a buffer grown in one test does not
	// carry over to the next.
	Genode::Expanding_reporter reporter { env, "config", "config" };

	Strings const &reports() const { return env.reports("config"); }
};

}


TEST_F(Xml_report, conversion)
{
	// An empty list and null both count as no content and yield <config/>. In attribute values an
	// existing "&amp;" passes unchanged, whereas in content '&' is escaped.
	struct Case { char const *json; char const *xml; } const cases[] = {
		{ R"({"@type":"nic","domain":"uplink"})",  "<config domain=\"uplink\"/>\n" },
		{ R"({"@comment":1,"@x":[],"a":"b"})",     "<config a=\"b\"/>\n" },
		{ R"({"verbose":"true"})",                 "<config verbose=\"true\"/>\n" },
		{ R"({"@content":"a<b"})",                 "<config>a&lt;b</config>\n" },
		{ R"({"@content":"'\"&>"})",               "<config>&apos;&quot;&amp;&gt;</config>\n" },
		{ R"({"a":"&amp;"})",                      "<config a=\"&amp;\"/>\n" },
		{ R"({"_x:y-1.2":"v"})",                   "<config _x:y-1.2=\"v\"/>\n" },
		{ R"({"@content":[]})",                    "<config/>\n" },
		{ R"({"@content":null,"a":"1"})",          "<config a=\"1\"/>\n" },
		/* attributes come first whatever the member order */
		{ R"({"@content":"t","a":"b"})",           "<config a=\"b\">t</config>\n" },
		{ R"({"@content":[{"@type":"policy","label":"x"}]})",
		  "<config>\n\t<policy label=\"x\"/>\n</config>\n" },
		{ R"({"@content":[{"@type":"a","@content":[{"@type":"b","@content":"x"}]},{"@type":"c"}]})",
		  "<config>\n\t<a>\n\t\t<b>x</b>\n\t</a>\n\t<c/>\n</config>\n" },
		/* a double quote cannot end the attribute value early */
		{ R"({"a":"x\"y"})",                       "<config a=\"x&quot;y\"/>\n" },
	};
	// All cases share one reporter, so a short report after a longer one also shows that no
	// earlier output lingers.
	for (Case const &c : cases) {
		parse(c.json).xml(reporter);
		EXPECT_EQ(env.last_report("config"), c.xml) << c.json;
	}
	// The log is not cleared between the cases, so this covers all of them.
	EXPECT_TRUE(errors(env).empty());
}


TEST_F(Xml_report, failures_publish_nothing)
{
	// Null differs by place: as an attribute it fails as a missing key, as '@content' it is
	// accepted. Digits and '-' are refused only at the start of a name: "0label" fails here, while
	// "_x:y-1.2" converts above.
	struct Case { char const *json; char const *error; } const cases[] = {
		{ R"({"verbose":true})",              "JSON: can't transform to XML, non-string attribute" },
		{ R"({"a":{}})",                      "JSON: can't transform to XML, non-string attribute" },
		{ R"({"a":1.5})",                     "JSON: can't transform to XML, non-string attribute" },
		{ R"({"a":null})",                    "JSON: no such key: 'a'" },
		{ R"({"@content":["x"]})",            "JSON: can't transform to XML, missing @type" },
		{ R"({"@content":[{"a":"b"}]})",      "JSON: can't transform to XML, missing @type" },
		{ R"({"@content":[{"@type":1}]})",    "JSON: can't transform to XML, non-string @type" },
		{ R"({"@content":1})",                "JSON: can't transform to XML, @content must be string or list" },
		{ R"({"@content":{}})",               "JSON: can't transform to XML, @content must be string or list" },
		/* deep in the tree, after other nodes were written */
		{ R"({"@content":[{"@type":"ok"},{"@type":"a","@content":[{"@type":"b","x":2}]}]})",
		  "JSON: can't transform to XML, non-string attribute" },
		/* names that would change the document's structure */
		{ R"({"a b":"c"})",                   "JSON: can't transform to XML, invalid attribute name" },
		{ R"({"a=\"1\"":"c"})",               "JSON: can't transform to XML, invalid attribute name" },
		{ R"({"@content":[{"@type":"a b"}]})","JSON: can't transform to XML, invalid @type" },
		{ R"({"0label":"x"})",                "JSON: can't transform to XML, invalid attribute name" },
		{ R"({"@content":[{"@type":""}]})",   "JSON: can't transform to XML, invalid @type" },
		{ R"({"@content":[{"@type":"-a"}]})", "JSON: can't transform to XML, invalid @type" },
		/* zero bytes would cut names and texts short */
		{ R"({"@content":[{"@type":"o\u0000s"}]})", "JSON: can't transform to XML, invalid @type" },
		{ R"({"a":"x\u0000y"})",              "JSON: can't transform to XML, zero byte in attribute value" },
		{ R"({"@content":"a\u0000b"})",       "JSON: can't transform to XML, zero byte in @content" },
		{ R"(["a"])",                         "JSON: can't transform to XML, not an object" },
	};

	// This valid report is the baseline: the checks after the loop can only detect a stray
	// publication if exactly one report exists beforehand.
	parse(R"({"a":"before"})").xml(reporter);
	ASSERT_EQ(reports().size(), 1u);

	for (Case const &c : cases) {
		// Without this, the errors of earlier cases would add up and the comparison with a single
		// message would fail from the second case on.
		env.clear_log();
		EXPECT_THROW(parse(c.json).xml(reporter), JSON::Exception) << c.json;
		EXPECT_EQ(errors(env), Strings { c.error }) << c.json;
	}
	/* the report of before stays in place */
	EXPECT_EQ(reports().size(), 1u);
	EXPECT_EQ(env.last_report("config"), "<config a=\"before\"/>\n");
}


TEST_F(Xml_report, large_document_grows_the_buffer)
{
	JSON::Object doc;
	JSON::Object content = JSON::Object::array();
	// Each entry takes 20 to 22 bytes, as in a tab, <entry index="0"/> and a newline, which makes
	// about 21,900 bytes in total.
	for (int i = 0; i < 1000; i++) {
		JSON::Object node;
		node.set("@type", JSON::Object::string("entry"));
		node.set("index", JSON::Object::string(std::to_string(i).c_str()));
		content.append(node);
	}
	doc.set("@content", content);

	// Must be read before the conversion, which is what enlarges the buffer.
	size_t const initial = reporter.buffer_size();
	doc.xml(reporter);

	// Growing the buffer midway must not publish a partial report as well.
	ASSERT_EQ(reports().size(), 1u);
	std::string const &xml = reports().front();
	EXPECT_GT(xml.size(), initial);
	EXPECT_GT(reporter.buffer_size(), initial);
	// The buffer grows in whole steps of 4096 bytes.
	EXPECT_EQ((reporter.buffer_size() - initial) % 4096, 0u);

	/* whole: every entry and the closing tag */
	Genode::Xml_node const node(xml.c_str(), xml.size());
	EXPECT_EQ(node.num_sub_nodes(), 1000u);
	// The fallback of 0 differs from 999, so a missing attribute cannot pass.
	EXPECT_EQ(node.sub_node(999u).attribute_value("index", 0u), 999u);
	// The closing tag and its newline are exactly 10 characters.
	EXPECT_EQ(xml.substr(xml.size() - 10), "</config>\n");
}


TEST_F(Xml_report, round_trip_through_xml_shaped_json)
{
	std::string const xml =
		"<config verbose=\"yes\">\n"
		"\t<domain name=\"uplink\" label=\"a&amp;b\">\n"
		"\t\t<policy label_prefix=\"x\"/>\n"
		"\t</domain>\n"
		"\t<text>a &amp; b</text>\n"
		"</config>\n";

	// Parsing keeps the entities as written: the text stays "a &amp; b", and writing it escapes
	// its '&' once more.
	JSON::Object const json = JSON::Parser::parse(Genode::Xml_node(xml.c_str(), xml.size()));
	json.xml(reporter);

	/* attributes pass unchanged, content text is escaped again */
	EXPECT_EQ(env.last_report("config"),
		"<config verbose=\"yes\">\n"
		"\t<domain name=\"uplink\" label=\"a&amp;b\">\n"
		"\t\t<policy label_prefix=\"x\"/>\n"
		"\t</domain>\n"
		"\t<text>a &amp;amp; b</text>\n"
		"</config>\n");
}
