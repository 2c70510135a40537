/*
 * Fuzz target: JSON text parse, XML-node parse and JSON-to-XML report
 *
 * Every input is tried as JSON text and as an XML document. Whatever
 * converts into a report must come out as well-formed XML.
 */

#include <cloudlink/json.h>
#include <genode/reporter.h>
#include <genode/xml_node.h>
#include <platform/test_env.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

/*
 * The test environment keeps every report, so it is renewed now and then
 * to keep the memory of long runs flat.
 */
std::optional<Platform::Test::Env> test_env { };

Platform::Test::Env &env() { return *test_env; }

void renew_env_periodically()
{
	static unsigned inputs = 0;
	if (!test_env || ++inputs % 10000 == 0) {
		test_env.reset();
		test_env.emplace();
	}
}

void check_report(JSON::Object const &object)
{
	static unsigned long counter = 0;

	/* a fresh label per input, so each report starts at the initial size */
	std::string const label = "fuzz_" + std::to_string(counter++);
	{
		Genode::Expanding_reporter reporter { env(), "config", label.c_str() };
		try { object.xml(reporter); }
		catch (JSON::Exception const &) { return; }
	}

	std::string const report = env().last_report(label);
	try { Genode::Xml_node node(report.c_str(), report.size()); }
	catch (Genode::Xml_node::Invalid_syntax const &) {
		fprintf(stderr, "report is not well-formed XML:\n%s\n", report.c_str());
		abort();
	}
}

}


extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
	static JSON::Parser parser { };

	renew_env_periodically();

	char const *text = reinterpret_cast<char const *>(data);

	try {
		JSON::Object const object = parser.parse(text, size);
		if (object.type() == json_type_object)
			check_report(object);
	}
	catch (JSON::Exception const &) { }

	try {
		Genode::Xml_node const node(text, size);
		check_report(JSON::Parser::parse(node));
	}
	catch (Genode::Xml_node::Invalid_syntax const &) { }
	catch (JSON::Exception const &) { }

	env().clear_log();
	return 0;
}
