/*
 * Send buffer of an upload's connection over a transfer whose link slows
 * down: it grows with the measured rate and never shrinks
 *
 * The test defines 'getsockopt' and 'setsockopt' again: they come first in
 * the symbol lookup of the uploader's code and pass every call on. The
 * TCP_INFO an upload asks for carries a delivery rate of a fast link at
 * first, then of a slow one.
 */

#include <dlfcn.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include <file_uploader.h>

#include "upload_fixture.h"

using namespace Agent_test;

namespace {

	struct Link
	{
		unsigned fast_samples = 0;      /* TCP_INFO answers at the fast rate, then slow */
		unsigned slow_samples = 0;
		unsigned samples      = 0;
		int      socket       = -1;     /* the upload's, seen at its TCP_INFO */

		std::vector<int> send_buffers { };   /* SO_SNDBUF of 'socket' after each change */
	};

	Link *slowing_link = nullptr;

	template <typename FN>
	FN libc(char const *name) { return reinterpret_cast<FN>(dlsym(RTLD_NEXT, name)); }

	using Getsockopt = int (*)(int, int, int, void *, socklen_t *);
	using Setsockopt = int (*)(int, int, int, void const *, socklen_t);

	/* 100 Mbit/s with a 50 ms round trip, then 1 Mbit/s with 24 ms */
	void rate(tcp_info &info, bool fast)
	{
		info.tcpi_delivery_rate = fast ? 12'500'000 : 125'000;
		info.tcpi_min_rtt       = fast ? 50'000 : 24'000;
	}
}


extern "C" int getsockopt(int fd, int level, int name, void *value, socklen_t *length)
{
	static auto const real = libc<Getsockopt>("getsockopt");

	int const result = real(fd, level, name, value, length);
	if (!slowing_link || result != 0 || level != IPPROTO_TCP || name != TCP_INFO
	 || *length < sizeof(tcp_info))
		return result;

	slowing_link->socket = fd;
	bool const fast = slowing_link->samples++ < slowing_link->fast_samples;
	if (!fast)
		slowing_link->slow_samples++;
	rate(*static_cast<tcp_info *>(value), fast);
	return result;
}


extern "C" int setsockopt(int fd, int level, int name, void const *value, socklen_t length)
{
	static auto const real_set = libc<Setsockopt>("setsockopt");
	static auto const real_get = libc<Getsockopt>("getsockopt");

	int const result = real_set(fd, level, name, value, length);
	if (slowing_link && result == 0 && level == SOL_SOCKET && name == SO_SNDBUF
	 && (slowing_link->socket < 0 || slowing_link->socket == fd)) {
		int size = 0;
		socklen_t size_length = sizeof(size);
		if (real_get(fd, SOL_SOCKET, SO_SNDBUF, &size, &size_length) == 0)
			slowing_link->send_buffers.push_back(size);
	}
	return result;
}


struct Send_buffer_test : Fixture
{
	Driven_uploader uploader { env };
	Link            recorded { };

	Send_buffer_test()  { slowing_link = &recorded; }
	~Send_buffer_test() { slowing_link = nullptr; }
};


TEST_F(Send_buffer_test, grows_with_a_fast_link_and_keeps_its_size_when_it_slows)
{
	/* enough for many reads of the body: the slowing_link slows after the first few */
	env.write_file("/etc/log/big.log", std::string(8*1024*1024, 'x'));
	recorded.fast_samples = 3;

	std::string const sas = "{\"status\":200,\"body\":\"{\\\"correlationId\\\":\\\"c\\\","
		"\\\"hostName\\\":\\\"" + std::string(BLOB_NAME) + "\\\",\\\"containerName\\\":\\\"logs\\\","
		"\\\"blobName\\\":\\\"big\\\",\\\"sasToken\\\":\\\"?sig=x\\\"}\"}";
	start_peer("{\"sas\":[" + sas + "],\"put\":[{\"status\":201}],\"notify\":[{\"status\":200}]}");

	ASSERT_EQ(200, uploader.upload("/etc/log"));
	ASSERT_GT(recorded.slow_samples, 0u) << "the slowing_link never slowed";

	/* from the floor at the connection's start to twice the fast slowing_link's 1.25 MB (doubled) */
	std::vector<int> const &sizes = recorded.send_buffers;
	ASSERT_GE(sizes.size(), 2u);
	EXPECT_EQ(sizes.front(), 2 * 8*1024);
	EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 2 * 1'250'000);

	/* grown at each change, never cut back by the slow samples */
	EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()))
		<< "the send buffer shrank during the transfer";
	EXPECT_EQ(sizes.back(), 2 * 1'250'000);
}
