/*
 * DNS, TCP, TLS and MQTT to a service, as the agent reaches it
 */

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <bounded_file.h>
#include <cloudlink/tls_refusal.h>
#include <credential_paths.h>
#include <platform/name_service.h>

#include "mqtt_connect.h"
#include "network_checks.h"

using namespace Gateway_check;

namespace {

	/* each step may take a slow cellular round trip or two, as the agent allows */
	enum { PORT = 8883, TIMEOUT_MS = 20000 };

	// getaddrinfo allocates the results as one linked list, so freeing the head frees the entries
	// behind it too.
	struct Addrinfo_deleter { void operator () (addrinfo *a) { freeaddrinfo(a); } };
	using Addresses = std::unique_ptr<addrinfo, Addrinfo_deleter>;

	// Closes the descriptor on every way out; -1 means that it owns none.
	struct Socket
	{
		int fd = -1;
		~Socket() { if (fd >= 0) close(fd); }
	};

	// Families other than AF_INET are read as IPv6. The brackets keep the colon before the port
	// apart from those within an IPv6 address.
	std::string address_text(sockaddr const *addr)
	{
		char host[INET6_ADDRSTRLEN] { };
		if (addr->sa_family == AF_INET) {
			auto const *v4 = (sockaddr_in const *)addr;
			inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
			return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
		}
		auto const *v6 = (sockaddr_in6 const *)addr;
		inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
		return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
	}

