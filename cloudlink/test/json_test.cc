/*
 * Tests of the JSON document model and the XML-node parser
 */

#include <genode/xml_node.h>

#include "json_fixture.h"

using namespace Cloudlink_test;

namespace {

// The test framework builds a new fixture for each TEST_F, so neither captured log lines nor
// parser state carry over from one test to the next. Within a test they do carry over, which is
// why the checks here clear the log before they look at it.
struct Json : Json_fixture
{
	// Uses the static conversion from an XML node, so the fixture's text parser and its state take
	// no part.
	JSON::Object parse_xml(std::string const &xml)
	{
		return JSON::Parser::parse(Genode::Xml_node(xml.c_str(), xml.size()));
	}

	/* the exception and the one error line that precedes it */
	template <typename FN>
	void expect_failure(std::string const &line, FN const &fn)
	{
		// Clearing first makes the comparison exact: one more or one missing error line fails it.
		// The line stays in the log afterwards, so a later check for an empty log has to clear it
		// again.
		env.clear_log();
		EXPECT_THROW(fn(), JSON::Exception);
		EXPECT_EQ(errors(env), Strings { line });
	}
};

/* a json-c string whose release the test can observe */
struct Probed_string
{
	bool         freed = false;
	// Carries the one creation reference until handle() gives it away. Call handle() once per
	// probe: a second owning handle would release the same reference again.
	json_object *obj;

	Probed_string(char const *text) : obj(json_object_new_string(text))
	{
		// json-c calls this function when the last reference goes and the string is freed. It
		// holds the address of the probe, so the probe must stay in place and outlive the string.
		json_object_set_userdata(obj, this, [] (json_object *, void *p) {
			static_cast<Probed_string *>(p)->freed = true; });
	}

	/* owning handle that takes over the creation reference */
	JSON::Object handle() const { return JSON::Object(obj, true); }
};

}


TEST_F(Json, has_is_false_for_absent_null_and_non_objects)
{
	// A null member counts as absent, while 0 and {} count as present. Asking an array or a bare
	// string is answered with false and logs no error.
	struct Case { char const *json; char const *key; bool has; } const cases[] = {
		{ R"({"a":"x"})", "a", true  },
		{ R"({"a":0})",   "a", true  },
		{ R"({"a":{}})",  "a", true  },
		{ R"({"a":null})","a", false },
		{ R"({"a":"x"})", "b", false },
		{ R"(["a"])",     "a", false },
		{ R"("a")",       "a", false },
	};
	for (Case const &c : cases)
		EXPECT_EQ(parse(c.json).has(c.key), c.has) << c.json << " " << c.key;
	EXPECT_TRUE(errors(env).empty());
}


TEST_F(Json, get_of_absent_member_fails_with_no_such_key)
{
	// A null member, a missing one, an array and a bare string end in the same error, with or
	// without the string conversion, so a caller cannot tell these cases apart by the message.
	for (char const *json : { R"({"a":null})", R"({"b":1})", R"(["a"])", R"("a")" }) {
		JSON::Object const doc = parse(json);
		expect_failure("JSON: no such key: 'a'", [&] { doc.get("a"); });
		expect_failure("JSON: no such key: 'a'", [&] { doc.string_value<8>("a"); });
	}
}


TEST_F(Json, expect_names_the_expected_type)
{
	JSON::Object const doc = parse(R"({"n":3,"s":"x","o":{},"a":[]})");

	expect_failure("JSON: not an instance of 'string'", [&] { doc.get("n").expect(json_type_string); });
	expect_failure("JSON: not an instance of 'object'", [&] { doc.get("a").expect(json_type_object); });
	expect_failure("JSON: not an instance of 'array'",  [&] { doc.get("o").expect(json_type_array); });

	// The last expected failure has left its line in the log.
	env.clear_log();
	doc.get("s").expect(json_type_string);
	doc.get("o").expect(json_type_object);
	doc.get("a").expect(json_type_array);
	EXPECT_TRUE(errors(env).empty());
}


TEST_F(Json, string_value_with_default)
{
	JSON::Object const doc = parse(R"({"version":null,"number":3,"name":"1.2"})");
	JSON::Object const empty;

	EXPECT_EQ(empty.string_value<64>("version", "0"), "0");
	EXPECT_EQ(doc.string_value<64>("version", "0"), "0");
	EXPECT_EQ(doc.string_value<64>("name", "0"), "1.2");
	EXPECT_EQ(doc.string_value<64>("name"), "1.2");

	/* the default is cut like a value */
	EXPECT_EQ(empty.string_value<4>("x", "abcdef"), "abc");

	// The default stands in for absence, not for a wrong type: the number 3 still throws. Without
	// a default, the null under 'version' is reported as a missing key.
	expect_failure("JSON: not an instance of 'string'",
	               [&] { doc.string_value<64>("number", "0"); });
	expect_failure("JSON: no such key: 'version'",
	               [&] { doc.string_value<64>("version"); });
}


