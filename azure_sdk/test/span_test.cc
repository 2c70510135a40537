/*
 * Checks how spans are created, sliced, compared, searched, copied and converted, with ordinary,
 * boundary and refused arguments. The fixture installs a callback that counts precondition reports
 * in failures, so a refused call returns and its result can be examined. The count starts at 0 for
 * each fixture test and then accumulates, so adding or moving a refused call changes the totals
 * expected after it. The last test works without the fixture and expects the default reaction to
 * end the process.
 */
#include "test_support.h"

#include <array>
#include <memory>

using namespace Azure_sdk_test;

using Span = Precondition_recorder;

namespace {

/* Static initialisation must work with the literal macros. */
az_span const static_span = AZ_SPAN_LITERAL_FROM_STR("static");
az_span const static_empty = AZ_SPAN_LITERAL_EMPTY;

} /* namespace */

TEST_F(Span, macros_and_create)
{
	EXPECT_EQ(str(static_span), "static");
	EXPECT_EQ(az_span_size(static_empty), 0);
	EXPECT_EQ(az_span_ptr(static_empty), nullptr);

	// The zero byte inside the literal counts, giving 3, where strlen would stop at 1.
	az_span const lit = AZ_SPAN_FROM_STR("a\0b");
	EXPECT_EQ(az_span_size(lit), 3) << "size is the literal's, without the terminator";

	EXPECT_EQ(az_span_ptr(AZ_SPAN_EMPTY), nullptr);
	EXPECT_EQ(az_span_size(AZ_SPAN_EMPTY), 0);

	// Left uninitialised because only the address and size are examined, not the contents.
	uint8_t buffer[7];
	az_span const b = AZ_SPAN_FROM_BUFFER(buffer);
	EXPECT_EQ(az_span_ptr(b), buffer);
	EXPECT_EQ(az_span_size(b), 7);

	char text[] = "hello";
	az_span const s = az_span_create_from_str(text);
	EXPECT_EQ(az_span_ptr(s), (uint8_t *)text);
	EXPECT_EQ(az_span_size(s), 5);

	// A null pointer is valid as long as the size is 0; the failure count below confirms that
	// nothing was reported.
	az_span const zero = az_span_create(nullptr, 0);
	EXPECT_EQ(az_span_size(zero), 0);
	EXPECT_EQ(failures, 0);
}

TEST_F(Span, create_rejects_invalid_arguments)
{
	uint8_t byte = 0;
	// The pointer is valid here, so only the negative size can cause the refusal.
	az_span const negative = az_span_create(&byte, -1);
	EXPECT_EQ(az_span_size(negative), 0);
	az_span const null_with_size = az_span_create(nullptr, 4);
	EXPECT_EQ(az_span_size(null_with_size), 0);
	az_span const from_null = az_span_create_from_str(nullptr);
	EXPECT_EQ(az_span_size(from_null), 0);
	// One report for each of the three refused calls, each of which also gave an empty span.
	EXPECT_EQ(failures, 3);
}

TEST_F(Span, slice)
{
	// Each digit equals its own offset, so an expected slice can be read straight from its bounds.
	az_span const s = AZ_SPAN_FROM_STR("0123456789");
	// The end is exclusive: 3 to 7 gives the four bytes "3456". Both bounds may equal the size,
	// 10, which gives an empty slice.
	struct { int32_t start, end; char const *expected; } const valid[] = {
		{ 0, 10, "0123456789" }, { 0, 0, "" }, { 3, 7, "3456" },
		{ 9, 10, "9" }, { 10, 10, "" }, { 5, 5, "" },
	};
	for (auto const &c : valid) {
		az_span const r = az_span_slice(s, c.start, c.end);
		EXPECT_EQ(str(r), c.expected) << c.start << ".." << c.end;
		// A slice must point into the original bytes and not at a copy. For an empty slice only
		// the size matters here, so its pointer is not compared.
		if (az_span_size(r) > 0) {
			EXPECT_EQ(az_span_ptr(r), az_span_ptr(s) + c.start);
		}
	}
	EXPECT_EQ(str(az_span_slice_to_end(s, 4)), "456789");
	EXPECT_EQ(str(az_span_slice_to_end(s, 10)), "");
	EXPECT_EQ(failures, 0);

	// An empty range is no excuse for lying outside: 11 to 11 is refused, while 10 to 10 above is
	// accepted.
	struct { int32_t start, end; } const invalid[] = {
		{ -1, 3 }, { 4, 3 }, { 0, 11 }, { 11, 11 }, { 2, -1 },
	};
	for (auto const &c : invalid)
		EXPECT_EQ(az_span_size(az_span_slice(s, c.start, c.end)), 0) << c.start << ".." << c.end;
	EXPECT_EQ(az_span_size(az_span_slice_to_end(s, 11)), 0);
	// Five refusals from the table and one from az_span_slice_to_end.
	EXPECT_EQ(failures, 6);

	/* Slicing an empty span at 0 must not do arithmetic on NULL. */
	EXPECT_EQ(az_span_size(az_span_slice(AZ_SPAN_EMPTY, 0, 0)), 0);
}

