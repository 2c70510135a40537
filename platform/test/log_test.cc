/*
 * Log lines: control characters of a message are written escaped, the rest
 * as it is
 */

#include <gtest/gtest.h>
#include <genode/log.h>
#include <platform/test_env.h>

#include <string>

namespace {

	// Sends messages through the Genode log functions and compares the recorded line with the
	// expected escaped text. The helper logs one message in a fresh test environment and returns
	// the resulting line. The table test and the length test build on it, while the level test
	// logs directly to cover several arguments and the warning and error paths.
	std::string logged_as(std::string const &message)
	{
		Platform::Test::Env env;
		Genode::log(Genode::Cstring(message.c_str(), message.size()));
		EXPECT_EQ(env.log().size(), 1u);
		// The EXPECT above does not leave the function, and back() on an empty log would be
		// undefined.
		return env.log().empty() ? std::string() : env.log().back().text;
	}
}


TEST(Log, control_characters_are_escaped)
{
	struct Case { char const *what; std::string message, text; };
	// A C1 control is the UTF-8 pair C2 80 to C2 9F, so C2 9B is escaped as two bytes while C2 A0
	// stays. In C2 C2 85 only the last two bytes form such a pair. Literals are split where a hex
	// escape would otherwise take in the digits or letters that follow.
	Case const cases[] = {
		{ "plain",            "Reported certificate", "Reported certificate" },
		{ "line feed",        "id 'a\nError: forged'", "id 'a\\nError: forged'" },
		{ "carriage return",  "a\r\nb",                "a\\r\\nb" },
		{ "tab",              "a\tb",                  "a\\tb" },
		{ "escape sequence",  "\x1b[31mred\x1b[0m",    "\\x1b[31mred\\x1b[0m" },
		{ "bell, DEL",        "\x07\x7f",              "\\x07\\x7f" },
		{ "other C0",         "\x01\x1f",              "\\x01\\x1f" },
		{ "backslashes stay", "C:\\dir \\n \\x1b",     "C:\\dir \\n \\x1b" },
		{ "UTF-8 stays",      "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xc2\xa0",
		                      "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xc2\xa0" },
		{ "C1 control (CSI)", "a\xc2\x9b" "31mb",      "a\\xc2\\x9b31mb" },
		{ "C1 after a lead",  "\xc2\xc2\x85",          "\xc2\\xc2\\x85" },
		{ "lead at the end",  "a\xc2",                 "a\xc2" },
		{ "not UTF-8 stays",  "\xff\xfe\x9b",          "\xff\xfe\x9b" },
	};
	for (Case const &c : cases) {
		EXPECT_EQ(logged_as(c.message), c.text) << c.what;

		/* written a second time, the escaped text stays the same */
		EXPECT_EQ(logged_as(c.text), c.text) << c.what;
	}
}


TEST(Log, every_print_path_and_level_is_escaped)
{
	Platform::Test::Env env;
	Genode::log("a", '\n', "b");
	Genode::warning(Genode::String<32>("w\x1b"));
	Genode::error("e\r", 1);

	ASSERT_EQ(env.log().size(), 3u);
	EXPECT_TRUE(env.logged(Platform::Log_level::LOG,     "a\\nb"));
	EXPECT_TRUE(env.logged(Platform::Log_level::WARNING, "w\\x1b"));
	EXPECT_TRUE(env.logged(Platform::Log_level::ERROR,   "e\\r1"));
}


/* a message beyond the line's capacity is cut between escapes, never inside one */
TEST(Log, long_message_is_cut_at_a_whole_escape)
{
	// Escaped, these are 40000 characters, well past the 16 KiB checked below.
	std::string const message(20000, '\n');
	std::string const text = logged_as(message);

	ASSERT_GT(text.size(), 8000u);
	EXPECT_LE(text.size(), 16u * 1024);
	for (size_t i = 0; i + 1 < text.size(); i += 2)
		ASSERT_EQ(text.substr(i, 2), "\\n") << i;
	// The loop skips a single character left at the end, so half an escape would show only here.
	EXPECT_EQ(text.size() % 2, 0u);
}
