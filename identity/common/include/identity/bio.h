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
#include <identity/path.h>

namespace Identity {

	class Bio;

	/* files holding a private key are created readable by their owner only */
	enum class Access { SHARED, OWNER_ONLY };
}


class Identity::Bio : Noncopyable
{
	private:

		Path const _path;
		BIO       *_bio { nullptr };

	public:

		enum Mode { READ = 0, WRITE = 1 };

		/* content collected in memory, 'path' names it in messages */
		struct In_memory { };

		/**
		 * Constructor
		 *
		 * WRITE writes in place and sees no error of the final flush: identity
		 * files are written through 'Staged_file' instead.
		 *
		 * \throw Bio_mode_exception  mode neither READ nor WRITE, nothing opened
		 * \throw Bio_file_exception  file cannot be opened, logged with its path
		 */
		Bio(char const *path, Mode mode, Access = Access::SHARED);

		Bio(char const *path, In_memory);

		~Bio() { BIO_free_all(_bio); }

		BIO *bio() { return _bio; }

		/**
		 * \throw Bio_write_exception  not all of 'data' taken, logged
		 */
		void write(void const *data, std::size_t length);

		/**
		 * Copy the whole content of the file at 'path' to this BIO
		 *
		 * \throw Bio_file_exception   source cannot be opened or read, logged
		 * \throw Bio_write_exception  not all taken, logged
		 */
		void append_file(char const *path);

		/* bytes collected by an in-memory BIO */
		struct Content { char const *data; std::size_t length; };
		Content content();
};
