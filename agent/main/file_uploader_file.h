/*
 * Read-only file of the file uploader
 */

#pragma once

#include <cstdio>
#include <sys/types.h>

#include <genode/exception.h>
#include <genode/host_path.h>

namespace Cloudlink { class Readonly_file; }


/*
 * A file opened for reading, closed when the object goes away
 */
class Cloudlink::Readonly_file
{
	public:

		struct Exception      : Genode::Exception { };
		struct Open_exception : Exception { };
		struct Read_exception : Exception { };

	private:

		FILE *_file;

		static FILE *_open(char const *path)
		{
			FILE *file = ::fopen(Platform::host_path(path).string(), "rb");
			if (!file)
				throw Open_exception();
			return file;
		}

	public:

		Readonly_file(char const *path) : _file(_open(path)) { }

		~Readonly_file() { ::fclose(_file); }

		Readonly_file(Readonly_file const &) = delete;
		Readonly_file &operator = (Readonly_file const &) = delete;

		/*
		 * Size in bytes, leaves the position at the start
		 */
		off_t size()
		{
			if (::fseeko(_file, 0, SEEK_END) != 0)
				throw Read_exception();

			off_t const size = ::ftello(_file);
			if (size < 0)
				throw Read_exception();

			if (::fseeko(_file, 0, SEEK_SET) != 0)
				throw Read_exception();

			return size;
		}

		/*
		 * Read up to 'length' bytes, returns the number read
		 *
		 * Fewer bytes are returned only at the end of the file. A failed
		 * read raises.
		 */
		size_t read(char *dst, size_t length)
		{
			size_t const n = ::fread(dst, 1, length, _file);
			if (n < length && ::ferror(_file))
				throw Read_exception();
			return n;
		}
};
