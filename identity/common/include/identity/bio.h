/*
 * File BIOs of the two generators
 *
 * Paths are the component's own; they are resolved inside its root
 * directory before the file is opened.
 */

#ifndef _IDENTITY__BIO_H_
#define _IDENTITY__BIO_H_

#include <cstddef>
#include <openssl/bio.h>

#include <identity/exception.h>
#include <identity/noncopyable.h>

namespace Identity {

	class Bio_base;

	/* files holding a private key are created readable by their owner only */
	enum class Access { SHARED, OWNER_ONLY };

	namespace Soft { class Bio; }
	namespace Tpm  { class Bio; }
}


class Identity::Bio_base : Noncopyable
{
	protected:

		BIO *_bio { nullptr };

		/* returns nullptr when BIO_new_file fails */
		static BIO *_open(char const *path, char const *mode, Access);

		Bio_base() = default;

	public:

		~Bio_base() { if (_bio) BIO_free_all(_bio); }

		BIO *bio() { return _bio; }
};


/* variant of the software generator: failure logged, Bio_exception */
class Identity::Soft::Bio : public Bio_base
{
	public:

		Bio(char const *path, char const *mode, Access = Access::SHARED);
};


/* variant of the TPM generator: failure not logged, Bio_file_exception */
class Identity::Tpm::Bio : public Bio_base
{
	public:

		enum Mode { READ = 0, WRITE = 1 };

		Bio(char const *path, Mode mode, Access = Access::SHARED);

		/* result deliberately unchecked, a short write shows when the file is read */
		void write(void const *data, std::size_t length);

		/* copy the whole content of the file at 'path' to this BIO */
		void append_file(char const *path);
};

#endif /* _IDENTITY__BIO_H_ */
