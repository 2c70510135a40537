/*
 * Random 64-bit serial number
 */

#pragma once

#include <openssl/bn.h>

#include <identity/exception.h>
#include <identity/noncopyable.h>

namespace Identity { class Bignum; }

class Identity::Bignum : Noncopyable
{
	private:

		BIGNUM *_bn { BN_new() };

	public:

		/* the software generator uses the pseudo-random source, the TPM one BN_rand */
		enum class Source { PSEUDO, STRONG };

		explicit Bignum(Source source)
		{
			if (!_bn)
				throw Bignum_exception();

			/* 64 bits, top bit set, any parity */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
			/* the software generator's source, deprecated in OpenSSL 3 */
			int const ok = (source == Source::PSEUDO)
			             ? BN_pseudo_rand(_bn, 64, 0, 0)
			             : BN_rand(_bn, 64, 0, 0);
#pragma GCC diagnostic pop
			if (!ok) {
				BN_free(_bn);
				throw Bignum_exception();
			}
		}

		~Bignum() { if (_bn) BN_free(_bn); }

		BIGNUM const *bn() const { return _bn; }
};
