/*
 * Intermediate certification authority, its key held by the TPM
 */

#pragma once

#include <identity/cert.h>

namespace Identity::Tpm { class Intermediate_ca; }

class Identity::Tpm::Intermediate_ca : Noncopyable
{
	private:

		Lib_context &_context;
		Bio          _cert_bio;
		Cert         _cert { _cert_bio };
		Bio          _key_bio;
		Keypair      _keypair { _context, _key_bio };
		Tbs_signer  *_signer  { nullptr };

	public:

		Intermediate_ca(Lib_context &context, char const *cert_path, char const *key_path)
		:
			_context(context),
			_cert_bio(cert_path, Bio::READ),
			_key_bio(key_path, Bio::READ)
		{ }

		Cert    &cert()    { return _cert; }
		Keypair &keypair() { return _keypair; }

		/* a key that the provider cannot sign with signs through 'signer' */
		void sign_through(Tbs_signer &signer) { _signer = &signer; }

		void sign(Cert_base &cert)
		{
			if (_signer) cert.sign(*_signer);
			else         cert.sign(_keypair);
		}
};
