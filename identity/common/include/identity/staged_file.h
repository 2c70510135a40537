/*
 * Identity file replaced as a whole or not at all
 *
 * The content is collected in memory, written to a new file beside the
 * target, flushed to the medium and only then renamed over the target. A full
 * disk or a power cut thus never leaves a truncated key or certificate where
 * a usable one was.
 */

#pragma once

#include <initializer_list>
#include <string>

#include <identity/bio.h>

namespace Identity {

	class Staged_file;

	/**
	 * Replace the targets of 'files', in the order given
	 *
	 * Every file is written completely before the first one is renamed over
	 * its target. When a rename fails, the targets renamed before get their
	 * old content back, so the set on disk stays the old one.
	 *
	 * \throw Bio_file_exception   a new file cannot be created, logged
	 * \throw Bio_write_exception  a new file cannot be written or put in place, logged
	 */
	void replace_files(std::initializer_list<Staged_file *> files);
}


class Identity::Staged_file : Noncopyable
{
	private:

		Path   const _path;
		Access const _access;
		Bio          _content { _path.string(), Bio::In_memory() };

		std::string _target { };  /* host path, links followed */
		std::string _temp   { };  /* complete new content, not yet in place */
		std::string _backup { };  /* old content while the set is replaced */
		bool        _existed   = false;
		bool        _installed = false;

		[[noreturn]] void _fail(char const *reason);

		void _write_temp(int fd);

		friend void replace_files(std::initializer_list<Staged_file *>);

		/* write the complete new file beside the target */
		void _stage();

		/* rename it over the target, keeping the old content aside */
		void _install();

		/* the old content back in place after a later file failed */
		void _restore();

		/* drop the old content */
		void _finish();

	public:

		/* 'path' is the component's own */
		Staged_file(Path const &path, Access access = Access::SHARED)
		: _path(path), _access(access) { }

		~Staged_file();

		/* receives the content */
		Bio &bio() { return _content; }

		Path const &path() const { return _path; }

		/* host path of the directory that holds the target */
		std::string directory() const;
};
