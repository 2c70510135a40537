/*
 * Host table of the name service, checked through getaddrinfo and through
 * libcurl (a library that resolves on its own)
 */

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>
#include <platform/name_service.h>
#include <platform/test_env.h>

namespace {

	// Checks that a host table redirects names and ports in getaddrinfo, first by direct calls and
	// then through libcurl. resolve() turns the first address of a result into text and a
	// host-order port and counts the entries, which the table test compares with expected values.
	// Malformed tables go straight to the platform function and have to be refused with a message.
	// The libcurl test opens a loopback listener and lets it confirm that the connection arrived.
	struct Result { int rc; std::string addr; int port; unsigned count; };

	Result resolve(char const *name, char const *service, int family = AF_UNSPEC, int socktype = SOCK_STREAM)
	{
		addrinfo hints { };
		hints.ai_family = family;
		hints.ai_socktype = socktype;
		addrinfo *res = nullptr;
		int rc = getaddrinfo(name, service, &hints, &res);
		// A failed lookup leaves no list to read or free, so this returns before res is used.
		if (rc) return { rc, "", 0, 0 };
		char buf[INET6_ADDRSTRLEN] = { };
		int port = 0;
		if (res->ai_family == AF_INET) {
			auto *sa = (sockaddr_in *)res->ai_addr;
			inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf)); port = ntohs(sa->sin_port);
		} else {
			auto *sa = (sockaddr_in6 *)res->ai_addr;
			inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof(buf)); port = ntohs(sa->sin6_port);
		}
		unsigned count = 0;
		for (addrinfo *a = res; a; a = a->ai_next) count++;
		freeaddrinfo(res);
		return { 0, buf, port, count };
	}
}

TEST(Name_service, host_table_maps_names_and_ports)
{
	Platform::Test::Env env;
	// The port on the left is the one to connect to, the port after a name the one asked for. An
	// entry without ports leaves the requested port as it is and serves requests that no port
	// entry matches.
	env.set_hosts(
		"# test hosts\n"
		"127.0.0.1        global.azure-devices-provisioning.net\n"
		"127.0.0.2:8443   myhub.azure-devices.net:443   # port mapping\n"
		"127.0.0.3        myhub.azure-devices.net Other.Example\n"
		"::1              v6only.example\n");

	struct Case { char const *name; char const *service; int family; char const *addr; int port; };
	Case const cases[] = {
		{ "global.azure-devices-provisioning.net", "8883", AF_UNSPEC, "127.0.0.1", 8883 },
		{ "myhub.azure-devices.net", "443",  AF_UNSPEC, "127.0.0.2", 8443 },   /* name and port mapped */
		{ "myhub.azure-devices.net", "8883", AF_UNSPEC, "127.0.0.3", 8883 },   /* other port: plain entry */
		{ "MYHUB.azure-devices.net", "https", AF_UNSPEC, "127.0.0.2", 8443 },  /* case, service name */
		{ "other.example",           nullptr, AF_INET,  "127.0.0.3", 0 },
		{ "v6only.example",          "80",   AF_UNSPEC, "::1", 80 },
	};
	for (Case const &c : cases) {
		Result r = resolve(c.name, c.service, c.family);
		EXPECT_EQ(r.rc, 0) << c.name;
		EXPECT_EQ(r.addr, c.addr) << c.name;
		EXPECT_EQ(r.port, c.port) << c.name;
		EXPECT_EQ(r.count, 1u);
	}
	// The name has only an IPv6 address in the table, so a request limited to IPv4 has to fail.
	EXPECT_NE(resolve("v6only.example", "80", AF_INET).rc, 0);

	/* socktype 0 gives a stream and a datagram entry */
	EXPECT_EQ(resolve("other.example", "1", AF_UNSPEC, 0).count, 2u);

	/* names not listed go to the system resolver */
	Result sys = resolve("127.0.0.9", "99");
	EXPECT_EQ(sys.rc, 0);
	EXPECT_EQ(sys.addr, "127.0.0.9");
}

