/*
 * Directories and read-only files of a VFS
 */
#pragma once

#include <genode/vfs.h>
#include <genode/path.h>

namespace Genode {

	struct Byte_range_ptr
	{
		char * const start;
		size_t const num_bytes;

		Byte_range_ptr(char *start, size_t num_bytes) : start(start), num_bytes(num_bytes) { }
	};

	class Directory
	{
		public:

			using Path = Genode::Path<1024>;

			struct Open_failed           : Exception { };
			struct Nonexistent_file      : Exception { };
			struct Nonexistent_directory : Exception { };

			struct Entry
			{
				String<256> name;
				bool        dir;
			};

		private:

			Vfs::Env &_vfs;
			Path      _path;

		public:

			/* the root directory */
			Directory(Vfs::Env &vfs) : _vfs(vfs), _path("/") { }

			/* a sub-directory; throws Nonexistent_directory */
			Directory(Directory const &parent, Path const &rel);

			Vfs::Env   &vfs()  const { return _vfs; }
			Path const &path() const { return _path; }

			/* absolute path of 'rel' in this directory */
			Path join(Path const &rel) const;
			Path join(char const *rel) const;

			bool file_exists(char const *rel) const;
			bool directory_exists(char const *rel) const;

			/* throws Nonexistent_file */
			size_t file_size(char const *rel) const;

			/* entries in name order */
			template <typename FN>
			void for_each_entry(FN const &fn) const
			{
				_for_each_entry([] (void *ctx, Entry const &e) { (*(FN const *)ctx)(e); }, (void *)&fn);
			}

		private:

			void _for_each_entry(void (*)(void *, Entry const &), void *) const;
	};

	class Readonly_file
	{
		public:

			struct Open_failed : Exception { };

			struct At { size_t value; };

		private:

			struct Handle;
			std::unique_ptr<Handle> _handle;

		public:

			/* throws Open_failed */
			Readonly_file(Directory const &dir, Directory::Path const &rel);
			Readonly_file(Directory const &dir, char const *rel)
			: Readonly_file(dir, Directory::Path(rel)) { }
			~Readonly_file();

			Readonly_file(Readonly_file const &) = delete;
			Readonly_file &operator = (Readonly_file const &) = delete;

			/* bytes read at offset 'at', 0 at the end of the file */
			size_t read(At at, Byte_range_ptr const &dst) const;
			/* sequential read from where the previous one of this kind ended */
			size_t read(char *dst, size_t bytes) const;
	};
}
