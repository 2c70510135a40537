/*
 * Deploy file: base document, start nodes, start entries of the desired
 * properties
 */

#include <gtest/gtest.h>

#include <platform/test_env.h>

#include <deploy_file.h>

#include <string>
#include <vector>

using Management::Deploy_file;
using Management::Slice;
using Level = Platform::Log_level;
using namespace std::string_literals;

namespace {

	// Covers the two halves of a deployment: reading start entries from the desired properties,
	// and writing them as start nodes into a copy of the base document.
	struct Deploy_file_test : testing::Test
	{
		Platform::Test::Env env { };
		// The name serves twice, for the ROM that supplies the base and for the report that is
		// published.
		Deploy_file deploy_file { env, "dynamic_deploy" };

		// The base must be fetched before writing, since write() works on what the last update()
		// has read. The slices are written in the order given.
		void write(std::vector<Slice> const &slices)
		{
			deploy_file.update();
			deploy_file.write([&] (Genode::Xml_generator &xml) {
				for (Slice const &slice : slices)
					xml.node("start", [&] { Deploy_file::write_start_node(xml, slice); });
			});
		}

		std::string report() const { return env.last_report("dynamic_deploy"); }

		JSON::Parser parser { };

		/* start entries as text, one "name pkg version" each */
		std::vector<std::string> entries(JSON::Object const &desired)
		{
			std::vector<std::string> result;
			// The callback sees usable entries only; a malformed one shows up solely in the log.
			Management::for_each_start_entry(desired, "dynamic", [&] (Slice const &s) {
				result.push_back(std::string(s.name.string()) + " " + s.pkg.string()
				                 + " " + s.version.string()); });
			return result;
		}
	};
}


TEST_F(Deploy_file_test, base_start_nodes_are_replaced)
{
	// The root is named "init" here and "config" in the result, so only its attributes are carried
	// over, not its name.
	env.rom("dynamic_deploy",
		"<init verbose=\"yes\" ld_verbose=\"a&amp;b\">\n"
		"  <start name=\"alpha\"><resource name=\"RAM\"/></start>\n"
		"  <parent-provides> <service name=\"ROM\"/> <service name=\"LOG\"/> </parent-provides>\n"
		"  <start name=\"beta\"/>\n"
		"  <report delay_ms=\"500\"/>\n"
		"</init>");

	write({ Slice { "gamma", "u/pkg/gamma/1", "0" } });

	// Nodes that are kept are copied literally, including the blanks inside "parent-provides" and
	// the escaped "&amp;". New start nodes go to the end.
	EXPECT_EQ(report(),
		"<config verbose=\"yes\" ld_verbose=\"a&amp;b\">\n"
		"\t<parent-provides> <service name=\"ROM\"/> <service name=\"LOG\"/> </parent-provides>\n"
		"\t<report delay_ms=\"500\"/>\n"
		"\t<start name=\"gamma\" pkg=\"u/pkg/gamma/1\" version=\"0\"/>\n"
		"</config>\n");
}


TEST_F(Deploy_file_test, missing_base_gives_only_start_nodes)
{
	write({ Slice { "a", "u/pkg/a/1", "2" }, Slice { "b", "u/pkg/b/1", "0" } });

	EXPECT_EQ(report(),
		"<config>\n"
		"\t<start name=\"a\" pkg=\"u/pkg/a/1\" version=\"2\"/>\n"
		"\t<start name=\"b\" pkg=\"u/pkg/b/1\" version=\"0\"/>\n"
		"</config>\n");

	// With neither a base nor slices the result is still a document, not a missing report.
	write({ });
	EXPECT_EQ(report(), "<config/>\n");
}


TEST_F(Deploy_file_test, start_values_cannot_add_attributes)
{
	/* name and version come from the hub: a quote must not end the value */
	write({ Slice { "x\" binary=\"evil", "u/pkg/a/1", "1\"/><start name=\"y" } });

	// Each quote turns into "&quot;", so what looks like a second attribute or node stays inside
	// the one value.
	EXPECT_EQ(report(),
		"<config>\n"
		"\t<start name=\"x&quot; binary=&quot;evil\" pkg=\"u/pkg/a/1\""
		" version=\"1&quot;/><start name=&quot;y\"/>\n"
		"</config>\n");
}


