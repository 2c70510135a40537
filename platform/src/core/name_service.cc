/*
 * Name service: a per-component host table in front of the C library's
 * resolver
 *
 * 'getaddrinfo' is defined here and exported from the executable, so that
 * the component and the libraries it loads (libmosquitto, libcurl) see
 * the table. Names it does not list go to the system resolver.
 */

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <platform/name_service.h>
#include "whole_file.h"

namespace {

	// Answers getaddrinfo from a table and leaves unlisted names to the next resolver in the
	// process. parse_table turns lines of the form "address[:port] name[:port] ..." into one Entry
	// per name, and set_host_table installs the finished table under _mutex. lookup_table copies
	// the matching entries under the same lock and builds the result list after releasing it. An
	// Entry may apply to one requested port and may redirect to another: address port 8883 with
	// name port 1883 sends a request for 1883 to 8883.
	struct Entry
	{
		std::string      name;           /* lower case */
		int              name_port;      /* -1: any port */
		int              family;
		sockaddr_storage addr;           /* port 0 unless address_port */
		int              address_port;   /* -1: keep the requested port */
	};

	/* resolver threads of libcurl read the table concurrently */
	std::mutex          _mutex;
	std::vector<Entry> &_table() { static std::vector<Entry> t; return t; }

	std::string lower(std::string s)
	{
		// Changes ASCII letters only, so the result does not depend on the locale; table names and
		// looked-up names both pass through here and compare equal whatever their case.
		for (char &c : s) if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
		return s;
	}

	bool parse_port(std::string const &text, int &port)
	{
		char *end = nullptr;
		long const v = strtol(text.c_str(), &end, 10);
		// Port 0 is refused, and so is trailing text as in "80x". A number too large for long
		// comes back as the largest long and fails the range test.
		if (text.empty() || *end || v <= 0 || v > 65535) return false;
		port = int(v);
		return true;
	}

	/* splits "host:port" or "[v6]:port"; port -1 when absent */
	bool split_port(std::string const &text, std::string &host, int &port)
	{
		port = -1;
		host = text;
		if (!text.empty() && text[0] == '[') {
			size_t close = text.find(']');
			if (close == std::string::npos) return false;
			// For "[v6]:80" the bracket closes at index 3, so the host is the 2 characters from
			// index 1 and the port text starts at index 5.
			host = text.substr(1, close - 1);
			if (close + 1 == text.size()) return true;
			if (text[close + 1] != ':') return false;
			return parse_port(text.substr(close + 2), port);
		}
		size_t colon = text.rfind(':');
		// First and last colon differ when there are several, and the whole text is then the host
		// with port -1. An IPv6 address therefore needs brackets to carry a port.
		if (colon == std::string::npos || text.find(':') != colon) return true;  /* none, or plain IPv6 */
		host = text.substr(0, colon);
		return parse_port(text.substr(colon + 1), port);
	}

	bool parse_address(std::string const &text, sockaddr_storage &addr, int &family)
	{
		std::memset(&addr, 0, sizeof(addr));
		auto *v4 = (sockaddr_in *)&addr;
		auto *v6 = (sockaddr_in6 *)&addr;
		if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
			v4->sin_family = AF_INET; family = AF_INET; return true;
		}
		if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
			v6->sin6_family = AF_INET6; family = AF_INET6; return true;
		}
		return false;
	}

	// Returns the port in host byte order, 0 when no service is given. Text that is not a valid
	// number is looked up as a service name, for UDP with datagram sockets and for TCP otherwise;
	// ok turns false if that finds nothing.
	int service_port(char const *service, int socktype, bool &ok)
	{
		ok = true;
		if (!service || !*service) return 0;
		char *end = nullptr;
		long v = strtol(service, &end, 10);
		if (!*end && v >= 0 && v <= 65535) return int(v);
		servent *s = getservbyname(service, socktype == SOCK_DGRAM ? "udp" : "tcp");
		if (!s) { ok = false; return 0; }
		return ntohs(s->s_port);
	}

	using Getaddrinfo = int (*)(char const *, char const *, addrinfo const *, addrinfo **);

	Getaddrinfo real_getaddrinfo()
	{
		// RTLD_NEXT skips the definition in this executable; calling getaddrinfo by name would end
		// up in the function below again.
		static Getaddrinfo fn = (Getaddrinfo)dlsym(RTLD_NEXT, "getaddrinfo");
		return fn;
	}
}

/* the words of a line, split at blanks as /etc/hosts is */
static std::vector<std::string> words(std::string const &line)
{
	static char const blanks[] = " \t\n\v\f\r";
	std::vector<std::string> result;
	for (size_t start = line.find_first_not_of(blanks); start != std::string::npos; ) {
		size_t const end = line.find_first_of(blanks, start);
		result.push_back(line.substr(start, end - start));
		start = end == std::string::npos ? end : line.find_first_not_of(blanks, end);
	}
	return result;
}

static bool parse_table(std::string const &text, std::vector<Entry> &table, std::string &error)
{
	unsigned line_no = 0;
	for (size_t start = 0; start < text.size(); ) {
		size_t const end = std::min(text.find('\n', start), text.size());
		std::string line = text.substr(start, end - start);
		start = end + 1;
		line_no++;
		size_t hash = line.find('#');
		if (hash != std::string::npos) line.resize(hash);
		std::vector<std::string> const fields = words(line);
		if (fields.empty()) continue;
		std::string const &address_text = fields[0];

		std::string host; int address_port;
		Entry proto { };
		if (!split_port(address_text, host, address_port)
		 || !parse_address(host, proto.addr, proto.family)) {
			error = "line " + std::to_string(line_no) + ": bad address '" + address_text + "'";
			return false;
		}
		proto.address_port = address_port;

		if (fields.size() == 1) {
			error = "line " + std::to_string(line_no) + ": address without a name";
			return false;
		}
		for (size_t i = 1; i < fields.size(); i++) {
			Entry e = proto;
			std::string name; int port;
			if (!split_port(fields[i], name, port) || name.empty()) {
				error = "line " + std::to_string(line_no) + ": bad name '" + fields[i] + "'";
				return false;
			}
			e.name = lower(name);
			e.name_port = port;
			table.push_back(e);
		}
	}
	return true;
}