	/* connects within the time-out; 0 or the error number */
	int connect_to(addrinfo const &a, Socket &s)
	{
		// The descriptor goes into 's' at once, so the caller's Socket closes it on each error
		// return below. Without SOCK_NONBLOCK, connect could wait far longer than TIMEOUT_MS.
		s.fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
		if (s.fd < 0)
			return errno;
		// EINPROGRESS is the normal start of a non-blocking connect; its outcome is fetched below.
		if (connect(s.fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS)
			return errno;

		pollfd p { s.fd, POLLOUT, 0 };
		if (poll(&p, 1, TIMEOUT_MS) != 1)
			return ETIMEDOUT;
		// poll also returns 1 for a refused connection, so being writable proves nothing yet.
		// SO_ERROR holds the real result, 0 when connected.
		int error = 0;
		socklen_t len = sizeof(error);
		getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
		if (error)
			return error;

		/* the handshake that follows blocks, within the same time-out */
		fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
		// 20000 ms become 20 s. The limit holds for each blocking read or write, not for the
		// handshake as a whole.
		timeval const t { TIMEOUT_MS / 1000, 0 };
		setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
		setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t));
		return 0;
	}

	struct Ssl_deleter { void operator () (SSL *s) { SSL_free(s); } };

	// What went wrong and what to do about it; empty 'words' stand for success.
	struct Refusal { std::string words, hint; };

	/*
	 * A TLS set-up like the agent's MQTT client: TLS 1.2, the server's
	 * certificate and host name verified. No words when it went well.
	 */
	Refusal handshake(Gateway const &gateway, std::string const &host, int fd)
	{
		Cloudlink::Tls_refusal_recorder recorder;
		SSL_CTX *ctx = recorder.ssl_ctx();
		recorder.host(host.c_str());
		// Pinned to 1.2 from both sides. In that version the server's verdict on the device
		// certificate comes before SSL_connect returns; with 1.3 a refusal could show only at a
		// later read.
		SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
		SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
		SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

		std::string const ca   = gateway.host_path(Azure::ca_path);
		std::string const cert = gateway.host_path(Azure::cert_path);
		std::string const key  = gateway.host_path(Azure::key_path);
		// The certificate is loaded before the key, because OpenSSL then compares the two and
		// rejects a key that does not fit. The CA folder is merely registered here; its files are
		// looked up during verification.
		if (SSL_CTX_load_verify_locations(ctx, nullptr, ca.c_str()) != 1
		 || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1
		 || SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
			return { "cannot load the CA folder, the certificate or the key",
			         "check the identity files and the CA folder" };

		std::unique_ptr<SSL, Ssl_deleter> ssl(SSL_new(ctx));
		SSL_set_fd(ssl.get(), fd);
		// Sends the host name in the hello so that the server can pick its certificate; this call
		// does not verify the name.
		SSL_set_tlsext_host_name(ssl.get(), host.c_str());

		// SSL_get_error consults the error queue, so an old entry would distort its answer.
		ERR_clear_error();
		auto const start = std::chrono::steady_clock::now();
		int const result = SSL_connect(ssl.get());
		// Saved at once, before another call can overwrite errno.
		int const io_error = errno;
		bool const up = result == 1;
		int const ssl_error = up ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), result);
		// When SO_RCVTIMEO expires the read fails with EAGAIN, which OpenSSL passes on as
		// WANT_READ or as a system call error. On a blocking socket WANT_READ therefore means a
		// time-out.
		bool const timed_out = ssl_error == SSL_ERROR_WANT_READ
		                    || (ssl_error == SSL_ERROR_SYSCALL && (io_error == EAGAIN || io_error == EWOULDBLOCK));
		unsigned long const error = ERR_peek_last_error();
		ERR_clear_error();
		if (up) {
			// Sends the closing notice without waiting for the peer's. The descriptor stays open,
			// as it belongs to the Socket in check_service.
			SSL_shutdown(ssl.get());
			return { };
		}

		/* the receive time-out ran out: no answer to the device's hello at all */
		if (timed_out) {
			auto const waited = std::chrono::duration_cast<std::chrono::seconds>(
				std::chrono::steady_clock::now() - start).count();
			return { "the server accepted the connection but stayed silent for "
			         + std::to_string(waited) + " s after the device's TLS hello",
			         "check that the port belongs to the service: a server that is not"
			         " an MQTT broker, or a half-open firewall or proxy, takes the connection" };
		}

		// Tested before the error queue is interpreted: if this side rejected the server's
		// certificate, the recorder can say why, where the queue would yield only a general
		// handshake failure.
		if (recorder.refused())
			return { recorder.text(time(nullptr), Azure::ca_path).string(),
			         "set the clock if it is wrong; else trust the root of the service's chain"
			         " (its certificate in the CA folder, then 'openssl rehash'), or correct the host name" };

		/* the server's alert: it refused the device's certificate */
		char const *reason = error && ERR_GET_LIB(error) == ERR_LIB_SSL ? ERR_reason_error_string(error)
		                                                                 : nullptr;
		if (reason && std::strstr(reason, "alert"))
			return { std::string("the server refused the device certificate (") + reason + ")",
			         "enrol the device's certificate (or the CA that issued it) at the service" };

		return { reason ? std::string("handshake failed (") + reason + ")"
		                : "the server closed the connection during the handshake",
		         "check the network path: a proxy or firewall may end TLS connections" };
	}
}


bool Gateway_check::apply_host_table(Report &report, Gateway const &gateway)
{
	Init::Start const &agent = gateway.agent;
	if (agent.hosts.empty())
		return true;

	// Content held in the configuration wins; the file is read only when there is none.
	std::string error, text = agent.hosts_content;
	if (text.empty()) {
		Init::Bounded_file const file { agent.hosts };
		text  = file.content;
		error = file.problem;
	}
	// A read error skips set_host_table, so its text reaches the report unchanged.
	bool const ok = error.empty() && Platform::set_host_table(text, error);
	if (!ok)
		report.fail("host table " + agent.hosts + ": " + error,
		            "mend the line; its format is that of /etc/hosts, with optional ports");
	return ok;
}


