/*
 * init's status document
 */

#include "status.h"
#include "log.h"
#include "supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace Init;

namespace {

	// Makes text fit for a double-quoted XML attribute, the only place document() puts it, so a
	// single quote can stay as it is; 'R&D' becomes 'R&amp;D'.
	std::string escaped(std::string const &text)
	{
		std::string out;
		for (char c : text) {
			switch (c) {
			case '&': out += "&amp;";  break;
			case '<': out += "&lt;";   break;
			case '>': out += "&gt;";   break;
			case '"': out += "&quot;"; break;
			default:  out += c;
			}
		}
		return out;
	}
}


std::string Status_file::document(std::vector<Status_entry> const &entries)
{
	std::string doc = "<init>\n";
	for (Status_entry const &e : entries) {
		doc += "\t<component name=\"" + escaped(e.name) + "\" binary=\"" + escaped(e.binary) + "\"";
		// Running is tested first because a restarted component still carries the wait status of
		// its previous run. The negative value has to be ruled out before the wait macros decode
		// it.
		if (e.running)
			doc += " state=\"running\" pid=\"" + std::to_string(e.pid) + "\"";
		else if (e.wait_status < 0)
			doc += " state=\"not started\"";
		else if (WIFSIGNALED(e.wait_status))
			doc += " state=\"killed\" signal=\"" + std::to_string(WTERMSIG(e.wait_status)) + "\"";
		else
			doc += " state=\"exited\" exit=\"" + std::to_string(WEXITSTATUS(e.wait_status)) + "\"";
		doc += " restarts=\"" + std::to_string(e.restarts) + "\"/>\n";
	}
	return doc + "</init>\n";
}


void Status_file::write(std::vector<Status_entry> const &entries)
{
	std::string const doc = document(entries);
	// The temporary file lies beside the target, so the rename stays within one file system and
	// replaces the document in one step.
	std::string const temp = _path + ".new";

	// Logs only the first failure of a row; the temporary file goes either way, and unlink's
	// result is ignored because it may not exist yet.
	auto failed = [&] (std::string const &what) {
		if (!_failed)
			error_line("cannot write status '" + _path + "': " + what);
		_failed = true;
		unlink(temp.c_str());
	};

	std::error_code ec;
	std::filesystem::create_directories(std::filesystem::path(_path).parent_path(), ec);
	if (ec) { failed(ec.message()); return; }

	/* readable by the components, which may run as other users of the group */
	int const fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
	if (fd < 0) { failed(strerror(errno)); return; }
	ssize_t const n = ::write(fd, doc.data(), doc.size());
	// Saved before close(), which may overwrite errno.
	int const write_errno = errno;
	::close(fd);
	if (n != (ssize_t)doc.size()) { failed(n < 0 ? strerror(write_errno) : "short write"); return; }
	if (rename(temp.c_str(), _path.c_str()) != 0) { failed(strerror(errno)); return; }

	// A success after a failure is announced and lets the next failure be logged again.
	if (_failed) log_line("[init] status '" + _path + "' written again");
	_failed = false;
}


void Supervisor::_publish_status()
{
	std::vector<Status_entry> entries;
	for (Component const &c : _components) {
		// The child pointer is null after a failed start or before a delayed first run.
		bool const running = c.child && c.child->running();
		entries.push_back({ c.start.name,
		                    std::filesystem::path(c.start.binary).filename().string(),
		                    running, running ? c.child->pid() : -1,
		                    c.wait_status, c.restarts });
	}
	_status.write(entries);
}
