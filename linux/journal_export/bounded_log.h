/*
 * A log file of bounded size with one rotated predecessor
 *
 * Whole lines are appended. A line that would take the file beyond its
 * bound first moves the file to '<path>.1' (replacing the older one), so
 * both together hold at most twice the bound. The file is opened without
 * following a symbolic link and made readable by its owner and group only.
 */

#pragma once

#include <genode/host_path.h>
#include <genode/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Journal_export { class Bounded_log; }


class Journal_export::Bounded_log
{
	private:

		std::string const _path;       /* host path */
		size_t      const _max_bytes;
		int               _fd   = -1;
		size_t            _size = 0;
		bool              _failing = false;   /* the failure is logged once */

		void _failed(char const *what)
		{
			if (!_failing)
				Genode::error("cannot ", what, " '", _path.c_str(), "': ", strerror(errno),
				              ", dropping journal lines until it works again");
			_failing = true;
		}

		bool _open(bool truncate)
		{
			if (_fd >= 0) return true;
			_fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC
			                            | (truncate ? O_TRUNC : 0), 0640);
			if (_fd < 0) { _failed("open"); return false; }
			struct stat st { };
			if (fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
				errno = EINVAL;
				::close(_fd); _fd = -1;
				_failed("use (no regular file)");
				return false;
			}
			_size = (size_t)st.st_size;
			return true;
		}

		void _rotate()
		{
			if (_fd >= 0) { ::close(_fd); _fd = -1; }
			if (rename(_path.c_str(), (_path + ".1").c_str()) != 0 && errno != ENOENT)
				_failed("rotate");
			_size = 0;
		}

		Bounded_log(Bounded_log const &) = delete;
		Bounded_log &operator = (Bounded_log const &) = delete;

	public:

		/*
		 * 'path' inside the component's root; what an earlier run wrote
		 * there becomes the predecessor
		 */
		Bounded_log(char const *path, size_t max_bytes)
		:
			_path(Platform::host_path(path).string()),
			_max_bytes(max_bytes < 1024 ? 1024 : max_bytes)
		{
			std::error_code ec;
			std::filesystem::create_directories(std::filesystem::path(_path).parent_path(), ec);
			struct stat st { };
			if (lstat(_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
				_rotate();
			_open(true);
		}

		~Bounded_log() { if (_fd >= 0) ::close(_fd); }

		/* 'line' without its line end; longer than the bound, it is cut */
		void append(std::string line)
		{
			if (line.size() + 1 > _max_bytes) line.resize(_max_bytes - 1);
			line += '\n';
			if (_fd >= 0 && _size + line.size() > _max_bytes) _rotate();
			if (!_open(false)) return;

			ssize_t const n = ::write(_fd, line.data(), line.size());
			if (n != (ssize_t)line.size()) {
				if (n >= 0) errno = ENOSPC;
				_failed("write");
				/* a partial line is not left behind */
				if (n > 0 && ftruncate(_fd, (off_t)_size) != 0) { }
				return;
			}
			_size += line.size();
			if (_failing) Genode::log("writing '", _path.c_str(), "' again");
			_failing = false;
		}
};
