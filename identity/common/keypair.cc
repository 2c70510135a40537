/*
 * Key pairs of the two generators
 */

#include <openssl/pem.h>
#include <openssl/objects.h>

#include <identity/keypair.h>

using namespace Identity;


void Keypair_base::write(Bio &bio)
{
	if (!PEM_write_bio_PrivateKey(bio.bio(), _pkey, nullptr, nullptr, 0, nullptr, nullptr))
		throw Keypair_exception();
}


/*
 * The software key is made through the EC_KEY interface on purpose: it sets
 * the named-curve encoding explicitly. That interface is deprecated in
 * OpenSSL 3, silence the warnings for this code only.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void Soft::Keypair::_release()
{
	if (_pkey)   { EVP_PKEY_free(_pkey); _pkey = nullptr; }
	if (_ec_key) { EC_KEY_free(_ec_key); _ec_key = nullptr; }
}


Soft::Keypair::Keypair()
{
	int const nid = OBJ_txt2nid("secp521r1");
	EC_KEY *key = (nid == NID_undef) ? nullptr : EC_KEY_new_by_curve_name(nid);
	if (!key)
		throw Keypair_exception();

	EC_KEY_set_asn1_flag(key, OPENSSL_EC_NAMED_CURVE);

	if (!EC_KEY_generate_key(key)) {
		EC_KEY_free(key);
		throw Keypair_exception();
	}

	_pkey = EVP_PKEY_new();
	if (!_pkey) {
		EC_KEY_free(key);
		throw Keypair_exception();
	}

	/* on success the EVP_PKEY owns 'key' */
	if (!EVP_PKEY_assign(_pkey, EVP_PKEY_EC, key)) {
		EC_KEY_free(key);
		_release();
		throw Keypair_exception();
	}

	/* a reference of our own beside the one of the EVP_PKEY */
	_ec_key = EVP_PKEY_get1_EC_KEY(_pkey);
	if (!_ec_key) {
		_release();
		throw Keypair_exception();
	}
}


Soft::Keypair::~Keypair()
{
	_release();
}

#pragma GCC diagnostic pop


Tpm::Keypair::Keypair(Lib_context &context)
{
	EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(context.ctx(), "EC", nullptr);
	if (!pctx)
		throw Keypair_exception();

	bool const ok = EVP_PKEY_keygen_init(pctx) > 0
	             && EVP_PKEY_CTX_set_group_name(pctx, "prime256v1") > 0
	             && EVP_PKEY_generate(pctx, &_pkey) > 0;

	EVP_PKEY_CTX_free(pctx);

	if (!ok || !_pkey)
		throw Keypair_exception();
}


Tpm::Keypair::Keypair(Lib_context &context, Bio &bio)
{
	OSSL_LIB_CTX_set0_default(context.ctx());

	PEM_read_bio_PrivateKey(bio.bio(), &_pkey, nullptr, nullptr);
	if (!_pkey)
		throw Keypair_exception();
}
