/*
 * Why a TLS server certificate was refused, in words
 *
 * OpenSSL and libmosquitto report every refusal as "certificate verify
 * failed". The most common field fault, a device clock that starts in 1970,
 * must say so instead.
 */

#pragma once

#include <ctime>

#include <genode/exception.h>
#include <genode/string.h>

typedef struct ssl_ctx_st       SSL_CTX;
typedef struct x509_st          X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Cloudlink {

	using Tls_refusal_text = Genode::String<384>;

	/**
	 * Text of a failed server-certificate verification
	 *
	 * \param error    X509_V_ERR_... of the verification
	 * \param cert     certificate at fault, may be null
	 * \param now      the device clock
	 * \param ca_path  directory of the trusted CAs, as configured
	 * \param host     host name the client connected to
	 * \param depth    position of 'cert' in the chain, 0 for the server's own
	 */
	Tls_refusal_text tls_refusal_text(int error, X509 *cert, time_t now,
	                                  char const *ca_path, char const *host = "",
	                                  int depth = 0);

	struct Tls_context_exception : Genode::Exception { };

	class Tls_refusal_recorder;
}


/*
 * Records the outcome of each server-certificate verification made with its
 * SSL_CTX
 *
 * The verification is OpenSSL's own (the context's trusted CAs and
 * parameters). A verify callback set on the context is not used, the host
 * name set with 'host' is checked by OpenSSL instead.
 */
class Cloudlink::Tls_refusal_recorder
{
	private:

		SSL_CTX *_ctx;

		Genode::String<257> _host  { };
		int                 _error { 0 };
		int                 _depth { 0 };
		X509               *_cert  { nullptr };   /* at fault, own reference */

		void _forget_cert();

		static int _verify(X509_STORE_CTX *, void *recorder);

	public:

		/**
		 * Recorder with a new TLS client context of its own
		 *
		 * \throw Tls_context_exception
		 */
		Tls_refusal_recorder();

		~Tls_refusal_recorder();

		Tls_refusal_recorder(Tls_refusal_recorder const &) = delete;
		Tls_refusal_recorder &operator = (Tls_refusal_recorder const &) = delete;

		SSL_CTX *ssl_ctx() { return _ctx; }

		/* host the next handshakes are made with, for a name mismatch */
		void host(char const *host) { _host = host; }

		/* the last verification failed, and 'text' says why */
		bool refused() const { return _error != 0; }

		Tls_refusal_text text(time_t now, char const *ca_path) const
		{
			return tls_refusal_text(_error, _cert, now, ca_path, _host.string(), _depth);
		}

		/* forget the last refusal, so that each one is told once */
		void clear();
};
