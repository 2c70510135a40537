/*
 * Inspection of certificates and keys in tests
 */

#pragma once

#include <memory>
#include <string>
#include <vector>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace Identity_test {

	struct X509_deleter     { void operator () (X509 *x)     { X509_free(x); } };
	struct Evp_pkey_deleter { void operator () (EVP_PKEY *k) { EVP_PKEY_free(k); } };

	using X509_ptr     = std::unique_ptr<X509, X509_deleter>;
	using Evp_pkey_ptr = std::unique_ptr<EVP_PKEY, Evp_pkey_deleter>;

	/* every certificate of a PEM text, in order */
	std::vector<X509_ptr> certificates(std::string const &pem);

	Evp_pkey_ptr private_key(std::string const &pem);

	/* "CN=name", empty for an empty name */
	std::string name_text(X509_NAME const *name);

	/* notAfter - notBefore in seconds */
	long validity_seconds(X509 const *x509);

	/* lower-case hex of the SHA-1 of the DER encoding */
	std::string sha1_of_der(X509 *x509);

	/* bits of the serial number */
	int serial_bits(X509 const *x509);

	/*
	 * "critical, CA:TRUE", "CA:FALSE", ... when basicConstraints is the only
	 * extension, otherwise a text saying what is there instead
	 */
	std::string sole_basic_constraints(X509 *x509);
}
