/* Shared pieces of the azure_sdk tests. */
#pragma once

#include <azure/az_core.h>
#include <azure/iot/az_iot_common.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace Azure_sdk_test {

inline az_span span(std::string const &s)
{
	return az_span_create((uint8_t *)s.data(), (int32_t)s.size());
}

inline std::string str(az_span s)
{
	return std::string((char const *)az_span_ptr(s), (size_t)az_span_size(s));
}

/* The number a parser stored: C++ may not read the enum beyond its range. */
inline uint32_t status_number(az_iot_status const &status)
{
	uint32_t number;
	static_assert(sizeof(number) == sizeof(status));
	memcpy(&number, &status, sizeof(number));
	return number;
}

/* True when s lies inside the bytes of owner (or is empty). */
inline bool inside(az_span s, void const *owner, size_t owner_size)
{
	if (az_span_size(s) == 0)
		return true;
	auto const *b = (uint8_t const *)owner;
	return az_span_ptr(s) >= b && az_span_ptr(s) + az_span_size(s) <= b + owner_size;
}

/* Counts precondition reports instead of aborting, for one test. */
struct Precondition_recorder : ::testing::Test
{
	static inline int failures = 0;

	static void _on_failure() { failures++; }

	void SetUp() override
	{
		failures = 0;
		az_precondition_failed_set_callback(_on_failure);
	}

	void TearDown() override { az_precondition_failed_set_callback(nullptr); }
};

/* One string builder of the SDK with the text it must produce. */
struct Builder_case
{
	char const *name;
	std::function<az_result(char *, size_t, size_t *)> build;
	std::string expected;
};

inline std::ostream &operator << (std::ostream &os, Builder_case const &c)
{
	return os << c.name;
}

/*
 * Runs a builder into heap buffers of exactly the needed size and of one
 * byte less (so the sanitizer sees any write past the end), and checks that
 * the short one is refused without being touched.
 */
inline void check_builder(Builder_case const &c)
{
	SCOPED_TRACE(c.name);
	size_t const needed = c.expected.size() + 1;

	{
		std::vector<char> exact(needed, '\x5a');
		size_t length = 12345;
		ASSERT_EQ(c.build(exact.data(), exact.size(), &length), AZ_OK);
		EXPECT_EQ(std::string(exact.data()), c.expected);
		EXPECT_EQ(length, c.expected.size());
	}
	{
		/* The out-length is optional. */
		std::vector<char> exact(needed, '\x5a');
		ASSERT_EQ(c.build(exact.data(), exact.size(), nullptr), AZ_OK);
		EXPECT_EQ(std::string(exact.data()), c.expected);
	}
	for (size_t short_size : { needed - 1, size_t(1) }) {
		std::vector<char> tight(short_size, '\x5a');
		size_t length = 12345;
		EXPECT_EQ(c.build(tight.data(), tight.size(), &length), AZ_ERROR_NOT_ENOUGH_SPACE)
			<< "size " << short_size;
		EXPECT_EQ(std::string(tight.data(), tight.size()), std::string(short_size, '\x5a'))
			<< "short buffer was written";
		EXPECT_EQ(length, 12345u) << "out-length written on failure";
	}
}

/* One call that must be refused with AZ_ERROR_ARG and one precondition report. */
struct Rejected_case
{
	char const *name;
	std::function<az_result()> call;
};

inline void check_rejected(std::initializer_list<Rejected_case> cases)
{
	for (auto const &c : cases) {
		Precondition_recorder::failures = 0;
		EXPECT_EQ(c.call(), AZ_ERROR_ARG) << c.name;
		EXPECT_EQ(Precondition_recorder::failures, 1) << c.name;
	}
}

/*
 * Runs a parser into an output pre-filled with a pattern and checks that
 * it fails with expected and leaves the output untouched.
 */
template <typename T>
inline void check_refused_untouched(char const *what, az_result expected,
                                    std::function<az_result(T *)> const &parse)
{
	T out;
	memset(&out, 0x5a, sizeof(out));
	unsigned char before[sizeof(out)];
	memcpy(before, &out, sizeof(out));
	EXPECT_EQ(parse(&out), expected) << what;
	EXPECT_EQ(memcmp(&out, before, sizeof(out)), 0) << "output changed on failure: " << what;
}

} /* namespace Azure_sdk_test */
