/*
 * X.509 certificates of the two generators
 */

#pragma once

#include <openssl/x509.h>
#include <genode/string.h>

#include <identity/bignum.h>
#include <identity/csr.h>
#include <identity/tbs_signer.h>

namespace Identity {

	class Cert_base;

	namespace Soft { class Cert; }
	namespace Tpm  { class Cert; class Intermediate_ca; }

	/* SHA-1 of the DER encoding, lower-case hex without separators */
	Genode::String<256> thumbprint(X509 *);
}


class Identity::Cert_base : Noncopyable
{
	protected:

		X509 *_x509 { nullptr };

		Cert_base() = default;

		/* X509_new, serial number, subject name and public key of the request */
		void _init_from_request(Csr &, Bignum::Source);

	public:

		/* read from PEM */
		explicit Cert_base(Bio &);

		~Cert_base() { if (_x509) X509_free(_x509); }

		X509 *x509() { return _x509; }

		void sign(Keypair_base &);

		/* the algorithm of 'signer' set, the to-be-signed part signed by it */
		void sign(Tbs_signer &signer);

		/* PEM */
		void write(Bio &);
};


class Identity::Soft::Cert : public Cert_base
{
	public:

		explicit Cert(Bio &bio) : Cert_base(bio) { }

		/* self-issued, valid from now for 365 days, no extensions, unsigned */
		explicit Cert(Csr &);

		Genode::String<256> thumbprint() { return Identity::thumbprint(_x509); }
};


class Identity::Tpm::Cert : public Cert_base
{
	public:

		explicit Cert(Bio &bio) : Cert_base(bio) { }

		/*
		 * Issued and signed by 'ca', valid from 300 s before now until
		 * days * 86400 + 3600 s after now, critical basicConstraints
		 */
		Cert(Intermediate_ca &ca, Csr &, bool ca_flag, unsigned days);
};
