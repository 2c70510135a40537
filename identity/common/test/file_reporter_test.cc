/*
 * Report of an identity file, zero-padded to blocks of 4096 bytes
 */

#include <filesystem>
#include <gtest/gtest.h>

#include <identity/file_reporter.h>

#include <test_env.h>

using namespace Identity;
using namespace Identity_test;


// Runs File_reporter against files in a temporary root and checks both the published bytes and the
// log. The tests share one pattern: place the file, set the config ROM, attach it, then construct
// the reporter, whose constructor does all the work. Success must give exactly one report and one
// log line, failure an exception, one error line and no report.
TEST(File_reporter, file_bytes_padded_to_4096_at_most_8192)
{
	struct Case { size_t file; size_t report; };
	// Sizes sit on both sides of each limit: 4096 fills one block, 4097 needs a second, and 10000
	// is cut to 8192.
	for (Case c : { Case { 0, 0 }, Case { 1, 4096 }, Case { 4096, 4096 }, Case { 4097, 8192 },
	                Case { 8192, 8192 }, Case { 10000, 8192 } }) {
		Test_root root { };
		auto &env = root.env();
		std::string content(c.file, '\0');
		// Letters only, so a zero byte in the report can only be padding.
		for (size_t i = 0; i < content.size(); i++) content[i] = char('a' + i % 26);
		env.write_file("/etc/cert.pem", content);
		env.rom("config", "<config certificate=\"/etc/cert.pem\"/>");

		Genode::Attached_rom_dataspace config { env, "config" };
		File_reporter reporter { env, config, "certificate" };

		ASSERT_EQ(env.reports("certificate").size(), 1u) << c.file;
		std::string const report = env.last_report("certificate");
		ASSERT_EQ(report.size(), c.report) << c.file;
		// For 1 byte this is 1, leaving 4095 bytes to be checked as zero; for 10000 it is 8192 and
		// no padding remains to check.
		size_t const kept = std::min(c.file, c.report);
		EXPECT_EQ(report.substr(0, kept), content.substr(0, kept)) << c.file;
		EXPECT_EQ(report.find_first_not_of('\0', kept), std::string::npos) << c.file;
		EXPECT_EQ(root.log_lines(), std::vector<std::string> { "Reported certificate" });
	}
}


TEST(File_reporter, missing_file_raises_without_report)
{
	Test_root root { };
	auto &env = root.env();
	env.rom("config", "<config identity=\"/etc/missing\"/>");
	Genode::Attached_rom_dataspace config { env, "config" };

	// The exception leaves the constructor, so only the log and the report list can be examined
	// afterwards.
	EXPECT_THROW(File_reporter(env, config, "identity"), File_reporter_exception);
	EXPECT_EQ(root.log_lines(),
	          std::vector<std::string> { "Error: Cannot open file /etc/missing for read." });
	EXPECT_TRUE(env.reports("identity").empty());
}


/* opens but cannot be read: an error, no "Reported" line and no report */
TEST(File_reporter, unreadable_file_raises_without_report)
{
	struct Case { char const *what; char const *error; };
	for (Case c : { Case { "directory", "Is a directory" },
	                Case { "read error", "Input/output error" } }) {
		SCOPED_TRACE(c.what);
		Test_root root { };
		auto &env = root.env();
		// On Linux, fopen with "r" succeeds on a directory and only the read fails, so this
		// reaches the ferror branch rather than the open failure.
		if (std::string(c.what) == "directory")
			std::filesystem::create_directories(root.host("/etc/key"));
		else {
			/* offset 0 of the process memory is never mapped: read gives EIO */
			std::filesystem::create_directories(root.host("/etc"));
			std::filesystem::create_symlink("/proc/self/mem", root.host("/etc/key"));
		}
		env.rom("config", "<config private_key=\"/etc/key\"/>");
		Genode::Attached_rom_dataspace config { env, "config" };

		EXPECT_THROW(File_reporter(env, config, "private_key"), File_reporter_exception);
		// The expected text is the strerror message of the saved errno, which shows that the real
		// cause is reported.
		EXPECT_EQ(root.log_lines(), std::vector<std::string> {
			std::string("Error: Cannot read file /etc/key: ") + c.error });
		EXPECT_TRUE(env.reports("private_key").empty());
	}
}
