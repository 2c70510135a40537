/*
 * TLS session of the last connection, offered on the next one
 *
 * A full handshake with client certificates costs about 4 KB, most of it
 * the certificates both ways; a resumed one a fraction. OpenSSL's client
 * cache keeps sessions but never offers one by itself, and libmosquitto
 * makes the SSL object and starts the handshake within one connect call.
 * The one point in between is the context's info callback at the start of
 * the handshake, before the ClientHello is written: there the session is
 * set.
 *
 * A session is offered only to the host that issued it and only with the
 * client certificate it was made with (libmosquitto reads the certificate
 * file again at every connection): a renewed identity makes a full
 * handshake, in which the server verifies the new certificate. A server
 * that declines the session makes a full handshake of its own accord; one
 * that fails the handshake instead is offered no session again.
 */

#pragma once

#include <genode/string.h>

typedef struct ssl_ctx_st     SSL_CTX;
typedef struct ssl_st         SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace Cloudlink { class Tls_session_cache; }


class Cloudlink::Tls_session_cache
{
	public:

		/* of the handshakes made with the context */
		struct Counts
		{
			unsigned full     { 0 };   /* without a session offered or with one declined */
			unsigned offered  { 0 };
			unsigned resumed  { 0 };
			unsigned declined { 0 };   /* offered, then a full handshake */
			unsigned failed   { 0 };   /* offered, then a fatal alert */
		};

		using Host     = Genode::String<257>;
		using Identity = Genode::String<65>;   /* SHA-256 of the certificate, hex */

	private:

		SSL_CTX *_ctx;

		SSL_SESSION *_session  { nullptr };   /* own reference */
		Host         _host     { };
		Identity     _identity { };

		bool         _offers_stopped { false };

		/* the handshake under way, told apart by its SSL object */
		SSL const         *_handshake { nullptr };
		SSL_SESSION const *_offered   { nullptr };   /* the kept one, if offered */

		Counts       _counts { };

		void _forget();
		void _on_handshake_start(SSL *);
		void _on_handshake_done(SSL *);
		void _on_alert(SSL *, int ret);
		bool _on_new_session(SSL *, SSL_SESSION *);

		static void _info_callback(SSL const *, int where, int ret);
		static int  _new_session_callback(SSL *, SSL_SESSION *);

	public:

		/**
		 * Keep and offer the sessions of 'ctx'; its info and new-session
		 * callbacks are the cache's from now on
		 */
		explicit Tls_session_cache(SSL_CTX *ctx);

		~Tls_session_cache();

		Tls_session_cache(Tls_session_cache const &) = delete;
		Tls_session_cache &operator = (Tls_session_cache const &) = delete;

		Counts const &counts() const { return _counts; }

		/* a session is kept for the next connection */
		bool holds_session() const { return _session != nullptr; }
};
