/*
 * File BIO of the two generators
 *
 * Paths are the component's own; they are resolved inside its root
 * directory before the file is opened.
 */

#pragma once

#include <cstddef>
#include <openssl/bio.h>

#include <identity/exception.h>
#include <identity/noncopyable.h>

namespace Identity {

	class Bio;

	/* files holding a private key are created readable by their owner only */
	enum class Access { SHARED, OWNER_ONLY };
}


class Identity::Bio : Noncopyable
{
	private:

		BIO *_bio { nullptr };

	public:

		enum Mode { READ = 0, WRITE = 1 };

		/**
		 * Constructor
		 *
		 * \throw Bio_mode_exception  mode neither READ nor WRITE, nothing opened
		 * \throw Bio_file_exception  file cannot be opened, logged with its path
		 */
		Bio(char const *path, Mode mode, Access = Access::SHARED);

		~Bio() { BIO_free_all(_bio); }

		BIO *bio() { return _bio; }

		/* result deliberately unchecked, a short write shows when the file is read */
		void write(void const *data, std::size_t length);

		/* copy the whole content of the file at 'path' to this BIO */
		void append_file(char const *path);
};
