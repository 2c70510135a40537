/*
 * The memory floor of a TLS client: what any program that holds an
 * authenticated TLS 1.2 connection through OpenSSL 3 keeps resident.
 *
 *   tls_floor ADDRESS PORT SERVER_NAME CA_DIR CERT KEY SECONDS
 *
 * Connects to ADDRESS:PORT, completes a TLS 1.2 handshake that verifies the
 * server against the hashed CA directory and SERVER_NAME and presents CERT
 * (a chain may follow it) and KEY, prints "connected", then waits on the
 * socket for SECONDS (as an idle client does) and exits 0; 1 on any failure.
 * OpenSSL is set up as any client that does not opt out: the default
 * configuration file and the error strings are loaded.
 *
 * Built twice: tls_floor (C) and tls_floor_cxx, the same program linked with
 * the C++ runtime, so that its floor can be told apart.
 */

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int fail(char const *what)
{
	fprintf(stderr, "tls_floor: %s\n", what);
	ERR_print_errors_fp(stderr);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc != 8) {
		fprintf(stderr, "usage: tls_floor ADDRESS PORT SERVER_NAME CA_DIR CERT KEY SECONDS\n");
		return 2;
	}
	char const *server_name = argv[3];
	long const seconds = atol(argv[7]);

	SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
	if (!ctx
	 || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)
	 || !SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION)
	 || SSL_CTX_load_verify_locations(ctx, NULL, argv[4]) != 1
	 || SSL_CTX_use_certificate_chain_file(ctx, argv[5]) != 1
	 || SSL_CTX_use_PrivateKey_file(ctx, argv[6], SSL_FILETYPE_PEM) != 1)
		return fail("cannot set up the TLS context");
	SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);

	struct sockaddr_in addr = { .sin_family = AF_INET, .sin_port = htons(atoi(argv[2])) };
	int const sock = socket(AF_INET, SOCK_STREAM, 0);
	if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 || sock < 0
	 || connect(sock, (struct sockaddr *)&addr, sizeof(addr)) != 0)
		return fail("cannot connect");

	SSL *ssl = SSL_new(ctx);
	if (!ssl || !SSL_set_fd(ssl, sock) || !SSL_set_tlsext_host_name(ssl, server_name)
	 || !SSL_set1_host(ssl, server_name) || SSL_connect(ssl) != 1)
		return fail("handshake failed");
	printf("connected\n");
	fflush(stdout);

	/* idle: wait for the peer until the time is up */
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		long const left = seconds * 1000 - ((now.tv_sec - start.tv_sec) * 1000
		                                    + (now.tv_nsec - start.tv_nsec) / 1000000);
		if (left <= 0)
			break;
		struct pollfd p = { .fd = sock, .events = POLLIN };
		if (poll(&p, 1, (int)left) > 0) {
			char buf[256];
			if (SSL_read(ssl, buf, sizeof(buf)) <= 0)
				return fail("the peer closed the connection");
		}
	}
	SSL_free(ssl);
	close(sock);
	SSL_CTX_free(ctx);
	return 0;
}
