/*
 * The floor of a 100 Hz poll: what an idle agent cannot do with less.
 *
 *   idle_floor CERT KEY SECONDS
 *
 * Holds a TLS connection on loopback to a server thread of its own (CERT and
 * KEY are the server's; the thread sleeps in a read), then for SECONDS does
 * per 10 ms tick what the agent's loop does at the least: one epoll round on
 * a periodic timerfd, one read to clear it, one zero-timeout select of the
 * TLS socket (and a wake-up pipe, as libmosquitto selects), an SSL read only
 * if it is readable. Prints "ticks=N" and exits 0, or 1 on any failure.
 */

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

static int fail(char const *what)
{
	fprintf(stderr, "idle_floor: %s\n", what);
	ERR_print_errors_fp(stderr);
	return 1;
}

struct Server { int listener; SSL_CTX *ctx; };

/* accepts one client, completes the handshake and waits for its end */
static void *serve(void *arg)
{
	struct Server *server = arg;
	int const fd = accept(server->listener, NULL, NULL);
	SSL *ssl = fd < 0 ? NULL : SSL_new(server->ctx);
	if (ssl && SSL_set_fd(ssl, fd) && SSL_accept(ssl) == 1) {
		char buf[256];
		while (SSL_read(ssl, buf, sizeof(buf)) > 0) { }
	}
	if (ssl) SSL_free(ssl);
	if (fd >= 0) close(fd);
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: idle_floor CERT KEY SECONDS\n");
		return 2;
	}
	long const seconds = atol(argv[3]);

	struct Server server = { socket(AF_INET, SOCK_STREAM, 0), SSL_CTX_new(TLS_server_method()) };
	struct sockaddr_in addr = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	socklen_t len = sizeof(addr);
	if (server.listener < 0 || !server.ctx
	 || bind(server.listener, (struct sockaddr *)&addr, sizeof(addr)) != 0
	 || listen(server.listener, 1) != 0
	 || getsockname(server.listener, (struct sockaddr *)&addr, &len) != 0
	 || SSL_CTX_use_certificate_file(server.ctx, argv[1], SSL_FILETYPE_PEM) != 1
	 || SSL_CTX_use_PrivateKey_file(server.ctx, argv[2], SSL_FILETYPE_PEM) != 1)
		return fail("cannot set up the server");
	pthread_t thread;
	if (pthread_create(&thread, NULL, serve, &server) != 0)
		return fail("no server thread");

	int const sock = socket(AF_INET, SOCK_STREAM, 0);
	if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof(addr)) != 0)
		return fail("cannot connect");
	int const one = 1;
	setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

	/* the connection is what counts, not whom it reaches */
	SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
	SSL *ssl = ctx ? SSL_new(ctx) : NULL;
	if (!ssl || !SSL_set_fd(ssl, sock) || SSL_connect(ssl) != 1)
		return fail("TLS handshake failed");

	/* as libmosquitto's: a read never blocks (session tickets arrive unasked) */
	if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0)
		return fail("cannot make the socket non-blocking");

	int wake[2];
	if (pipe(wake) != 0)
		return fail("no pipe");

	int const timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	struct itimerspec const period = { .it_interval = { 0, 10000000 }, .it_value = { 0, 10000000 } };
	int const epoll = epoll_create1(EPOLL_CLOEXEC);
	struct epoll_event ev = { .events = EPOLLIN, .data.fd = timer };
	if (timer < 0 || epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &ev) != 0
	 || timerfd_settime(timer, 0, &period, NULL) != 0)
		return fail("no timer");

	int const nfds = (sock > wake[0] ? sock : wake[0]) + 1;
	long ticks = 0;
	for (long const end = seconds * 100; ticks < end; ) {
		struct epoll_event out;
		if (epoll_wait(epoll, &out, 1, -1) != 1)
			continue;
		uint64_t expirations;
		if (read(timer, &expirations, sizeof(expirations)) != sizeof(expirations))
			continue;
		ticks += (long)expirations;

		fd_set readable;
		FD_ZERO(&readable);
		FD_SET(sock, &readable);
		FD_SET(wake[0], &readable);
		struct timeval zero = { 0, 0 };
		if (select(nfds, &readable, NULL, NULL, &zero) > 0 && FD_ISSET(sock, &readable)) {
			char buf[4096];
			int const n = SSL_read(ssl, buf, sizeof(buf));
			if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ)
				return fail("connection closed");
		}
	}
	printf("ticks=%ld\n", ticks);
	SSL_shutdown(ssl);
	SSL_free(ssl);
	SSL_CTX_free(ctx);
	close(sock);
	pthread_join(thread, NULL);
	SSL_CTX_free(server.ctx);
	close(server.listener);
	return 0;
}
