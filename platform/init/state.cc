/*
 * Preparing the state directory of a system configuration
 */

#include "state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Init;

namespace fs = std::filesystem;


void Listeners::close_all()
{
	for (Listener const &l : all) ::close(l.fd);
	// Emptying the list makes a second call harmless: main() closes the sockets early and the
	// destructor calls this again, when the same descriptor numbers may already belong to other
	// files.
	all.clear();
}


namespace {

	void make_dirs(std::string const &path)
	{
		// With an error_code the call reports failure here instead of throwing its own exception,
		// so callers see a Config_error. A directory that already exists is no error.
		std::error_code ec;
		fs::create_directories(path, ec);
		if (ec) throw Config_error("cannot create directory '" + path + "': " + ec.message());
	}

	void remove_all(std::string const &path)
	{
		std::error_code ec;
		fs::remove_all(path, ec);
		if (ec) throw Config_error("cannot clear '" + path + "': " + ec.message());
	}

	void write_file(std::string const &path, std::string const &content)
	{
		make_dirs(fs::path(path).parent_path());
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out << content;
		if (!out) throw Config_error("cannot write '" + path + "'");
	}

	int listen_at(std::string const &path)
	{
		sockaddr_un addr { };
		addr.sun_family = AF_UNIX;
		// The terminating zero needs a byte too: with the 108 bytes of Linux, a path of 107
		// characters fits and one of 108 is refused.
		if (path.size() >= sizeof(addr.sun_path))
			throw Config_error("socket path '" + path + "' is too long, use a shorter state directory");
		strcpy(addr.sun_path, path.c_str());

		make_dirs(fs::path(path).parent_path());
		// bind() fails if the file exists, and a restarted server finds the socket file of its
		// previous run here.
		unlink(path.c_str());

		int const fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof(addr)) < 0 || listen(fd, 64) < 0) {
			// Taken before close(), which may change errno.
			std::string const reason = strerror(errno);
			if (fd >= 0) ::close(fd);
			throw Config_error("cannot listen at '" + path + "': " + reason);
		}
		return fd;
	}
}


void Init::prepare_state(Config const &config, Listeners &listeners)
{
	/* reports, ROM files and sockets belong to one run; roots persist */
	for (char const *dir : { "/report", "/rom", "/session", "/hosts" }) {
		// Clearing the whole directory also removes what belonged to components no longer
		// configured.
		remove_all(config.state_dir + dir);
		make_dirs(config.state_dir + dir);
	}

	/* the sockets exist before any client starts, so the start order does not matter */
	for (Start const &server : config.starts)
		if (server.provides_report) listen_for(config, server, listeners);

	for (Start const &s : config.starts) {
		make_dirs(s.root);
		make_dirs(s.rom_dir);
		make_dirs(s.report_dir);

		for (Rom_route const &r : s.roms)
			if (r.kind == Rom_route::Kind::INLINE) write_file(r.path, r.content);

		// Without inline content, 'hosts' is empty or names an existing file, which must not be
		// overwritten.
		if (!s.hosts_content.empty()) write_file(s.hosts, s.hosts_content);
	}
}


void Init::listen_for(Config const &config, Start const &server, Listeners &listeners)
{
	for (Start const &client : config.starts) {
		// One socket per pair of server and client, however many reports the client routes there:
		// two reports from 'a' to 'm' still make one listener.
		bool const routed = std::any_of(client.reports.begin(), client.reports.end(),
			[&] (Report_route const &r) { return r.service == server.name; });
		if (routed)
			listeners.all.push_back({ server.name, client.name,
			                          listen_at(config.session_socket(server.name, client.name)) });
	}
}


std::vector<std::string> Init::command_line(Start const &s,
                                            Listeners const &listeners,
                                            std::vector<int> &keep_fds)
{
	std::vector<std::string> argv {
		s.binary, "--rom-dir", s.rom_dir, "--report-dir", s.report_dir, "--root", s.root };

	if (!s.hosts.empty()) { argv.push_back("--hosts"); argv.push_back(s.hosts); }

	/* the back end watches the directory of each routed file */
	for (Rom_route const &r : s.roms) {
		// prepare_state() has written the inline ROMs, and the component gets its ROM directory as
		// a whole.
		if (r.kind == Rom_route::Kind::INLINE) continue;
		argv.push_back("--rom");
		argv.push_back(r.label + "=" + r.path);
	}

	/* a report routed to a socket goes through a Report session there */
	for (Report_route const &r : s.reports) {
		argv.push_back("--report");
		argv.push_back(r.label + "=" + r.path);
	}

	for (auto const &l : listeners.all) {
		if (l.server != s.name) continue;
		argv.push_back("--serve");
		// For client 'a' and descriptor 7 this gives "Report:a=7". The number means something only
		// if the component inherits that descriptor, so it also goes into 'keep_fds'.
		argv.push_back("Report:" + l.client + "=" + std::to_string(l.fd));
		keep_fds.push_back(l.fd);
	}
	return argv;
}