TEST_F(Span, is_content_equal)
{
	// A separate array, so equality has to come from the bytes and not from a shared address.
	uint8_t other[] = { 'a', 'b', 'c' };
	// The prefix pair appears in both orders, since the shorter side may be either argument. Empty
	// spans are equal even when one pointer is null and the other is not.
	struct { az_span a, b; bool expected; } const cases[] = {
		{ AZ_SPAN_FROM_STR("abc"), az_span_create(other, 3), true },
		{ AZ_SPAN_FROM_STR("abc"), AZ_SPAN_FROM_STR("abd"), false },
		{ AZ_SPAN_FROM_STR("abc"), AZ_SPAN_FROM_STR("ab"), false },
		{ AZ_SPAN_FROM_STR("ab"), AZ_SPAN_FROM_STR("abc"), false },
		{ AZ_SPAN_EMPTY, az_span_create(other, 0), true },
		{ AZ_SPAN_EMPTY, AZ_SPAN_EMPTY, true },
		{ AZ_SPAN_EMPTY, AZ_SPAN_FROM_STR("a"), false },
	};
	for (auto const &c : cases)
		EXPECT_EQ(az_span_is_content_equal(c.a, c.b), c.expected)
			<< "'" << str(c.a) << "' vs '" << str(c.b) << "'";
}

TEST_F(Span, find)
{
	// In "aaab" the target "aab" fails on its third byte at offset 0, so the search must resume at
	// 1, not after the bytes already matched. An empty target is found at 0, even in an empty
	// source.
	struct { char const *source, *target; int32_t expected; } const cases[] = {
		{ "abcdef", "abc", 0 }, { "abcdef", "cd", 2 }, { "abcdef", "ef", 4 },
		{ "abcdef", "f", 5 }, { "abcdef", "fg", -1 }, { "abcdef", "x", -1 },
		{ "ab", "abc", -1 }, { "abc", "", 0 }, { "", "", 0 }, { "", "a", -1 },
		{ "aaab", "aab", 1 }, { "abab", "ab", 0 },
	};
	for (auto const &c : cases) {
		/* Exact-size heap copies so a read past the source is caught. */
		std::unique_ptr<uint8_t[]> src(new uint8_t[strlen(c.source) + 1]);
		memcpy(src.get(), c.source, strlen(c.source));
		az_span const source = az_span_create(src.get(), (int32_t)strlen(c.source));
		EXPECT_EQ(az_span_find(source, az_span_create_from_str((char *)c.target)), c.expected)
			<< c.source << " / " << c.target;
	}
}

TEST_F(Span, copy)
{
	// Larger than most destinations below, so the dots behind them reveal a write beyond the span.
	std::array<uint8_t, 8> buffer;

	/* Exactly large enough: the rest is empty and at the end. */
	buffer.fill('.');
	az_span const dest = az_span_create(buffer.data(), 3);
	az_span rest = az_span_copy(dest, AZ_SPAN_FROM_STR("xyz"));
	EXPECT_EQ(az_span_size(rest), 0);
	EXPECT_EQ(std::string((char *)buffer.data(), 8), "xyz.....");

	/* Larger: the rest follows the copied bytes. */
	buffer.fill('.');
	rest = az_span_copy(az_span_create(buffer.data(), 8), AZ_SPAN_FROM_STR("ab"));
	EXPECT_EQ(az_span_ptr(rest), buffer.data() + 2);
	EXPECT_EQ(az_span_size(rest), 6);
	// The returned rest serves as the next destination, which is how appends are chained: 8 bytes
	// less "ab" leaves 6, and less '!' leaves 5.
	rest = az_span_copy_u8(rest, '!');
	EXPECT_EQ(az_span_size(rest), 5);
	EXPECT_EQ(std::string((char *)buffer.data(), 8), "ab!.....");

	/* An empty source copies nothing. */
	rest = az_span_copy(az_span_create(buffer.data(), 8), AZ_SPAN_EMPTY);
	EXPECT_EQ(az_span_size(rest), 8);

	/* Overlapping ranges behave like memmove. */
	memcpy(buffer.data(), "abcdefgh", 8);
	(void)az_span_copy(az_span_create(buffer.data() + 2, 6), az_span_create(buffer.data(), 6));
	// "abcdef" moves up by two. A plain forward byte loop would reread its own output and give
	// "abababab".
	EXPECT_EQ(std::string((char *)buffer.data(), 8), "ababcdef");
	EXPECT_EQ(failures, 0);

	/* One byte too small: refused, nothing written. */
	buffer.fill('.');
	rest = az_span_copy(az_span_create(buffer.data(), 2), AZ_SPAN_FROM_STR("xyz"));
	EXPECT_EQ(failures, 1);
	EXPECT_EQ(std::string((char *)buffer.data(), 8), "........");
	(void)az_span_copy_u8(az_span_create(buffer.data(), 0), '!');
	EXPECT_EQ(failures, 2);
	EXPECT_EQ(std::string((char *)buffer.data(), 8), "........");
}

