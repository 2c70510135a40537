/*
 * Resident memory of the uploader while it streams a large file
 */

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <file_uploader.h>

#include "upload_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
/*
 * AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB
 * by default), which would count every buffer libcurl and OpenSSL ever
 * freed. A small quarantine lets the figure show what is really held.
 */
extern "C" char const *__asan_default_options() { return "quarantine_size_mb=1"; }
#endif

using namespace Agent_test;
using Cloudlink::File_uploader;

namespace {

	/* value of a "kB" line of /proc/self/status, in kB */
	long status_kb(char const *key)
	{
		std::ifstream status("/proc/self/status");
		std::string line;
		while (std::getline(status, line))
			if (line.rfind(key, 0) == 0)
				return std::stol(line.substr(std::string(key).size() + 1));
		return -1;
	}

	/* resets the peak resident size to the current one */
	bool reset_peak()
	{
		std::ofstream clear_refs("/proc/self/clear_refs");
		clear_refs << "5" << std::flush;
		return bool(clear_refs);
	}

	std::string sha256_of(std::string const &path)
	{
		std::string output;
		if (Gw_test::run_process({ "sha256sum", path }, &output) != 0)
			return "";
		return output.substr(0, 64);
	}
}


struct Memory_test : Fixture
{
	Driven_uploader uploader { env };

	File_uploader::Status upload(char const *dir) { return uploader.upload(dir); }
};


TEST_F(Memory_test, large_file_streams_from_disk)
{
	std::size_t const MB   = 1024*1024;
	std::size_t const SIZE = 200*MB;

	env.write_file("/etc/warmup/small.log", "warm up libcurl and OpenSSL\n");

	/* a pattern that differs per megabyte, so misplaced blocks show */
	std::string const big = env.host_path("/etc/biglog/big.log");
	{
		env.write_file("/etc/biglog/big.log", "");
		std::FILE *f = std::fopen(big.c_str(), "wb");
		ASSERT_TRUE(f);
		std::vector<unsigned char> block(MB);
		for (std::size_t i = 0; i < SIZE / MB; i++) {
			for (std::size_t j = 0; j < MB; j++)
				block[j] = (unsigned char)(i * 31 + j * 7);
			ASSERT_EQ(MB, std::fwrite(block.data(), 1, MB, f));
		}
		std::fclose(f);
	}

	std::string const sas = "{\"status\":200,\"body\":\"{\\\"correlationId\\\":\\\"c\\\","
		"\\\"hostName\\\":\\\"" + std::string(BLOB_NAME) + "\\\",\\\"containerName\\\":\\\"logs\\\","
		"\\\"blobName\\\":\\\"big\\\",\\\"sasToken\\\":\\\"?sig=x\\\"}\"}";
	start_peer("{\"sas\":[" + sas + "],\"put\":[{\"status\":201}],\"notify\":[{\"status\":200}]}");

	ASSERT_EQ(200, upload("/etc/warmup"));

	/* the probe must see a transient allocation of 16 MiB */
	if (reset_peak()) {
		long const before = status_kb("VmRSS:");
		{
			std::vector<char> transient(16*MB, 1);
			asm volatile("" : : "r"(transient.data()) : "memory");
		}
		EXPECT_GE(status_kb("VmHWM:") - before, 15*1024);
	}

	bool const peak_reset = reset_peak();
	long const idle_rss   = status_kb("VmRSS:");
	long const idle_hwm   = status_kb("VmHWM:");

	ASSERT_EQ(200, upload("/etc/biglog"));

	long const rss = status_kb("VmRSS:");
	long const hwm = status_kb("VmHWM:");

	/* with the peak reset, VmHWM is the peak of the upload alone */
	long const growth = peak_reset ? hwm - idle_rss : hwm - idle_hwm;

	std::cout << "200 MiB upload: idle VmRSS " << idle_rss << " kB, "
	          << "peak VmHWM " << hwm << " kB (peak reset " << (peak_reset ? "yes" : "no")
	          << "), VmRSS after " << rss << " kB, peak growth " << growth << " kB\n";
	RecordProperty("peak_growth_kb", std::to_string(growth));

	EXPECT_LT(growth, 8*1024) << "the upload must not hold the file in memory";

	auto const r = requests();
	ASSERT_EQ(6u, r.size());
	EXPECT_EQ("put", r[4].kind);
	EXPECT_EQ(SIZE, r[4].body_length);
	EXPECT_EQ(std::to_string(SIZE), r[4].header("Content-Length"));
	EXPECT_EQ(sha256_of(big), r[4].body_sha256);
}
