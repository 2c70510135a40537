/*
 * Key pairs of the two generators
 */

#pragma once

#include <openssl/evp.h>
#include <openssl/ec.h>

#include <identity/bio.h>
#include <identity/lib_context.h>

namespace Identity {

	class Keypair_base;

	namespace Soft { class Keypair; }
	namespace Tpm  { class Keypair; }
}


class Identity::Keypair_base : Noncopyable
{
	protected:

		EVP_PKEY *_pkey { nullptr };

		Keypair_base() = default;

	public:

		~Keypair_base() { if (_pkey) EVP_PKEY_free(_pkey); }

		EVP_PKEY *pkey() { return _pkey; }

		/* PEM, unencrypted */
		void write(Bio &bio);
};


/* EC key on secp521r1 with named-curve parameters */
class Identity::Soft::Keypair : public Keypair_base
{
	private:

		EC_KEY *_ec_key { nullptr };

		void _release();

	public:

		Keypair();
		~Keypair();
};


class Identity::Tpm::Keypair : public Keypair_base
{
	public:

		/* EC key on prime256v1, generated in the given context */
		explicit Keypair(Lib_context &);

		/*
		 * Read from PEM, the context becomes the thread's default so that its
		 * providers (the TPM provider) decode the key and serve its operations
		 */
		Keypair(Lib_context &, Bio &);
};
