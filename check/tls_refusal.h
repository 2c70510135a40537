/*
 * Why a TLS handshake failed, in words an operator can act on
 */

#pragma once

#include <string>

#include <openssl/ssl.h>

namespace Gateway_check {

	class Tls_refusal
	{
		private:

			/* the first certificate verification found at fault */
			int         _error   = X509_V_OK;
			std::string _subject { };
			std::string _not_before { }, _not_after { };

			static int _verify(int ok, X509_STORE_CTX *);

		public:

			/* records the verification failure of the handshake of 'ssl' */
			void watch(SSL *ssl);

			struct Refusal { std::string words, hint; };

			/* after a failed SSL_connect, with the OpenSSL errors it left */
			Refusal refusal(std::string const &host) const;
	};
}
