/*
 * Why a TLS handshake failed
 */

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tls_refusal.h"

using namespace Gateway_check;

namespace {

	// Records why verification of a server's certificate failed and later puts it into words with
	// a hint. The index reserved here ties an SSL object to its Tls_refusal: watch stores the
	// pointer, _verify finds it again during the handshake and notes the error, and refusal is
	// called after a failure. If no verification error was noted, refusal reads OpenSSL's error
	// queue, which must not have been cleared by then.
	int const refusal_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);

	std::string time_text(ASN1_TIME const *time)
	{
		// ASN1_TIME_print writes only to a BIO, hence the detour through memory. The result stays
		// empty if printing fails, and BIO_free accepts null.
		BIO *bio = BIO_new(BIO_s_mem());
		std::string text;
		if (bio && ASN1_TIME_print(bio, time) > 0) {
			char buffer[64] { };
			int const n = BIO_read(bio, buffer, sizeof(buffer) - 1);
			if (n > 0) text.assign(buffer, size_t(n));
		}
		BIO_free(bio);
		return text;
	}

	std::string subject(X509 *cert)
	{
		char text[256] { };
		X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof(text));
		return text;
	}
}


int Tls_refusal::_verify(int ok, X509_STORE_CTX *store)
{
	// OpenSSL passes only the store context to the callback; the SSL object hangs on it under an
	// index of its own.
	SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
	auto *refusal = ssl ? (Tls_refusal *)SSL_get_ex_data(ssl, refusal_index) : nullptr;

	// Only the first failure is kept, along with the certificate it concerns, which may be one
	// further up the chain than the server's.
	if (!ok && refusal && refusal->_error == X509_V_OK) {
		refusal->_error = X509_STORE_CTX_get_error(store);
		if (X509 *cert = X509_STORE_CTX_get_current_cert(store)) {
			refusal->_subject    = subject(cert);
			refusal->_not_before = time_text(X509_get0_notBefore(cert));
			refusal->_not_after  = time_text(X509_get0_notAfter(cert));
		}
	}
	/* verification itself stays as it is */
	return ok;
}


void Tls_refusal::watch(SSL *ssl)
{
	// A bare pointer is stored, so this object must stay in place until the handshake is over, and
	// watch must be called before it starts.
	SSL_set_ex_data(ssl, refusal_index, this);
	SSL_set_verify(ssl, SSL_VERIFY_PEER, _verify);
}


Tls_refusal::Refusal Tls_refusal::refusal(std::string const &host) const
{
	std::string const clock = "check this gateway's clock; if it is right, the service's"
	                          " certificate is out of date";
	std::string const roots = "put the root certificate of the service's chain into the CA"
	                          " folder and run 'openssl rehash' on it";
	switch (_error) {
	// The certificate was not the cause, so the error queue below has to explain the failure.
	case X509_V_OK: break;
	case X509_V_ERR_CERT_HAS_EXPIRED:
		return { "the server's certificate " + _subject + " expired " + _not_after, clock };
	case X509_V_ERR_CERT_NOT_YET_VALID:
		return { "the server's certificate " + _subject + " is valid only from " + _not_before, clock };
	case X509_V_ERR_HOSTNAME_MISMATCH:
		return { "the server's certificate " + _subject + " does not name " + host,
		         "check the host name; a proxy that intercepts TLS shows a certificate of its own" };
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
	// A self-signed certificate counts here too: its issuer is itself, and it is not among the
	// trusted roots.
	case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
	case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
		return { "the CA folder holds no root that issued " + _subject + " ("
		         + X509_verify_cert_error_string(_error) + ")", roots };
	default:
		return { "the server's certificate " + _subject + " is not trusted: "
		         + X509_verify_cert_error_string(_error), roots };
	}

	std::string const network = "check the network path: a proxy or firewall may end TLS connections";
	unsigned long const error = ERR_peek_last_error();
	// Without an error from the SSL library there is no protocol fault to name, and the connection
	// is taken as closed by the server.
	if (!error || ERR_GET_LIB(error) != ERR_LIB_SSL)
		return { "the server closed the connection during the handshake", network };

	char const *reason = ERR_reason_error_string(error);
	std::string const text = reason ? reason : "unknown reason";
	if (text.find("alert") != std::string::npos)
		return { "the server refused the device certificate (" + text + ")",
		         "enrol the device's certificate (or the CA that issued it) at the service" };
	return { "handshake failed (" + text + ")", network };
}
