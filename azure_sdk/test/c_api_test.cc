/*
 * Runs the C-compiled checks under GoogleTest, linking by unmangled names; each returns 0 on
 * success.
 */
#include <gtest/gtest.h>

extern "C" int azure_sdk_c_api_check(void);
extern "C" int azure_sdk_c_api_no_checks(void);

TEST(C_api, headers_and_macros_work_from_c)
{
	EXPECT_EQ(azure_sdk_c_api_check(), 0);
}

TEST(C_api, inline_span_create_without_precondition_checks)
{
	EXPECT_EQ(azure_sdk_c_api_no_checks(), 0);
}
