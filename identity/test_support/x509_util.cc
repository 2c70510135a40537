/*
 * Inspection of certificates and keys in tests
 */

#include <cstdio>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "x509_util.h"

using namespace Identity_test;


// Turns PEM text and X509 objects into plain values that a test can compare. The two PEM readers
// parse through a read-only memory BIO and return owning pointers; the other functions only borrow
// the certificate or name and free what they allocate themselves. No state is shared, so calls may
// come in any order.
std::vector<X509_ptr> Identity_test::certificates(std::string const &pem)
{
	std::vector<X509_ptr> result;
	BIO *bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
	// A null result ends the loop at the end of the text and also at a block that cannot be
	// parsed, so certificates after a broken one are left out without an error.
	while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
		result.emplace_back(x);
	BIO_free(bio);
	return result;
}


Evp_pkey_ptr Identity_test::private_key(std::string const &pem)
{
	BIO *bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
	EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
	BIO_free(bio);
	return Evp_pkey_ptr(key);
}


std::string Identity_test::name_text(X509_NAME const *name)
{
	BIO *bio = BIO_new(BIO_s_mem());
	X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
	char *data = nullptr;
	long const n = BIO_get_mem_data(bio, &data);
	// The bytes belong to the BIO and have no terminating zero, so they are copied by length
	// before the BIO is freed.
	std::string text(data, n);
	BIO_free(bio);
	return text;
}


long Identity_test::validity_seconds(X509 const *x509)
{
	int days = 0, seconds = 0;
	if (!ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509), X509_get0_notAfter(x509)))
		return -1;
	// The difference comes split into whole days and a rest: 1 day and 3900 seconds give 86400 +
	// 3900 = 90300.
	return long(days) * 86400 + seconds;
}


std::string Identity_test::sha1_of_der(X509 *x509)
{
	unsigned char *der = nullptr;
	int const len = i2d_X509(x509, &der);
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned md_len = 0;
	EVP_Digest(der, len, md, &md_len, EVP_sha1(), nullptr);
	OPENSSL_free(der);

	std::string hex;
	char two[3];
	for (unsigned i = 0; i < md_len; i++) {
		snprintf(two, sizeof(two), "%02x", md[i]);
		hex += two;
	}
	return hex;
}


std::string Identity_test::sole_basic_constraints(X509 *x509)
{
	int const count = X509_get_ext_count(x509);
	// With exactly one extension, index 0 is the only place where the search below can find it.
	if (count != 1)
		return std::to_string(count) + " extensions";

	if (X509_get_ext_by_NID(x509, NID_basic_constraints, -1) != 0)
		return "other extension";

	int critical = 0;
	auto *bc = (BASIC_CONSTRAINTS *)X509_get_ext_d2i(x509, NID_basic_constraints,
	                                                 &critical, nullptr);
	if (!bc)
		return "undecodable basicConstraints";

	std::string const text = std::string(critical ? "critical, " : "")
	                       + (bc->ca ? "CA:TRUE" : "CA:FALSE");
	BASIC_CONSTRAINTS_free(bc);
	return text;
}


int Identity_test::serial_bits(X509 const *x509)
{
	BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr);
	// Leading zero bits do not count: a serial of 0x7f has 7 bits, not 8.
	int const bits = BN_num_bits(bn);
	BN_free(bn);
	return bits;
}
