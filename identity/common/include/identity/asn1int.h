/*
 * ASN.1 integer made from a big number
 */

#pragma once

#include <openssl/asn1.h>

#include <identity/bignum.h>

namespace Identity { class Asn1int; }

/* Owns an ASN1_INTEGER converted from a Bignum, which is needed only during construction; the
   pointer handed out is valid for this object's lifetime. */
class Identity::Asn1int : Noncopyable
{
	private:

		ASN1_INTEGER *_int { ASN1_INTEGER_new() };

	public:

		explicit Asn1int(Bignum const &bignum)
		{
			if (!_int)
				throw Asn1int_exception();

			if (!BN_to_ASN1_INTEGER(bignum.bn(), _int)) {
				/* The destructor does not run when the constructor throws. */
				ASN1_INTEGER_free(_int);
				throw Asn1int_exception();
			}
		}

		~Asn1int() { if (_int) ASN1_INTEGER_free(_int); }

		ASN1_INTEGER const *asn1_integer() const { return _int; }
};
