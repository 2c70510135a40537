/*
 * OpenSSL library context, the global default or one of our own
 */

#pragma once

#include <openssl/crypto.h>

#include <identity/exception.h>
#include <identity/noncopyable.h>

namespace Identity { class Lib_context; }

class Identity::Lib_context : Noncopyable
{
	private:

		bool const    _global;
		OSSL_LIB_CTX *_ctx;

	public:

		explicit Lib_context(bool global_default)
		:
			_global(global_default),
			_ctx(global_default ? OSSL_LIB_CTX_get0_global_default()
			                    : OSSL_LIB_CTX_new())
		{
			if (!_ctx)
				throw Context_exception();
		}

		~Lib_context()
		{
			if (_global || !_ctx)
				return;

			/*
			 * Loading a key may have made this context the thread's default.
			 * Leaving a freed context as default would let every later OpenSSL
			 * call use freed memory, so fall back to the global default first.
			 */
			OSSL_LIB_CTX *previous = OSSL_LIB_CTX_set0_default(OSSL_LIB_CTX_get0_global_default());
			if (previous != _ctx)
				OSSL_LIB_CTX_set0_default(previous);

			OSSL_LIB_CTX_free(_ctx);
		}

		OSSL_LIB_CTX *ctx() { return _ctx; }
};