TEST_F(Deploy_file_test, base_is_read_at_update_only)
{
	env.rom("dynamic_deploy", "<config a=\"1\"/>");
	write({ });
	EXPECT_EQ(report(), "<config a=\"1\"/>\n");

	env.rom("dynamic_deploy", "<config a=\"2\"/>");
	// Called without update(), so the changed ROM has no effect yet.
	deploy_file.write([] (Genode::Xml_generator &) { });
	EXPECT_EQ(report(), "<config a=\"1\"/>\n");

	write({ });
	EXPECT_EQ(report(), "<config a=\"2\"/>\n");
}


TEST_F(Deploy_file_test, large_document_is_published_whole)
{
	std::string base = "<config>";
	// The 300 nodes alone come to 8590 characters, which puts the document above the size checked
	// below.
	for (unsigned i = 0; i < 300; i++)
		base += "<service name=\"service_" + std::to_string(i) + "\"/>";
	base += "</config>";
	env.rom("dynamic_deploy", base);

	write({ Slice { "last", "u/pkg/last/1", "0" } });

	std::string const doc = report();
	EXPECT_GT(doc.size(), 8192u);
	EXPECT_NE(doc.find("<service name=\"service_299\"/>"), std::string::npos);
	EXPECT_NE(doc.find("\t<start name=\"last\" pkg=\"u/pkg/last/1\" version=\"0\"/>\n</config>\n"),
	          std::string::npos);
	// A single report, so the document isn't published in parts or in a shortened form first.
	EXPECT_EQ(env.reports("dynamic_deploy").size(), 1u);
}


TEST_F(Deploy_file_test, start_entries_of_desired_properties)
{
	// A "version" that is absent or null becomes "0", while one of another type, such as the
	// number 1, spoils the entry. "pkg" has no such default.
	JSON::Object const desired = parser.parse(R"({
		"dynamic": { "deploy": [
			{ "start": { "name": "a", "pkg": "u/pkg/a/1", "version": "3" } },
			{ "start": { "name": "b" } },
			{ "start": { "name": "c", "pkg": "u/pkg/c/1" } },
			{ "start": { "name": "d", "pkg": 5 } },
			"e",
			{ "begin": { } },
			{ "start": { "name": "g", "pkg": "u/pkg/g/1", "version": null } },
			{ "start": { "name": "h", "pkg": "u/pkg/h/1", "version": 1 } }
		] } })"s);

	EXPECT_EQ(entries(desired),
	          (std::vector<std::string> { "a u/pkg/a/1 3", "c u/pkg/c/1 0", "g u/pkg/g/1 0" }));

	auto warned = [&] (unsigned index) {
		return env.logged(Level::WARNING, "ignoring malformed \"start\" entry (index "
		                                  + std::to_string(index) + ")"); };

	// The index counts array elements, skipped ones included: "c" stays at 2 although it is the
	// second usable entry.
	for (unsigned index : { 1u, 3u, 4u, 5u, 7u })
		EXPECT_TRUE(warned(index)) << index;
	for (unsigned index : { 0u, 2u, 6u })
		EXPECT_FALSE(warned(index)) << index;

	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: no such key: 'pkg'"));
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: no such key: 'start'"));
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: not an instance of 'string'"));
}


TEST_F(Deploy_file_test, absent_deployment_gives_no_entries)
{
	// A missing or null member on the way, and a "dynamic" that is no object, all count as "no
	// deployment" and leave the log empty.
	for (char const *text : { R"({})", R"({"dynamic": null})", R"({"dynamic": {}})",
	                          R"({"dynamic": "x"})", R"({"dynamic": {"deploy": null}})" }) {
		EXPECT_TRUE(entries(parser.parse(std::string(text))).empty()) << text;
	}
	EXPECT_TRUE(env.log().empty());
}


TEST_F(Deploy_file_test, deployment_not_an_array_raises)
{
	// Unlike a malformed entry, a "deploy" of the wrong type isn't skipped. The exception reaches
	// the caller, which has to expect it.
	EXPECT_THROW(entries(parser.parse(R"({"dynamic": {"deploy": {"start": {}}}})"s)), JSON::Exception);
	EXPECT_TRUE(env.logged(Level::ERROR, "JSON: not an instance of 'array'"));
}
