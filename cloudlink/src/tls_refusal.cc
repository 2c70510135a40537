/*
 * Why a TLS server certificate was refused, in words
 */

#include <cloudlink/tls_refusal.h>

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

using namespace Cloudlink;
using Genode::Cstring;

namespace {

	using Time_text = Genode::String<32>;
	using Name_text = Genode::String<256>;

	Time_text text_of(struct tm const &tm)
	{
		char buffer[32] { };
		strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S UTC", &tm);
		return Time_text(Cstring(buffer));
	}

	Time_text text_of(ASN1_TIME const *time)
	{
		struct tm tm { };
		return time && ASN1_TIME_to_tm(time, &tm) == 1 ? text_of(tm) : Time_text("unknown");
	}

	Time_text text_of(time_t now)
	{
		struct tm tm { };
		return gmtime_r(&now, &tm) ? text_of(tm) : Time_text("unknown");
	}

	/* "CN=Some CA,O=Maker", as OpenSSL prints names in one line */
	Name_text text_of(X509_NAME const *name)
	{
		char buffer[256] { };
		BIO *bio = BIO_new(BIO_s_mem());
		if (bio && name && X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0)
			(void)BIO_read(bio, buffer, sizeof(buffer) - 1);
		BIO_free(bio);
		return Name_text(Cstring(buffer));
	}

	/* the server certificate must name 'host', a DNS name or an address */
	bool expect_host(X509_VERIFY_PARAM *param, char const *host)
	{
		in6_addr address;
		bool const ip = inet_pton(AF_INET, host, &address) == 1
		             || inet_pton(AF_INET6, host, &address) == 1;
		if (ip)
			return X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;

		X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
		return X509_VERIFY_PARAM_set1_host(param, host, 0) == 1;
	}
}


Tls_refusal_text Cloudlink::tls_refusal_text(int error, X509 *cert, time_t now,
                                             char const *ca_path, char const *host,
                                             int depth)
{
	Name_text const subject = cert ? text_of(X509_get_subject_name(cert)) : Name_text("unknown");
	Name_text const issuer  = cert ? text_of(X509_get_issuer_name(cert))  : Name_text("unknown");

	/* a certificate above the server's own is named by its subject */
	Name_text const which = depth == 0 ? Name_text("server certificate")
	                                   : Name_text("certificate '", subject, "' of the server's chain");

	switch (error) {

	case X509_V_ERR_CERT_NOT_YET_VALID:
		return { which, " not yet valid (notBefore ",
		         text_of(cert ? X509_get0_notBefore(cert) : nullptr),
		         ", device clock ", text_of(now), "): is the clock set?" };

	case X509_V_ERR_CERT_HAS_EXPIRED:
		return { which, " expired on ", text_of(cert ? X509_get0_notAfter(cert) : nullptr),
		         " (device clock ", text_of(now), ")" };

	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
		return { "server certificate not trusted: issuer '", issuer, "' not in ", Cstring(ca_path) };

	case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
		return { "server certificate not trusted: self-signed '", subject, "' not in ",
		         Cstring(ca_path) };

	case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
		return { "server certificate not trusted: its chain ends in the self-signed '",
		         subject, "', not in ", Cstring(ca_path) };

	case X509_V_ERR_HOSTNAME_MISMATCH:
	case X509_V_ERR_IP_ADDRESS_MISMATCH:
		return { "server certificate not valid for host '", Cstring(host),
		         "' (subject '", subject, "')" };
	}

	return { which, " refused: ", Cstring(X509_verify_cert_error_string(error)),
	         " (subject '", subject, "')" };
}


Tls_refusal_recorder::Tls_refusal_recorder() : _ctx(SSL_CTX_new(TLS_client_method()))
{
	if (!_ctx)
		throw Tls_context_exception();

	SSL_CTX_set_cert_verify_callback(_ctx, _verify, this);
}


Tls_refusal_recorder::~Tls_refusal_recorder()
{
	_forget_cert();
	SSL_CTX_free(_ctx);
}


void Tls_refusal_recorder::_forget_cert()
{
	X509_free(_cert);
	_cert = nullptr;
}


void Tls_refusal_recorder::clear()
{
	_forget_cert();
	_error = 0;
	_depth = 0;
}


/*
 * The verification OpenSSL runs without this callback, with the host name
 * checked by OpenSSL. libmosquitto's own verify callback, which checks the
 * host name, finds its client only when libmosquitto made the context
 * itself: on a context of ours it refuses every chain of the first client
 * of a process. So the context's verify callback is not used.
 */
int Tls_refusal_recorder::_verify(X509_STORE_CTX *store, void *recorder)
{
	Tls_refusal_recorder &r = *static_cast<Tls_refusal_recorder *>(recorder);

	r.clear();

	X509_STORE_CTX_set_verify_cb(store, [] (int preverify_ok, X509_STORE_CTX *) {
		return preverify_ok; });

	if (r._host.valid() && !expect_host(X509_STORE_CTX_get0_param(store), r._host.string())) {
		r._error = X509_V_ERR_UNSPECIFIED;
		return 0;
	}

	int const result = X509_verify_cert(store);
	if (result > 0)
		return result;

	r._error = X509_STORE_CTX_get_error(store);
	r._depth = X509_STORE_CTX_get_error_depth(store);
	if (r._error == X509_V_OK)
		r._error = X509_V_ERR_UNSPECIFIED;

	X509 *cert = X509_STORE_CTX_get_current_cert(store);
	if (cert && X509_up_ref(cert))
		r._cert = cert;

	return result;
}
