/*
 * File BIO of the two generators
 */

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <genode/host_path.h>
#include <genode/log.h>

#include <identity/bio.h>

using namespace Identity;


namespace {

	BIO *open_file(char const *path, char const *mode, Access access)
	{
		auto const host = Platform::host_path(path);

		/*
		 * Create the file with owner-only access before OpenSSL opens it, and
		 * narrow an existing file, so that the key is never readable by others.
		 * A link is followed like BIO_new_file does, so the file that receives
		 * the key is the one narrowed. When this fails, BIO_new_file fails as
		 * well and reports it.
		 */
		if (access == Access::OWNER_ONLY && mode[0] == 'w') {
			int const fd = ::open(host.string(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
			if (fd >= 0) {
				(void)::fchmod(fd, 0600);
				::close(fd);
			}
		}
		return BIO_new_file(host.string(), mode);
	}
}


Bio::Bio(char const *path, Mode mode, Access access) : _path(path)
{
	char const *fopen_mode = nullptr;
	switch (mode) {
	case READ:  fopen_mode = "r"; break;
	case WRITE: fopen_mode = "w"; break;
	}
	if (!fopen_mode)
		throw Bio_mode_exception();

	_bio = open_file(path, fopen_mode, access);
	if (!_bio) {
		Genode::error("BIO_new_file failed for ", path);
		throw Bio_file_exception();
	}
}


Bio::Bio(char const *path, In_memory) : _path(path), _bio(BIO_new(BIO_s_mem()))
{
	if (!_bio) {
		Genode::error("cannot write '", _path, "': out of memory");
		throw Bio_write_exception();
	}
}


void Bio::write(void const *data, std::size_t length)
{
	if (length == 0)
		return;

	if (BIO_write(_bio, data, (int)length) != (int)length) {
		Genode::error("cannot write '", _path, "': not all bytes taken");
		throw Bio_write_exception();
	}
}


void Bio::append_file(char const *path)
{
	Bio source(path, READ);

	char buffer[4096];
	for (;;) {
		int const n = BIO_read(source.bio(), buffer, sizeof(buffer));
		if (n == 0)
			break;

		/* a read error would cut the copy short without a trace */
		if (n < 0) {
			Genode::error("cannot read '", path, "': ", Genode::Cstring(std::strerror(errno)));
			throw Bio_file_exception();
		}
		write(buffer, size_t(n));
	}
}


Bio::Content Bio::content()
{
	char *data = nullptr;
	long const length = BIO_get_mem_data(_bio, &data);
	return { data, length > 0 ? size_t(length) : 0 };
}
