/*
 * Readability of the device's TLS files
 */

#include <genode/host_path.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "credential_check.h"
#include "credential_paths.h"

Azure::Credential_problem Azure::credential_problem()
{
	struct File { char const *what, *path; int flags; };

	for (File const &file : { File { "CA directory", ca_path,   O_DIRECTORY },
	                          File { "certificate",  cert_path, 0 },
	                          File { "private key",  key_path,  0 } }) {

		int const fd = ::open(Platform::host_path(file.path).string(),
		                      O_RDONLY | O_CLOEXEC | file.flags);
		if (fd >= 0) {
			::close(fd);
			continue;
		}
		return Credential_problem("cannot read ", file.what, " '", file.path, "': ",
		                          Genode::Cstring(strerror(errno)));
	}
	return Credential_problem();
}
