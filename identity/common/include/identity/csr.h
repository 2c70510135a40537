/*
 * Certificate request
 */

#pragma once

#include <openssl/x509.h>

#include <identity/keypair.h>

namespace Identity { class Csr; }

class Identity::Csr : Noncopyable
{
	private:

		X509_REQ *_req { X509_REQ_new() };

	public:

		/* subject is the single attribute commonName, signed with SHA-256 */
		Csr(Keypair_base &keypair, char const *common_name);

		~Csr() { if (_req) X509_REQ_free(_req); }

		X509_REQ *req() { return _req; }
};