TEST_F(Json, string_value_is_cut_to_capacity)
{
	std::string const name(120, 'n');
	JSON::Object doc;
	doc.set("name", JSON::Object::string(name.c_str()));

	// The capacity includes the terminating zero, so 99 of the 120 characters remain.
	Genode::String<100> const value = doc.string_value<100>("name");
	EXPECT_EQ(std::string(value.string()), name.substr(0, 99));
}


TEST_F(Json, string_with_zero_byte_is_refused_not_cut)
{
	JSON::Object const doc = parse(R"({"path":"demo/image/o\u0000s","zero":"\u0000",)"
	                               R"("end":"x\u0000","plain":"a\\u0000b"})");

	// The zero byte is tried in the middle, alone and at the end. Read as C strings, the values
	// would pass as "demo/image/o", "" and "x". The fallback must not hide the error either, as
	// the value is present.
	for (char const *key : { "path", "zero", "end" }) {
		std::string const line = std::string("JSON: zero byte in value of '") + key + "'";
		expect_failure(line, [&] { doc.string_value<100>(key); });
		expect_failure(line, [&] { doc.string_value<100>(key, "fallback"); });
	}

	/* an escaped backslash followed by "u0000" is no zero byte */
	EXPECT_EQ(doc.string_value<100>("plain"), "a\\u0000b");
	EXPECT_TRUE(doc.get("path").holds_zero_byte());
	EXPECT_FALSE(doc.get("plain").holds_zero_byte());
}


// A string is a key if a colon follows, even behind blanks, line breaks or comments. The cases
// cover nested objects, single quotes and the key that is nothing but a zero byte.
TEST_F(Json, key_with_zero_byte_refuses_the_text)
{
	/* json-c would keep these under the name cut at the zero */
	struct Case { std::string text, printed; } const cases[] = {
		{ R"({"a\u0000b":1})",                   R"({"a\u0000b":1})" },
		{ R"({"\u0000":1,"":2})",                R"({"\u0000":1,"":2})" },
		{ R"({'path\u0000x':"demo/image/evil"})", R"({'path\u0000x':"demo/image/evil"})" },
		{ R"([{"x":{"p\u0000":2}}])",            R"([{"x":{"p\u0000":2}}])" },
		{ R"({"a\u0000" /* c */ : 1})",          R"({"a\u0000" /* c */ : 1})" },
		/* the log writes the control characters escaped */
		{ "{\"a\\u0000\"\n\t// c\n:1}",         R"({"a\u0000"\n\t// c\n:1})" },
	};
	for (Case const &c : cases)
		expect_failure("JSON: zero byte in a key of '" + c.printed + "'", [&] { parse(c.text); });

	/* zero bytes elsewhere are left to the accessors */
	for (std::string const text : {
		R"({"k":"\u0000"})",
		R"(["\u0000", ":"])",
		R"({"a\\u0000":1})",
		R"({/* "\u0000": */ "a":1})",
		R"({"it's":"\u0000", "k":'say "\u0000"'})",
		R"({"a":1} {"\u0000":2})" })
	{
		// These come close to the refused form: zero bytes in values and array elements, an
		// escaped backslash, the pattern inside a comment or inside a string of the other quote
		// style, and a second value behind the first complete one.
		SCOPED_TRACE(text);
		env.clear_log();
		EXPECT_NO_THROW(parse(text));
		EXPECT_TRUE(errors(env).empty());
	}
}


TEST_F(Json, copies_share_and_last_owner_frees)
{
	Probed_string value("kept");
	{
		// Allocated on the heap so that the first owner can be destroyed while its copy lives on.
		auto *first = new JSON::Object(value.handle());
		JSON::Object copy = *first;
		delete first;

		EXPECT_FALSE(value.freed);
		EXPECT_STREQ(copy.text(), "kept");

		/* assignment releases the target's reference, self-assignment nothing */
		JSON::Object other = JSON::Object::array();
		other = copy;
		// Here 'copy' and 'other' hold two references. If self-assignment dropped one, emptying
		// 'copy' would take the count to zero and the probe would report the string as freed.
		JSON::Object &same = copy;
		copy  = same;
		copy  = JSON::Object();
		EXPECT_FALSE(value.freed);
		EXPECT_STREQ(other.text(), "kept");
	}
	// The end of the block destroyed 'other', the last owner.
	EXPECT_TRUE(value.freed);
}


