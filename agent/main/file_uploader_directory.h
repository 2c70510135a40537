/*
 * Directory reader of the file uploader
 */

#pragma once

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <genode/exception.h>
#include <genode/host_path.h>
#include <genode/string.h>

namespace Cloudlink { class Directory; }


/*
 * An open directory stream, closed when the object goes away
 */
class Cloudlink::Directory
{
	public:

		using Path = Genode::String<256>;

		struct Exception : Genode::Exception
		{
			int const error;
			Exception(int error) : error(error) { }
		};

		struct Open_exception    : Exception { using Exception::Exception; };
		struct Iterate_exception : Exception { using Exception::Exception; };

	private:

		DIR *_dir;

		static DIR *_open(Path const &path)
		{
			DIR *dir = ::opendir(Platform::host_path(path.string()).string());
			if (!dir)
				throw Open_exception(errno);
			return dir;
		}

	public:

		Directory(Path const &path) : _dir(_open(path)) { }

		~Directory() { ::closedir(_dir); }

		Directory(Directory const &) = delete;
		Directory &operator = (Directory const &) = delete;

		/*
		 * Next entry, or nullptr once the entries are exhausted
		 *
		 * The entry stays valid until the next call.
		 */
		struct dirent const *next()
		{
			/* readdir signals a failure only through errno */
			errno = 0;
			struct dirent const *entry = ::readdir(_dir);
			if (!entry && errno != 0)
				throw Iterate_exception(errno);
			return entry;
		}

		/*
		 * True for an entry that is a regular file
		 *
		 * Some file systems leave the kind of their entries open, so that
		 * is asked for, without following a link. An entry gone by then
		 * counts as no regular file.
		 */
		bool regular_file(struct dirent const &entry) const
		{
			if (entry.d_type != DT_UNKNOWN)
				return entry.d_type == DT_REG;

			struct stat st { };
			return ::fstatat(::dirfd(_dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
			    && S_ISREG(st.st_mode);
		}
};
