/*
 * Run back end: epoll loop, ROM files, report files, timerfds
 */

#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <genode/root.h>
#include <platform/descriptors.h>
#include <platform/run.h>
#include "inotify.h"
#include "report_file.h"
#include "run_backend.h"
#include "whole_file.h"

using namespace Platform;
using namespace Platform::Run;
using Genode::uint64_t;

// Drives a component from one epoll loop and gives it ROMs, reports and timers backed by host
// files and timerfds. Each event source registers a descriptor and a handler through watch_fd;
// run() waits for readiness, calls the handlers and lets the entrypoint dispatch the signals they
// submit. Inotify and the timers feed the same loop, so handlers run one after another on the
// thread that calls run(). Timer and ROM objects refer back to the backend or its Inotify and must
// be destroyed before it.
uint64_t Run::monotonic_us()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

void Run::create_parent_directories(std::string const &path)
{
	// For "/a/b/c" this makes "/a" and "/a/b", not the last component. Results are ignored: an
	// existing directory is fine, and a real failure shows when the caller opens its file.
	for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; pos++)
		mkdir(path.substr(0, pos).c_str(), 0755);
}

int Run::write_atomically(std::string const &path, char const *data, Genode::size_t len)
{
	create_parent_directories(path);
	// The temporary file sits beside the target because rename works only within one file system;
	// the process id keeps processes writing the same path apart.
	std::string const tmp = path + ".tmp." + std::to_string(getpid());

	/* reports may carry secrets: readable by the owner only */
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0) return errno;
	int err = 0;
	// write may take just a part of the data, so the loop continues at 'done'. A result of 0
	// becomes EIO, which keeps the loop from spinning without progress.
	for (Genode::size_t done = 0; !err && done < len; ) {
		ssize_t n = write(fd, data + done, len - done);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) err = errno;
		else if (n == 0) err = EIO;
		else done += Genode::size_t(n);
	}
	/* a full file system may only show at close */
	if (close(fd) != 0 && !err) err = errno;
	// Renaming comes last, so readers find either the old content or the complete new one. After
	// an error the old file stays in place.
	if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
	if (err) unlink(tmp.c_str());
	return err;
}

namespace {

	struct Rom_file : Rom_module
	{
		Inotify          &inotify;
		Inotify::Watch    watch;
		std::string const label;
		int               unreadable = 0;   /* cause last logged */

		Rom_file(Inotify &inotify, std::string const &path, char const *label)
		: inotify(inotify), label(label)
		{
			watch.path = path;
		}

		// Inotify keeps a pointer to 'watch', which must not outlive this object.
		~Rom_file() { inotify.remove(watch); }

		/*
		 * A missing file is a ROM without content yet. One that is there
		 * but cannot be read (a directory, no permission) reads as empty
		 * too, but is named, once per cause.
		 */
		bool fetch(std::string &content) override
		{
			int err = 0;
			bool const read = read_whole_file(watch.path.c_str(), content, &err);
			int const cause = read || err == ENOENT ? 0 : err;
			if (cause && cause != unreadable)
				Genode::error("cannot read ROM '", label.c_str(), "' from '", watch.path.c_str(),
				              "': ", Platform::descriptor_problem(cause).c_str());
			unreadable = cause;
			return read;
		}

		void sigh(Genode::Signal_context_capability cap) override
		{
			// Drops the old watch first; an invalid capability therefore just ends the signalling.
			inotify.remove(watch);
			watch.sigh = cap;
			if (cap.valid()) inotify.add(watch);
		}
	};

	struct Timer_fd : Timer_source
	{
		/* the poll period of the components: the grid periodic timers share */
		static constexpr uint64_t TICK_US = 10000;

		Run::Backend &backend;
		int fd;
		Genode::Signal_context_capability cap { };

		Timer_fd(Run::Backend &backend)
		: backend(backend), fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
		{
			if (fd < 0) {
				Genode::error("could not open Timer session: ", Platform::descriptor_problem(errno).c_str());
				throw Genode::Service_denied();
			}
			backend.watch_fd(fd, [this] {
				uint64_t expirations;
				if (read(fd, &expirations, sizeof(expirations)) == sizeof(expirations))
					Genode::Signal_transmitter(cap).submit();
			});
		}

		~Timer_fd()
		{
			// Must precede close: epoll needs the open descriptor to remove it, and the handler
			// captures 'this'.
			backend.unwatch_fd(fd);
			close(fd);
		}

		void sigh(Genode::Signal_context_capability c) override { cap = c; }

		// Relative programming; 1500000 us becomes 1 s and 500000000 ns. An interval of 0 makes
		// the timer fire once.
		void _set(uint64_t value_us, uint64_t interval_us)
		{
			itimerspec its { };
			/* zero would disarm: expire as soon as possible instead */
			its.it_value.tv_sec     = time_t(value_us / 1000000);
			its.it_value.tv_nsec    = value_us ? long(value_us % 1000000) * 1000 : 1;
			its.it_interval.tv_sec  = time_t(interval_us / 1000000);
			its.it_interval.tv_nsec = long(interval_us % 1000000) * 1000;
			/* replaces the previous programming and its unread expiries */
			timerfd_settime(fd, 0, &its, nullptr);
		}

		void trigger_once(uint64_t us) override { _set(us, 0); }