TEST_F(Span, to_str)
{
	az_span const s = AZ_SPAN_FROM_STR("hello");
	{
		// Five characters and the terminator fit exactly; the 'x' filling shows whether the
		// terminator was really written.
		std::vector<char> exact(6, 'x');
		az_span_to_str(exact.data(), 6, s);
		EXPECT_STREQ(exact.data(), "hello");
	}
	{
		std::vector<char> empty_dest(1, 'x');
		az_span_to_str(empty_dest.data(), 1, AZ_SPAN_EMPTY);
		EXPECT_EQ(empty_dest[0], '\0');
	}
	EXPECT_EQ(failures, 0);
	{
		/* One byte too small: refused, the result is an empty string. */
		std::vector<char> tight(5, 'x');
		az_span_to_str(tight.data(), 5, s);
		EXPECT_EQ(failures, 1);
		// The explicit length is needed because the text starts with a zero byte. Only that first
		// byte may change; the four 'x' stay.
		EXPECT_EQ(std::string(tight.data(), 5), std::string("\0xxxx", 5));
	}
	az_span_to_str(nullptr, 10, s);
	EXPECT_EQ(failures, 2);
}

TEST_F(Span, atou32)
{
	// The limit applies to the value and not to the digit count: leading zeros are accepted, but
	// 4294967296, one above the 32-bit maximum, gives the same error as a stray character.
	struct { char const *text; az_result result; uint32_t value; } const cases[] = {
		{ "0", AZ_OK, 0 },
		{ "123", AZ_OK, 123 },
		{ "+42", AZ_OK, 42 },
		{ "0004294967295", AZ_OK, 4294967295u },
		{ "4294967295", AZ_OK, 4294967295u },
		{ "4294967296", AZ_ERROR_UNEXPECTED_CHAR, 0 },
		{ "99999999999", AZ_ERROR_UNEXPECTED_CHAR, 0 },
		{ "-1", AZ_ERROR_UNEXPECTED_CHAR, 0 },
		{ "+", AZ_ERROR_UNEXPECTED_CHAR, 0 },
		{ "++1", AZ_ERROR_UNEXPECTED_CHAR, 0 },
		{ "1a", AZ_ERROR_UNEXPECTED_CHAR, 0 },
		{ " 1", AZ_ERROR_UNEXPECTED_CHAR, 0 },
		{ "1 ", AZ_ERROR_UNEXPECTED_CHAR, 0 },
		{ "1.0", AZ_ERROR_UNEXPECTED_CHAR, 0 },
	};
	for (auto const &c : cases) {
		// 777 occurs in no row, so finding it afterwards proves that a failed parse left the
		// output alone.
		uint32_t value = 777;
		EXPECT_EQ(az_span_atou32(az_span_create_from_str((char *)c.text), &value), c.result) << c.text;
		EXPECT_EQ(value, c.result == AZ_OK ? c.value : 777u) << c.text;
	}
	// Malformed text is an ordinary error without a report, unlike the empty span and the null
	// output below.
	EXPECT_EQ(failures, 0);

	uint32_t value = 0;
	EXPECT_EQ(az_span_atou32(AZ_SPAN_EMPTY, &value), AZ_ERROR_ARG);
	EXPECT_EQ(az_span_atou32(AZ_SPAN_FROM_STR("1"), nullptr), AZ_ERROR_ARG);
	EXPECT_EQ(failures, 2);
}

TEST(Span_death, default_precondition_reaction_aborts)
{
	// This style runs the test binary afresh for the child instead of continuing from a bare fork,
	// which matters if other threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Null restores the default reaction, the same call the fixture makes in TearDown.
	az_precondition_failed_set_callback(nullptr);
	// The statement runs in a child process, so its abort does not stop the remaining tests.
	EXPECT_DEATH({
		az_span const s = az_span_create(nullptr, 5);
		(void)s;
	}, "");
}
