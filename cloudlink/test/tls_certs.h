/*
 * Server certificates with chosen validity and issuer, made in the test
 */

#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace Cloudlink_test {

	/* A unique_ptr calls its deleter only for a non-null pointer, so the result of a failed
	   OpenSSL call can be wrapped first and checked afterwards. */
	struct X509_free_fn { void operator () (X509 *x)     { X509_free(x); } };
	struct Pkey_free_fn { void operator () (EVP_PKEY *k) { EVP_PKEY_free(k); } };

	using X509_ptr = std::unique_ptr<X509, X509_free_fn>;
	using Pkey_ptr = std::unique_ptr<EVP_PKEY, Pkey_free_fn>;

	/* Throws instead of using a gtest assertion, so helpers that return a value can use it too;
	   what the smart pointers hold is freed on the way out. */
	inline void require(bool ok, char const *what)
	{
		if (!ok) throw std::runtime_error(what);
	}

	inline Pkey_ptr new_key()
	{
		Pkey_ptr key(EVP_EC_gen("P-256"));
		require(bool(key), "EVP_EC_gen");
		return key;
	}

	/* Borrows both pointers: the caller keeps certificate and key alive until 'make_cert' returns. */
	struct Issuer { X509 *cert; EVP_PKEY *key; };

	/*
	 * Certificate for 'key', valid from 'from_s' to 'to_s' seconds from now,
	 * signed by 'issuer' (self-signed without), with one IP subjectAltName
	 */
	inline X509_ptr make_cert(std::string const &common_name, EVP_PKEY *key,
	                          std::string const &ip, long from_s, long to_s,
	                          Issuer const *issuer = nullptr)
	{
		/* Counts on across all calls, so that no two certificates made in a test program share a
		   serial number. */
		static long serial = 1000;

		X509_ptr cert(X509_new());
		require(cert && X509_set_version(cert.get(), X509_VERSION_3), "X509_new");
		ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
		/* The offsets count from the current time and may be negative: -3*86400 to -86400 gives a
		   certificate that expired a day ago. */
		X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_s);
		X509_gmtime_adj(X509_getm_notAfter(cert.get()),  to_s);

		/* This name belongs to the certificate, so entries added here change it in place. It has
		   to be complete before it is copied as the issuer of a self-signed certificate below. */
		X509_NAME *name = X509_get_subject_name(cert.get());
		X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
		                           (unsigned char const *)common_name.c_str(), -1, -1, 0);
		X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer->cert) : name);
		require(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");

		X509V3_CTX ctx;
		X509V3_set_ctx_nodb(&ctx);
		X509V3_set_ctx(&ctx, issuer ? issuer->cert : cert.get(), cert.get(), nullptr, nullptr, 0);
		std::string const san = "IP:" + ip;
		for (auto [nid, value] : { std::pair { NID_basic_constraints, "CA:FALSE" },
		                           std::pair { NID_subject_alt_name, san.c_str() } }) {
			/* X509_add_ext stores a copy, so the extension made here is still ours to free. */
			X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
			require(ext && X509_add_ext(cert.get(), ext, -1) == 1, "X509_add_ext");
			X509_EXTENSION_free(ext);
		}

		/* Signing comes last because the signature covers all fields set above. The result is the
		   signature's length, 0 on failure. */
		require(X509_sign(cert.get(), issuer ? issuer->key : key, EVP_sha256()) > 0, "X509_sign");
		return cert;
	}

	inline void write_pem(std::string const &path, X509 *cert)
	{
		FILE *f = fopen(path.c_str(), "w");
		require(f && PEM_write_X509(f, cert), "PEM_write_X509");
		fclose(f);
	}

	/* Without a cipher the key is written unencrypted, so whoever loads it needs no passphrase. */
	inline void write_pem(std::string const &path, EVP_PKEY *key)
	{
		FILE *f = fopen(path.c_str(), "w");
		require(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr),
		        "PEM_write_PrivateKey");
		fclose(f);
	}

	/* A file that is missing and one that holds no certificate end in the same exception, thrown
	   after the file is closed. */
	inline X509_ptr read_cert(std::string const &path)
	{
		FILE *f = fopen(path.c_str(), "r");
		X509_ptr cert(f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr);
		if (f) fclose(f);
		require(bool(cert), "PEM_read_X509");
		return cert;
	}

	inline Pkey_ptr read_key(std::string const &path)
	{
		FILE *f = fopen(path.c_str(), "r");
		Pkey_ptr key(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
		if (f) fclose(f);
		require(bool(key), "PEM_read_PrivateKey");
		return key;
	}
}