TEST_F(Json, get_keeps_member_alive_after_container)
{
	Probed_string value("member");
	JSON::Object member = JSON::Object::int64(0);
	{
		JSON::Object doc;
		doc.set("m", value.handle());  /* doc takes its own reference */
		// The count was two inside the set call, fell to one with the temporary handle and is two
		// again from here. The end of the block takes doc's reference and leaves one.
		member = doc.get("m");
	}
	/* the temporary handle and doc are gone, 'member' still owns one */
	EXPECT_FALSE(value.freed);
	EXPECT_STREQ(member.text(), "member");
	member = JSON::Object();
	EXPECT_TRUE(value.freed);
}


TEST_F(Json, replaced_member_stays_readable_through_owning_handle)
{
	JSON::Object doc = parse(R"({"a":"old","b":"x"})");
	// Taken before the member is replaced, because doc drops its own reference to the old string
	// in set().
	JSON::Object const old = doc.get("a");

	doc.set("a", JSON::Object::string("new"));

	EXPECT_STREQ(old.text(), "old");
	EXPECT_STREQ(doc.get("a").text(), "new");

	/* replaced in place: the key keeps its position */
	EXPECT_STREQ(doc.text(), R"({ "a": "new", "b": "x" })");
}


TEST_F(Json, changes_are_seen_through_every_handle)
{
	JSON::Object doc = parse(R"({"list":[]})");
	// The handle refers to the array inside doc, not to a copy, so appending to it changes doc.
	JSON::Object list = doc.get("list");
	list.append(JSON::Object::boolean(true));
	list.append(JSON::Object::int64(-5));

	EXPECT_STREQ(doc.text(), R"({ "list": [ true, -5 ] })");
	EXPECT_EQ(doc.get("list").length(), 2u);
	EXPECT_EQ(doc.get("list").at(1).type(), json_type_int);
	// An index past the end gives a null value instead of an exception.
	EXPECT_EQ(doc.get("list").at(7).type(), json_type_null);
}


TEST_F(Json, equals_is_deep_and_ignores_member_order)
{
	// Element order counts in arrays, and the number 1 differs from the string "1". In the fourth
	// case the first object has fewer members, so looking up just its members in the second would
	// wrongly find them equal.
	struct Case { char const *a; char const *b; bool equal; } const cases[] = {
		{ R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true  },
		{ R"([1,2])",             R"([2,1])",             false },
		{ R"({"a":1})",           R"({"a":"1"})",         false },
		{ R"({"a":1})",           R"({"a":1,"b":2})",     false },
		{ R"({"a":{"b":"c"}})",   R"({"a":{"b":"c"}})",   true  },
	};
	for (Case const &c : cases)
		EXPECT_EQ(parse(c.a).equals(parse(c.b)), c.equal) << c.a << " vs " << c.b;
}


TEST_F(Json, text_and_member_order)
{
	JSON::Object doc;
	doc.set("z", JSON::Object::string("a/b"));
	doc.set("a", JSON::Object::int64(1));
	doc.set("m", JSON::Object::array());

	// Members keep the order of insertion. Serialising the object escapes the slash, whereas
	// text() of the string itself returns the plain characters without quotes.
	EXPECT_STREQ(doc.text(), R"({ "z": "a\/b", "a": 1, "m": [ ] })");
	EXPECT_STREQ(doc.get("z").text(), "a/b");

	Strings keys;
	doc.for_each_member([&] (char const *key, JSON::Object const &) { keys.push_back(key); });
	EXPECT_EQ(keys, (Strings { "z", "a", "m" }));
}


TEST_F(Json, array_operations_on_other_values_fail_cleanly)
{
	// A default-constructed handle is an empty object, so it serves as the value that is no array.
	JSON::Object doc;
	JSON::Object list = JSON::Object::array();

	expect_failure("JSON: not an instance of 'array'",  [&] { doc.length(); });
	expect_failure("JSON: not an instance of 'array'",  [&] { doc.at(0); });
	expect_failure("JSON: not an instance of 'array'",  [&] { doc.append(list); });
	expect_failure("JSON: not an instance of 'object'", [&] { list.set("a", doc); });
}


TEST_F(Json, text_parse)
{
	// A number has no closing character: after "123" json-c's tokenizer still waits for another
	// digit, so the parser has to let the end of the text complete it.
	struct Case { std::string text; char const *serialised; } const cases[] = {
		{ R"({"a":[1,"x",null]})", R"({ "a": [ 1, "x", null ] })" },
		{ R"( {} )",               R"({ })" },
		{ "123",                   "123" },   /* number at the end of the text */
		{ "true",                  "true" },
		{ R"("s")",                "s" },
	};
	for (Case const &c : cases)
		EXPECT_STREQ(parse(c.text).text(), c.serialised) << c.text;
	EXPECT_TRUE(errors(env).empty());
}


