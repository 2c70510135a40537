/*
 * TLS session of the last connection, offered on the next one
 */

#include <cloudlink/tls_session_cache.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>

using namespace Cloudlink;
using Genode::Cstring;

namespace {

	int cache_index()
	{
		static int const index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
		return index;
	}

	Tls_session_cache *cache_of(SSL const *ssl)
	{
		return static_cast<Tls_session_cache *>(
			SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
	}

	Tls_session_cache::Host host_of(SSL const *ssl)
	{
		char const *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
		return Tls_session_cache::Host(Cstring(name ? name : ""));
	}

	/* the client certificate the handshake presents, empty without one */
	Tls_session_cache::Identity identity_of(SSL const *ssl)
	{
		X509 *cert = SSL_get_certificate(ssl);
		unsigned char md[EVP_MAX_MD_SIZE] { };
		unsigned len = 0;
		if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1)
			return { };

		char hex[2*EVP_MAX_MD_SIZE + 1] { };
		static char const digits[] = "0123456789abcdef";
		for (unsigned i = 0; i < len && i < 32; i++) {
			hex[2*i]     = digits[md[i] >> 4];
			hex[2*i + 1] = digits[md[i] & 0xf];
		}
		return Tls_session_cache::Identity(Cstring(hex));
	}

	bool expired(SSL_SESSION const *session)
	{
		return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= time(nullptr);
	}
}


Tls_session_cache::Tls_session_cache(SSL_CTX *ctx) : _ctx(ctx)
{
	SSL_CTX_set_ex_data(_ctx, cache_index(), this);

	/* the context's own store would only grow: the one session is kept here */
	SSL_CTX_set_session_cache_mode(_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
	SSL_CTX_sess_set_new_cb(_ctx, _new_session_callback);
	SSL_CTX_set_info_callback(_ctx, _info_callback);
}


Tls_session_cache::~Tls_session_cache()
{
	SSL_CTX_set_info_callback(_ctx, nullptr);
	SSL_CTX_sess_set_new_cb(_ctx, nullptr);
	SSL_CTX_set_ex_data(_ctx, cache_index(), nullptr);
	_forget();
}


void Tls_session_cache::_forget()
{
	SSL_SESSION_free(_session);
	_session = nullptr;
}


void Tls_session_cache::_on_handshake_start(SSL *ssl)
{
	_handshake = ssl;
	_offered   = nullptr;

	if (_session && expired(_session))
		_forget();

	if (!_session || _offers_stopped)
		return;

	/* another server or another identity starts afresh */
	if (host_of(ssl) != _host || identity_of(ssl) != _identity)
		return;

	if (SSL_set_session(ssl, _session) != 1)
		return;

	_offered = _session;
	_counts.offered++;
}


void Tls_session_cache::_on_handshake_done(SSL *ssl)
{
	_handshake = nullptr;

	if (!_offered) {
		_counts.full++;
		return;
	}

	if (SSL_session_reused(ssl)) {
		_counts.resumed++;
		return;
	}

	/* the server declined it and made a full handshake; a new session replaces it */
	_counts.declined++;
	_counts.full++;
	if (_session == _offered)
		_forget();
}


void Tls_session_cache::_on_alert(SSL *, int ret)
{
	bool const fatal = (ret >> 8) == SSL3_AL_FATAL;
	if (!fatal || !_offered)
		return;

	/*
	 * A server that fails a handshake over the session it is offered would
	 * fail every second one: it is offered none any more
	 */
	_handshake      = nullptr;
	_offers_stopped = true;
	_counts.failed++;
	_forget();
}


bool Tls_session_cache::_on_new_session(SSL *ssl, SSL_SESSION *session)
{
	if (!SSL_SESSION_is_resumable(session))
		return false;

	_forget();
	_session  = session;
	_host     = host_of(ssl);
	_identity = identity_of(ssl);
	return true;
}


void Tls_session_cache::_info_callback(SSL const *ssl, int where, int ret)
{
	Tls_session_cache *cache = cache_of(ssl);
	if (!cache)
		return;

	/* the SSL object is libmosquitto's, made from our context for this handshake */
	SSL *s = const_cast<SSL *>(ssl);

	/* only the first handshake of a connection, not a renegotiation */
	if ((where & SSL_CB_HANDSHAKE_START) && SSL_in_before(ssl))
		cache->_on_handshake_start(s);

	if (s != cache->_handshake)
		return;

	if (where & SSL_CB_ALERT)
		cache->_on_alert(s, ret);
	else if (where & SSL_CB_HANDSHAKE_DONE)
		cache->_on_handshake_done(s);
}


int Tls_session_cache::_new_session_callback(SSL *ssl, SSL_SESSION *session)
{
	Tls_session_cache *cache = cache_of(ssl);

	/* 1: the cache keeps the reference it was given */
	return cache && cache->_on_new_session(ssl, session) ? 1 : 0;
}