// Goes through DNS, TCP, TLS and MQTT in turn. A step that fails reports itself, marks the steps
// after it as skipped and returns, so that one cause does not show up as several failures.
void Gateway_check::check_service(Report &report, Gateway const &gateway,
                                  Service const &service, Local_state local)
{
	std::string const &host = service.host;
	std::string const port  = std::to_string(PORT);
	std::string const dns   = "DNS: " + host;
	std::string const tcp   = "TCP: " + host + " port " + port;
	std::string const tls   = "TLS: " + host;
	std::string const mqtt  = "MQTT: CONNECT to " + host;

	// 'first' counts from 0 for TCP, 1 for TLS and 2 for MQTT. Without 'connect' the loop ends
	// before 2, so skip_from(1) prints only the TLS line for the hub, and skip_from(2) prints
	// nothing.
	auto skip_from = [&] (int first, std::string const &why) {
		std::string const names[] { tcp, tls, mqtt };
		for (int i = first; i < (service.connect ? 3 : 2); i++)
			report.skip(names[i], why);
	};

	/* the name service applies the agent's host table, as for the agent */
	addrinfo hints { };
	// Without a socket type, getaddrinfo would list the same address once for each type. The
	// family is left open, so IPv4 and IPv6 are both tried.
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *found = nullptr;
	int const gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
	// Owns the list for the rest of the function, while 'found' serves to walk it. After a failed
	// lookup it is null and nothing is freed.
	Addresses const addresses(found);
	if (gai != 0) {
		report.fail(dns + " does not resolve (" + gai_strerror(gai) + ")",
		            "check the " + service.name + "'s name"
		            + (gateway.agent.hosts.empty() ? "" : ", the agent's host table " + gateway.agent.hosts)
		            + " and the resolver (/etc/resolv.conf)");
		skip_from(0, "no address");
		return;
	}
	std::string list;
	for (addrinfo const *a = found; a; a = a->ai_next)
		list += (list.empty() ? "" : ", ") + address_text(a->ai_addr);
	report.pass(dns + " is " + list);

	// Lives to the end of the function, since the handshake uses its descriptor.
	Socket s;
	int error = 0;
	std::string reached;
	// Takes the addresses in the resolver's order until one connects. If none does, 'error' is
	// that of the last one tried, and each may have cost up to 20 s.
	for (addrinfo const *a = found; a; a = a->ai_next) {
		Socket attempt;
		error = connect_to(*a, attempt);
		if (!error) {
			// Leaves -1 in 'attempt', whose destructor would otherwise close the connection just
			// made.
			std::swap(s.fd, attempt.fd);
			reached = address_text(a->ai_addr);
			break;
		}
	}
	if (s.fd < 0) {
		report.fail(tcp + ": " + std::strerror(error),
		            "the " + service.name + " must be reachable on TCP port " + port
		            + ": check the network, a firewall, or a proxy in the way");
		skip_from(1, "no TCP connection");
		return;
	}
	report.pass(tcp + " reached at " + reached);

	// Tested only now because DNS and TCP need neither. If both are unusable, the identity is
	// named as the reason.
	if (!local.identity || !local.ca_folder) {
		skip_from(1, local.identity ? "the CA folder is not usable" : "the identity is not usable");
		return;
	}

	Refusal const refusal = handshake(gateway, host, s.fd);
	if (!refusal.words.empty()) {
		report.fail(tls + ": " + refusal.words, refusal.hint);
		skip_from(2, "no TLS session");
		return;
	}
	report.pass(tls + ": handshake with the configured CA and the device certificate");

	if (!service.connect)
		return;
	if (gateway.id_scope.empty()) {
		report.skip(mqtt, "agent_config names no ID scope");
		return;
	}

	// Opens a connection of its own instead of using 's', so the service sees a second TLS
	// handshake.
	std::string const connack = mqtt_connect(gateway, host, PORT);
	if (connack.empty())
		report.pass(mqtt + " as '" + gateway.registration_id + "' accepted");
	else
		report.fail(mqtt + " as '" + gateway.registration_id + "': " + connack,
		            "enrol the device at the " + service.name
		            + " (registration ID, certificate or its CA) and check the ID scope");
}