		void trigger_periodic(uint64_t us) override
		{
			if (us == 0) {
				itimerspec its { };
				timerfd_settime(fd, 0, &its, nullptr);
				return;
			}
			// A period off the 10 ms grid, such as 2500 us, runs from the moment of the call.
			if (us % TICK_US) {
				_set(us, us);
				return;
			}

			/*
			 * Periods of whole ticks run on one grid of the monotonic clock,
			 * so the 200 ms and 1 s timers expire together with the 10 ms
			 * poll instead of waking the process apart. The first expiry is
			 * rounded up to the grid, never earlier than asked.
			 */
			timespec now { };
			clock_gettime(CLOCK_MONOTONIC, &now);
			uint64_t const tick_ns = TICK_US * 1000;
			// With now at 1.234567 s and a period of 200 ms, the sum 1.434567 s is rounded up to
			// 1.44 s; later expiries follow at 1.64 s, 1.84 s and so on.
			uint64_t const first_ns = ((uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec)
			                           + us * 1000 + tick_ns - 1) / tick_ns) * tick_ns;
			itimerspec its { };
			its.it_value.tv_sec     = time_t(first_ns / 1000000000);
			its.it_value.tv_nsec    = long(first_ns % 1000000000);
			its.it_interval.tv_sec  = time_t(us / 1000000);
			its.it_interval.tv_nsec = long(us % 1000000) * 1000;
			timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr);
		}
	};
}

Run::Backend::Backend(Config const &config, Genode::Entrypoint &ep)
:
	_config(config), _ep(ep), _epoll_fd(epoll_create1(EPOLL_CLOEXEC)),
	_inotify(std::make_unique<Inotify>()), _start_us(monotonic_us())
{
	watch_fd(_inotify->fd(), [this] { _inotify->handle_events(); });
}

Run::Backend::~Backend()
{
	// The Inotify member closes its descriptor only after this body, so it is still open here.
	unwatch_fd(_inotify->fd());
	close(_epoll_fd);
}

// An explicit route wins over the ROM directory.
std::string Run::Backend::rom_path(char const *label) const
{
	auto it = _config.rom_routes.find(label);
	return it != _config.rom_routes.end() ? it->second : _config.rom_dir + "/" + label;
}

std::string Run::Backend::report_path(char const *label) const
{
	auto it = _config.report_routes.find(label);
	return it != _config.report_routes.end() ? it->second : _config.report_dir + "/" + label;
}

void Run::Backend::log(Log_level level, char const *text, Genode::size_t len)
{
	char const *prefix = level == Log_level::WARNING ? "Warning: "
	                   : level == Log_level::ERROR   ? "Error: " : "";
	std::string line = prefix;
	line.append(text, len);
	line += '\n';
	/* one write per line, so lines of several processes do not mix */
	(void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::unique_ptr<Rom_module> Run::Backend::open_rom(Genode::Env &, char const *label)
{
	return std::make_unique<Rom_file>(*_inotify, rom_path(label), label);
}

std::unique_ptr<Report_sink> Run::Backend::open_report(Genode::Env &env, char const *label)
{
	std::string const path = report_path(label);
	// A registered factory is asked first; if it returns null, the report goes to a file.
	if (auto const &factory = report_sink_factory())
		if (Report_sink *sink = factory(env, label, path.c_str()))
			return std::unique_ptr<Report_sink>(sink);
	return std::make_unique<Report_file>(env.ep(), path);
}

std::unique_ptr<Timer_source> Run::Backend::open_timer(Genode::Env &)
{
	return std::make_unique<Timer_fd>(*this);
}

uint64_t Run::Backend::now_us() { return monotonic_us() - _start_us; }

// Merely records the request, and run() returns once the current handler is done. The first value
// stays, later calls are ignored.
void Run::Backend::exit(int value)
{
	if (_exit_requested) return;
	_exit_requested = true;
	_exit_value = value;
}

void Run::Backend::announce(Genode::Env &env, char const *service, Genode::Root &root)
{
	if (auto const &hook = announce_hook()) hook(env, service, root);
	else Genode::warning("service '", service, "' announced, but no transport serves it");
}

void Run::Backend::watch_fd(int fd, unsigned interest, std::function<void(unsigned)> fn)
{
	bool const known = _fds.count(fd);
	_fds[fd] = std::move(fn);
	epoll_event ev { };
	ev.events = ((interest & FD_READ)  ? EPOLLIN  : 0u)
	          | ((interest & FD_WRITE) ? EPOLLOUT : 0u);
	ev.data.fd = fd;

	/* a number closed without unwatching left epoll with the file: new for it */
	if (epoll_ctl(_epoll_fd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0
	 && known && errno == ENOENT)
		epoll_ctl(_epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

void Run::Backend::unwatch_fd(int fd)
{
	if (!_fds.erase(fd)) return;
	epoll_ctl(_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void Run::Backend::run()
{
	epoll_event events[32];
	while (!_exit_requested) {
		while (!_exit_requested && _ep.dispatch_pending());
		if (_exit_requested) break;

		int n = epoll_wait(_epoll_fd, events, 32, _ep.signals_pending() ? 0 : -1);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) {
			Genode::error("epoll_wait failed: ", errno);
			_exit_requested = true;
			_exit_value = 1;
			break;
		}

		for (int i = 0; i < n && !_exit_requested; i++) {
			/* an earlier handler of this round may have removed the fd */
			auto it = _fds.find(events[i].data.fd);
			if (it == _fds.end()) continue;
			/* a copy: the handler may unwatch its own fd */
			auto fn = it->second;
			unsigned const e = events[i].events;
			unsigned const ready = ((e & EPOLLIN)  ? FD_READ  : 0u)
			                     | ((e & EPOLLOUT) ? FD_WRITE : 0u)
			                     | ((e & (EPOLLERR | EPOLLHUP)) ? FD_ERROR : 0u);
			try {
				fn(ready);
			} catch (...) {
				Genode::error("fd handler raised exception: ", current_exception_name().c_str());
			}
			while (!_exit_requested && _ep.dispatch_pending());
		}
	}
}
