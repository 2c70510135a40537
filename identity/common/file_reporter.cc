/*
 * Report of the content of one identity file
 */

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <genode/host_path.h>
#include <genode/log.h>

#include <identity/file_reporter.h>
#include <identity/path.h>

using namespace Identity;


// Reads one configured file into a zeroed buffer and publishes it as a report. File access runs
// inside with_libc and only records its outcome there; errors are logged and thrown afterwards,
// before the reporter is enabled, so a failed read publishes nothing. Content beyond BUFFER_SIZE
// is cut off.
File_reporter::File_reporter(Genode::Env &env, Genode::Attached_rom_dataspace &config, Name name)
:
	_reporter(env, name.string(), name.string(), BUFFER_SIZE)
{
	Path const path = config_path(config.xml(), name.string());

	char buffer[BUFFER_SIZE] { };

	std::size_t n = 0;
	bool opened = false;
	int read_error = 0;
	Libc::with_libc([&] {
		FILE *file = std::fopen(Platform::host_path(path.string()).string(), "r");
		if (!file)
			return;
		opened = true;
		errno = 0;
		n = std::fread(buffer, 1, sizeof(buffer), file);
		// Save errno before fclose can change it; EIO stands in when none was set.
		if (std::ferror(file))
			read_error = errno ? errno : EIO;
		std::fclose(file);
	});

	if (!opened) {
		Genode::error("Cannot open file ", path, " for read.");
		throw File_reporter_exception();
	}

	/* a directory opens fine and reads nothing: never report that as the file */
	if (read_error) {
		Genode::error("Cannot read file ", path, ": ", std::strerror(read_error));
		throw File_reporter_exception();
	}

	_reporter.enabled(true);

	// One byte read gives length 4096, with the zeroed buffer supplying the padding; an empty file
	// gives an empty report.
	std::size_t const length = padded_length(n);
	if (length <= BUFFER_SIZE)
		_reporter.report(buffer, length);

	Genode::log("Reported ", name);
}