bool Platform::check_host_table(std::string const &text, std::string &error)
{
	std::vector<Entry> table;
	return parse_table(text, table, error);
}

bool Platform::set_host_table(std::string const &text, std::string &error)
{
	std::vector<Entry> table;
	// Parsing into a local table first means that faulty text leaves the installed table
	// untouched, and the lock is held only for the move.
	if (!parse_table(text, table, error)) return false;
	std::lock_guard<std::mutex> guard(_mutex);
	_table() = std::move(table);
	return true;
}

bool Platform::load_host_table(char const *path, std::string &error)
{
	std::string text;
	int err = 0;
	if (!read_whole_file(path, text, &err)) {
		error = std::string("cannot read '") + path + "': " + strerror(err);
		return false;
	}
	return set_host_table(text, error);
}

void Platform::clear_host_table()
{
	std::lock_guard<std::mutex> guard(_mutex);
	_table().clear();
}

/*
 * Looks the name up in the table. Returns true if the table decides (the
 * name is listed), with the result in 'rc' and 'res'.
 */
static bool lookup_table(char const *node, char const *service, addrinfo const *hints,
                         addrinfo **res, int &rc)
{
	// A null node asks for a local address rather than a named host, so the table has no say in
	// it.
	if (!node) return false;
	std::string const name = lower(node);

	int const family   = hints ? hints->ai_family   : AF_UNSPEC;
	int const socktype = hints ? hints->ai_socktype : 0;
	int const protocol = hints ? hints->ai_protocol : 0;
	int const flags    = hints ? hints->ai_flags    : 0;

	bool port_ok = true;
	// Resolved before taking the lock, so a slow service lookup does not hold up other threads. A
	// failure counts only once the name proves to be listed; otherwise the system resolver judges
	// the service itself.
	int const port = service_port(service, socktype, port_ok);

	std::vector<Entry> matches;
	{
		std::lock_guard<std::mutex> guard(_mutex);
		bool listed = false;
		/* an entry for exactly this port wins over one for any port */
		for (int pass = 0; pass < 2 && matches.empty(); pass++)
			for (Entry const &e : _table()) {
				if (e.name != name) continue;
				listed = true;
				// The first pass needs a requested service, since port is 0 without one.
				if (pass == 0 && e.name_port == port && service) matches.push_back(e);
				if (pass == 1 && e.name_port == -1) matches.push_back(e);
			}
		if (!listed) return false;
		// The name is listed, but only for other ports. Its address still applies and the
		// requested port is kept: an entry mapping 1883 to 8883 answers a request for 443 with its
		// address and port 443.
		if (matches.empty())
			for (Entry const &e : _table())
				if (e.name == name) { Entry m = e; m.address_port = -1; matches.push_back(m); }
	}

	if (!port_ok) { rc = EAI_SERVICE; return true; }

	struct Block { addrinfo ai; sockaddr_storage addr; };

	addrinfo *head = nullptr, **tail = &head;
	int const socktypes[] = { SOCK_STREAM, SOCK_DGRAM };
	for (Entry const &e : matches) {
		if (family != AF_UNSPEC && family != e.family) continue;
		// A caller that names no socket type gets a stream and a datagram result per address, so
		// two matching entries yield four results.
		for (int st : socktypes) {
			if (socktype && socktype != st) continue;
			/* same layout as the C library's, so its freeaddrinfo releases it */
			Block *b = (Block *)calloc(1, sizeof(Block));
			if (!b) { freeaddrinfo(head); rc = EAI_MEMORY; return true; }
			b->addr = e.addr;
			// A port given with the table's address overrides the requested one.
			int const p = e.address_port >= 0 ? e.address_port : port;
			if (e.family == AF_INET) ((sockaddr_in *)&b->addr)->sin_port = htons(uint16_t(p));
			else ((sockaddr_in6 *)&b->addr)->sin6_port = htons(uint16_t(p));
			b->ai.ai_family   = e.family;
			b->ai.ai_socktype = st;
			b->ai.ai_protocol = protocol ? protocol : (st == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
			b->ai.ai_addrlen  = e.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
			b->ai.ai_addr     = (sockaddr *)&b->addr;
			// Only the first result carries the canonical name, as a heap copy because
			// freeaddrinfo frees it.
			if ((flags & AI_CANONNAME) && !head) b->ai.ai_canonname = strdup(node);
			*tail = &b->ai;
			tail = &b->ai.ai_next;
		}
	}
	// The name is listed, but no entry fits the requested address family or socket type. This is
	// reported as an error instead of asking the system resolver, because the table decides for
	// listed names.
	if (!head) { rc = EAI_ADDRFAMILY; return true; }
	*res = head;
	rc = 0;
	return true;
}

extern "C" __attribute__((visibility("default")))
int getaddrinfo(char const *node, char const *service, addrinfo const *hints, addrinfo **res)
{
	int rc = 0;
	if (lookup_table(node, service, hints, res, rc)) return rc;
	Getaddrinfo real = real_getaddrinfo();
	return real ? real(node, service, hints, res) : EAI_SYSTEM;
}
