/*
 * X.509 certificates of the two generators
 */

#include <cstdio>
#include <ctime>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <identity/asn1int.h>
#include <identity/cert.h>
#include <identity/intermediate_ca.h>

using namespace Identity;


Cert_base::Cert_base(Bio &bio)
{
	// Takes the first certificate in the BIO. The only throw happens with _x509 still null, so
	// nothing is left to free.
	PEM_read_bio_X509(bio.bio(), &_x509, nullptr, nullptr);
	if (!_x509)
		throw Cert_exception();
}


// Called from the constructors of derived classes, when the base is already complete: a throw here
// still runs ~Cert_base, which frees _x509.
void Cert_base::_init_from_request(Csr &csr, Bignum::Source source)
{
	_x509 = X509_new();
	if (!_x509)
		throw Cert_exception();

	{
		Bignum  const bignum(source);
		Asn1int const serial(bignum);
		(void)X509_set_serialNumber(_x509, const_cast<ASN1_INTEGER *>(serial.asn1_integer()));
	}

	(void)X509_set_subject_name(_x509, X509_REQ_get_subject_name(csr.req()));

	EVP_PKEY *pubkey = X509_REQ_get_pubkey(csr.req());
	if (!pubkey)
		throw Cert_exception();

	// X509_set_pubkey takes its own reference, so the one from X509_REQ_get_pubkey is released
	// before the result is checked and no path leaks it.
	int const result = X509_set_pubkey(_x509, pubkey);
	EVP_PKEY_free(pubkey);
	if (failed(result))
		throw Cert_exception();
}


void Cert_base::sign(Keypair_base &keypair)
{
	if (failed(X509_sign(_x509, keypair.pkey(), EVP_sha256())))
		throw Cert_exception();
}


void Cert_base::sign(Tbs_signer &signer)
{
	/*
	 * OpenSSL offers no setters for the two algorithm fields and the
	 * signature value of a certificate, only const getters of the objects
	 * the certificate owns; changing those objects is what X509_sign does.
	 */
	ASN1_BIT_STRING const *signature_const = nullptr;
	X509_ALGOR      const *outer_const     = nullptr;
	X509_get0_signature(&signature_const, &outer_const, _x509);

	// The inner field lies within the signed part, the outer one beside the signature. Both must
	// name the same algorithm, as X509_verify rejects a certificate where they differ.
	auto *inner     = const_cast<X509_ALGOR *>(X509_get0_tbs_sigalg(_x509));
	auto *outer     = const_cast<X509_ALGOR *>(outer_const);
	auto *signature = const_cast<ASN1_BIT_STRING *>(signature_const);

	/* the algorithm is part of the signed data, so it is set first */
	for (X509_ALGOR *algorithm : { inner, outer })
		if (!X509_ALGOR_set0(algorithm, OBJ_nid2obj(signer.signature_nid()),
		                     V_ASN1_UNDEF, nullptr))
			throw Cert_exception();

	unsigned char *tbs = nullptr;
	// The "re" variant encodes afresh instead of using a cached encoding, so the algorithm set
	// above is in the bytes to be signed. It allocates the buffer, which is freed on both ways out
	// of the signer.
	int const tbs_length = i2d_re_X509_tbs(_x509, &tbs);
	if (tbs_length <= 0)
		throw Cert_exception();

	std::vector<unsigned char> value;
	try { value = signer.sign(tbs, (size_t)tbs_length); }
	catch (...) { OPENSSL_free(tbs); throw; }
	OPENSSL_free(tbs);

	if (!ASN1_BIT_STRING_set(signature, value.data(), (int)value.size()))
		throw Cert_exception();

	/* a whole number of bytes, no unused bits */
	signature->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
	// Without this flag the encoder derives the unused bits from trailing zeros: a signature
	// ending in the byte 0x80 would be written with 7 unused bits.
	signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
}


void Cert_base::write(Bio &bio)
{
	if (!PEM_write_bio_X509(bio.bio(), _x509))
		throw Cert_exception();
}


/* both validity bounds from one reading of the clock, so the span is exact */
static void set_validity(X509 *x509, long not_before_offset, long not_after_offset)
{
	time_t now = time(nullptr);
	(void)X509_time_adj(X509_getm_notBefore(x509), not_before_offset, &now);
	(void)X509_time_adj(X509_getm_notAfter(x509),  not_after_offset,  &now);
}


Soft::Cert::Cert(Csr &csr)
{
	_init_from_request(csr, Bignum::Source::PSEUDO);

	/* self-issued */
	(void)X509_set_issuer_name(_x509, X509_REQ_get_subject_name(csr.req()));

	set_validity(_x509, 0, 31536000);
}


Genode::String<256> Identity::thumbprint(X509 *x509)
{
	unsigned char digest[EVP_MAX_MD_SIZE] { };
	unsigned      n = 0;
	if (!X509_digest(x509, EVP_sha1(), digest, &n))
		throw Cert_exception();

	char text[129] { };
	// Each step writes two digits and a zero that the next step overwrites. The 20 bytes of SHA-1
	// give 40 digits; the bound would admit 64 bytes, 128 digits and the zero.
	for (unsigned i = 0; i < n && 2*i + 2 < sizeof(text); i++)
		snprintf(text + 2*i, 3, "%02x", digest[i]);

	return Genode::String<256>((char const *)text);
}


Tpm::Cert::Cert(Intermediate_ca &ca, Csr &csr, bool ca_flag, unsigned days)
{
	_init_from_request(csr, Bignum::Source::STRONG);

	(void)X509_set_issuer_name(_x509, X509_get_subject_name(ca.cert().x509()));

	// For days = 1 this is 86400 + 3600 = 90000 s after now.
	uint32_t const valid_after_now = (uint32_t)days * 86400u + 3600u;
	set_validity(_x509, -300, (long)valid_after_now);

	X509V3_CTX context;
	X509V3_set_ctx_nodb(&context);
	X509V3_set_ctx(&context, _x509, _x509, nullptr, nullptr, 0);

	X509_EXTENSION *extension =
		X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints,
		                    ca_flag ? "critical, CA:TRUE" : "critical, CA:FALSE");
	if (!extension)
		throw Cert_exception();

	// X509_add_ext appends a copy, so the extension is freed here whatever the result.
	int const result = X509_add_ext(_x509, extension, -1);
	X509_EXTENSION_free(extension);
	if (failed(result))
		throw Cert_exception();

	// Signing comes last because issuer, validity and extension are all part of the signed data; a
	// later change would invalidate the signature.
	ca.sign(*this);
}
