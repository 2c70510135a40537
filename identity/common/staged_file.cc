/*
 * Identity file replaced as a whole or not at all
 */

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <genode/host_path.h>
#include <genode/log.h>

#include <identity/staged_file.h>

using namespace Identity;


namespace {

	std::string directory_of(std::string const &path)
	{
		auto const slash = path.rfind('/');
		if (slash == std::string::npos) return ".";
		if (slash == 0)                 return "/";
		return path.substr(0, slash);
	}

	/*
	 * The file a chain of links ends at, so that a link to the key on another
	 * volume stays a link and the new file is made on that volume. A link
	 * that ends nowhere gives the path where the file is to be created.
	 */
	bool follow_links(std::string &path)
	{
		for (unsigned hops = 0; hops < 40; hops++) {
			char target[PATH_MAX];
			ssize_t const n = ::readlink(path.c_str(), target, sizeof(target) - 1);
			if (n < 0)
				/* no link (any more); a missing directory shows at the open */
				return errno == EINVAL || errno == ENOENT || errno == ENOTDIR;
			target[n] = 0;
			path = target[0] == '/' ? std::string(target)
			                        : directory_of(path) + "/" + target;
		}
		errno = ELOOP;
		return false;
	}

	void unlink_quietly(std::string &path)
	{
		if (!path.empty())
			(void)::unlink(path.c_str());
		path.clear();
	}
}


void Staged_file::_fail(char const *reason)
{
	Genode::error("cannot write '", _path, "': ", reason);
	throw Bio_write_exception();
}


void Staged_file::_write_temp(int const fd)
{
	Bio::Content const content = _content.content();

	for (std::size_t done = 0; done < content.length; ) {
		ssize_t const n = ::write(fd, content.data + done, content.length - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			int const error = n < 0 ? errno : ENOSPC;
			::close(fd);
			_fail(std::strerror(error));
		}
		done += size_t(n);
	}

	/* on disk before it takes the place of the old file */
	if (::fsync(fd) != 0) {
		int const error = errno;
		::close(fd);
		_fail(std::strerror(error));
	}
	if (::close(fd) != 0)
		_fail(std::strerror(errno));
}


void Staged_file::_stage()
{
	_target = Platform::host_path(_path.string()).string();
	if (!follow_links(_target))
		_fail(std::strerror(errno));

	struct stat old { };
	_existed = ::stat(_target.c_str(), &old) == 0;

	/* a new file of a crashed run is stale, never followed if a link */
	_temp = _target + ".new";
	(void)::unlink(_temp.c_str());

	int const fd = ::open(_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
	                      _access == Access::OWNER_ONLY ? 0600 : 0666);
	if (fd < 0) {
		_temp.clear();
		Genode::error("BIO_new_file failed for ", _path);
		throw Bio_file_exception();
	}

	/* the reader of the old file (an agent's user) can read the new one */
	if (_existed && S_ISREG(old.st_mode)) {
		(void)::fchown(fd, old.st_uid, old.st_gid);
		if (_access == Access::SHARED)
			(void)::fchmod(fd, old.st_mode & 07777);
	}
	if (_access == Access::OWNER_ONLY)
		(void)::fchmod(fd, 0600);

	_write_temp(fd);
}


void Staged_file::_install()
{
	/* a hard link keeps the old content for a way back, no space needed */
	if (_existed) {
		_backup = _target + ".old";
		(void)::unlink(_backup.c_str());
		if (::link(_target.c_str(), _backup.c_str()) != 0)
			_backup.clear();
	}

	if (::rename(_temp.c_str(), _target.c_str()) != 0) {
		int const error = errno;
		unlink_quietly(_backup);
		_fail(std::strerror(error));
	}
	_temp.clear();
	_installed = true;
}


void Staged_file::_restore()
{
	if (!_installed)
		return;

	/* without a backup (no hard links there) the new content stays */
	if (!_backup.empty()) {
		if (::rename(_backup.c_str(), _target.c_str()) == 0)
			_backup.clear();
	} else if (!_existed) {
		(void)::unlink(_target.c_str());
	}
	_installed = false;
}


void Staged_file::_finish()
{
	unlink_quietly(_backup);
}


std::string Staged_file::directory() const
{
	return directory_of(_target);
}


Staged_file::~Staged_file()
{
	unlink_quietly(_temp);
	unlink_quietly(_backup);
}


void Identity::replace_files(std::initializer_list<Staged_file *> files)
{
	for (Staged_file *file : files)
		file->_stage();

	for (auto done = files.begin(); done != files.end(); ++done) {
		try { (*done)->_install(); }
		catch (...) {
			while (done != files.begin())
				(*--done)->_restore();
			throw;
		}
	}

	for (Staged_file *file : files)
		file->_finish();

	/* the renames themselves survive a power cut */
	for (Staged_file *file : files) {
		int const fd = ::open(file->directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0 || ::fsync(fd) != 0)
			Genode::warning("cannot flush directory of '", file->path(), "': ",
			                Genode::Cstring(std::strerror(errno)));
		if (fd >= 0)
			::close(fd);
	}
}