TEST(Name_service, malformed_tables_are_refused)
{
	Platform::Test::Env env;
	// In turn: no numeric address, an address without a name, port 0, a port above 65535 and a
	// port that is no number.
	for (char const *bad : { "not-an-address name\n", "127.0.0.1\n", "127.0.0.1:0 x\n",
	                         "127.0.0.1 name:70000\n", "127.0.0.1:x name\n" }) {
		std::string error;
		EXPECT_FALSE(Platform::set_host_table(bad, error)) << bad;
		EXPECT_FALSE(error.empty());
	}
}

TEST(Name_service, lines_and_words_split_as_in_hosts_files)
{
	Platform::Test::Env env;
	/* tabs, CR line ends, blank lines and a last line without its end */
	env.set_hosts("\t127.0.0.4\tTab.Example\r\n\n \t \n127.0.0.5  last.example\fform.example");
	for (auto const &c : { std::pair { "tab.example", "127.0.0.4" }, { "last.example", "127.0.0.5" },
	                       { "form.example", "127.0.0.5" } })
		EXPECT_EQ(resolve(c.first, "80").addr, c.second) << c.first;

	/* errors name the line, blank and comment lines counted */
	struct Case { char const *table; char const *error; };
	for (Case const &c : { Case { "127.0.0.1 a\n\n# c\n127.0.0.1   # no name\n",
	                              "line 4: address without a name" },
	                       Case { "127.0.0.1 a\r\n127.0.0.1 b:x\n", "line 2: bad name 'b:x'" },
	                       Case { "\n x.0 a", "line 2: bad address 'x.0'" } }) {
		std::string error;
		EXPECT_FALSE(Platform::check_host_table(c.table, error)) << c.table;
		EXPECT_EQ(error, c.error);
	}
}

TEST(Name_service, libcurl_resolves_through_the_table)
{
	/* a listener on a loopback port that the table maps a public name to */
	int srv = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(srv, 0);
	sockaddr_in sa { };
	sa.sin_family = AF_INET;
	// This is 127.0.0.1. The port stays 0, so the system picks a free one, which getsockname()
	// reads back for the table entry.
	sa.sin_addr.s_addr = htonl(0x7f000001);
	ASSERT_EQ(bind(srv, (sockaddr *)&sa, sizeof(sa)), 0);
	socklen_t len = sizeof(sa);
	getsockname(srv, (sockaddr *)&sa, &len);
	listen(srv, 1);
	int const port = ntohs(sa.sin_port);

	Platform::Test::Env env;
	env.set_hosts("127.0.0.1:" + std::to_string(port) + " upload.blob.core.windows.net:443\n");

	CURL *curl = curl_easy_init();
	ASSERT_TRUE(curl);
	curl_easy_setopt(curl, CURLOPT_URL, "https://upload.blob.core.windows.net/");
	// With this option curl_easy_perform() returns once connected and sends no request, so the
	// listener need not answer.
	curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
	/* connect only: TLS is not the point, the TCP connection is */
	curl_easy_setopt(curl, CURLOPT_URL, "http://upload.blob.core.windows.net:443/");
	CURLcode rc = curl_easy_perform(curl);
	EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
	char *ip = nullptr;
	curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip);
	EXPECT_STREQ(ip, "127.0.0.1");

	/* the connection arrived at our listener, not at port 443 */
	pollfd pfd { srv, POLLIN, 0 };
	// accept() would block without a pending connection; the wait of at most 2 seconds makes the
	// test fail instead of hang.
	ASSERT_EQ(poll(&pfd, 1, 2000), 1);
	int conn = accept(srv, nullptr, nullptr);
	EXPECT_GE(conn, 0);
	if (conn >= 0) close(conn);
	curl_easy_cleanup(curl);
	close(srv);
}