TEST_F(Json, text_parse_failures)
{
	// Empty and blank texts fail like broken ones; the parser does not turn them into an empty
	// object.
	for (char const *text : { "{", "[1,", "\"abc", "not json", "", "  ", "{\"a\":}" }) {
		std::string const expected = std::string("JSON: failed to parse '") + text + "'";
		expect_failure(expected, [&] { parse(text); });
	}

	/* a failed text does not spoil the next one */
	EXPECT_STREQ(parse(R"({"ok":1})").text(), R"({ "ok": 1 })");

	/*
	 * json-c ends a comment at a zero byte and hands out the value inside
	 * ("1", "n"), the outer ones unfinished; nor may a comment at the end
	 * pass for the value before it.
	 */
	struct Case { std::string text; char const *printed; } const cases[] = {
		{ std::string("[1//\0", 5),                "[1//" },
		{ std::string("{\"\":\"n\"/*\0*/}", 12),    "{\"\":\"n\"/*" },
		{ std::string("{\"\":\"n\"//\x01"),         "{\"\":\"n\"//\\x01" },
		{ std::string("1 /* x"),                    "1 /* x" },
	};
	// The explicit lengths above make the zero byte part of the text. The message stops at that
	// byte and shows the control character as \x01. The same parser then has to read a valid text
	// after every case.
	for (Case const &c : cases) {
		expect_failure(std::string("JSON: failed to parse '") + c.printed + "'",
		               [&] { parse(c.text); });
		EXPECT_STREQ(parse(R"({"ok":[1]})").text(), R"({ "ok": [ 1 ] })") << c.printed;
	}
}


TEST_F(Json, failed_text_is_printed_within_its_length)
{
	char const buffer[] = R"({"a"XXXX)";
	// The given length bounds the text, not a terminator: 4 covers {"a" and the XXXX behind it
	// must not show up in the message.
	expect_failure(R"(JSON: failed to parse '{"a"')", [&] { parser.parse(buffer, 4); });

	char const with_zero[] = "{\0garbage";
	// The parser gets the bytes behind the zero too, but the message ends at the zero.
	expect_failure("JSON: failed to parse '{'", [&] { parser.parse(with_zero, sizeof(with_zero) - 1); });
}


TEST_F(Json, xml_node_to_json)
{
	std::string const long_type(70, 't');
	std::string const long_name(70, 'n');

	// Attributes become members and entities stay as written. Plain content, even a lone line
	// break, becomes a string; with sub-nodes it becomes an array and the text between them is
	// dropped. A repeated attribute keeps its first position but takes the last value. Tag and
	// attribute names are cut to 63 characters.
	struct Case { std::string xml; std::string json; } const cases[] = {
		{ "<empty/>",                 R"({ "@type": "empty" })" },
		{ "<a></a>",                  R"({ "@type": "a" })" },
		{ "<a>\n</a>",               R"({ "@type": "a", "@content": "\n" })" },
		{ R"(<a v="x&amp;y"/>)",      R"({ "@type": "a", "v": "x&amp;y" })" },
		{ "<a>x &lt; y</a>",          R"({ "@type": "a", "@content": "x &lt; y" })" },
		{ R"(<a>t<b/>u<c x="1"/>v</a>)",
		  R"({ "@type": "a", "@content": [ { "@type": "b" }, { "@type": "c", "x": "1" } ] })" },
		{ R"(<a><!-- c --><b/></a>)", R"({ "@type": "a", "@content": [ { "@type": "b" } ] })" },
		{ R"(<a x="1" y="2" x="3"/>)",R"({ "@type": "a", "x": "3", "y": "2" })" },
		{ R"(<state version="3"><child name="init"/></state>)",
		  R"({ "@type": "state", "version": "3", "@content": [ { "@type": "child", "name": "init" } ] })" },
		{ "<" + long_type + "/>",     R"({ "@type": ")" + long_type.substr(0, 63) + R"(" })" },
		{ "<a " + long_name + "=\"v\"/>",
		  R"({ "@type": "a", ")" + long_name.substr(0, 63) + R"(": "v" })" },
	};
	for (Case const &c : cases)
		EXPECT_STREQ(parse_xml(c.xml).text(), c.json.c_str()) << c.xml;
	EXPECT_TRUE(errors(env).empty());
}
