/*
 * Change signals of ROM files
 */

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <vector>
#include "inotify.h"

using namespace Platform::Run;

// Maps kernel events on directories to signals for the files awaited in them. Arming a Watch
// records its directories in w.armed and in the _watches multimap, and these two must stay in
// step. handle_events collects the affected watches, arms each of them afresh and then submits its
// signal. The multimap holds plain pointers, so a Watch must be removed before it is destroyed.
static uint32_t const MASK = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE
                           | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

Inotify::Inotify() : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { }

Inotify::~Inotify() { if (_fd >= 0) close(_fd); }

void Inotify::_arm(Watch &w, std::string const &path)
{
	/* watch the deepest existing directory on the way to the file */
	std::string dir = path, awaited;
	// Climbs until a directory exists. For /a/b/c with only /a present, the first round tries /a/b
	// awaiting "c", the second settles on /a awaiting "b". Once b appears, arming again moves on
	// to /a/b.
	for (;;) {
		size_t slash = dir.rfind('/');
		if (slash == std::string::npos) return;
		awaited = dir.substr(slash + 1);
		dir = slash ? dir.substr(0, slash) : "/";
		struct stat st;
		if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
		// The root is its own parent here, so without this return the loop would not end.
		if (dir == "/") return;
	}
	// The kernel returns the same descriptor for a directory already watched, so several watches
	// can share one wd.
	int wd = inotify_add_watch(_fd, dir.c_str(), MASK);
	if (wd < 0) return;
	for (Watch::Armed const &a : w.armed)
		if (a.wd == wd && a.awaited == awaited) return;
	w.armed.push_back({ wd, awaited });
	_watches.emplace(wd, &w);
}

void Inotify::_arm(Watch &w)
{
	_arm(w, w.path);

	/* the final target of a symbolic link, re-resolved at every change */
	struct stat st;
	if (lstat(w.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
	// A dangling link yields null and leaves just the link's own directory watched.
	if (char *target = realpath(w.path.c_str(), nullptr)) {
		_arm(w, target);
		free(target);
	}
}

void Inotify::_disarm(Watch &w)
{
	for (Watch::Armed const &a : w.armed) {
		auto range = _watches.equal_range(a.wd);
		// Drops one entry per armed record; the break is needed because erase invalidates the
		// iterator.
		for (auto it = range.first; it != range.second; ++it)
			if (it->second == &w) { _watches.erase(it); break; }
		// Other watches may still rely on this descriptor, so the kernel watch goes with its last
		// user.
		if (!_watches.count(a.wd)) inotify_rm_watch(_fd, a.wd);
	}
	w.armed.clear();
}

void Inotify::add(Watch &w) { _arm(w); }

void Inotify::remove(Watch &w) { _disarm(w); }

void Inotify::handle_events()
{
	alignas(inotify_event) char buf[8192];
	std::vector<Watch *> affected;
	for (;;) {
		ssize_t n = read(_fd, buf, sizeof(buf));
		if (n <= 0) break;
		for (char *p = buf; p < buf + n; ) {
			inotify_event const *ev = (inotify_event const *)p;
			p += sizeof(inotify_event) + ev->len;
			auto range = _watches.equal_range(ev->wd);
			for (auto it = range.first; it != range.second; ++it) {
				Watch *w = it->second;
				bool const self = ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
				bool awaited = false;
				for (Watch::Armed const &a : w->armed)
					awaited |= a.wd == ev->wd && ev->len && a.awaited == ev->name;
				if ((self || awaited) && std::find(affected.begin(), affected.end(), w) == affected.end())
					affected.push_back(w);
			}
		}
	}
	// Done after reading, since arming changes the multimap iterated above.
	for (Watch *w : affected) {
		/* the watched directory may have changed: a deeper one appeared */
		_disarm(*w);
		_arm(*w);
		Genode::Signal_transmitter(w->sigh).submit();
	}
}
