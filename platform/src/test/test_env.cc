/*
 * Test back end
 */

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <genode/host_path.h>
#include <genode/root.h>
#include <platform/name_service.h>
#include <platform/test_env.h>

using namespace Platform;
using Genode::uint64_t;

// Simulates the platform inside one test process: ROMs, reports, log and services live in
// containers, and time is a counter that moves only when the test advances it. Test::Env is the
// front: its methods change or read this state, and run() dispatches signals, ready descriptors
// and due timers until nothing is left to do. File descriptors are real and are polled without
// waiting. ROM and timer sessions register their own address here and remove it when destroyed, so
// they must not outlive the back end.
struct Test::Env::Backend : Platform::Backend
{
	struct Rom;
	struct Timer;

	Test::Env &env;

	std::string                 root;
	uint64_t                    now = 0;
	uint64_t                    seq = 0;   /* order of arming among equal deadlines */
	std::vector<Log_line>       log_lines { };
	bool                        echo = getenv("GW_TEST_LOG") != nullptr;

	struct Rom_state
	{
		std::string content;
		bool        present = false;
	};

	std::map<std::string, Rom_state>                rom_states { };
	std::set<std::string>                           refused_roms { };
	std::set<std::string>                           refused_reports { };
	std::map<std::string, std::vector<std::string>> reports { };
	// Labels in the order of their first opening, each once, whereas submission_labels gains an
	// entry with every submit.
	std::vector<std::string>                        report_order { };
	std::vector<std::string>                        submission_labels { };
	// Several sessions may be open under one label, and a change signals each of them.
	std::multimap<std::string, Rom *>               roms { };
	std::set<Timer *>                               timers { };
	std::optional<int>                              exit_value { };
	std::map<std::string, Genode::Root *>           services { };
	/*
	 * epoll watches the file, not its number: closing the file ends the
	 * watch, and a new file under the same number is not watched until it
	 * is watched anew. The file is told by its device and inode.
	 */
	struct Watched_fd
	{
		unsigned                       interest;
		std::function<void(unsigned)>  fn;
		dev_t                          dev;
		ino_t                          ino;

		// A closed descriptor fails fstat and so counts as a different file.
		bool same_file(int fd) const
		{
			struct stat st { };
			return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
		}
	};

	std::map<int, Watched_fd>                       fds { };

	struct Rom : Rom_module
	{
		Backend                          &b;
		std::string                       label;
		Genode::Signal_context_capability cap { };

		Rom(Backend &b, std::string const &label) : b(b), label(label)
		{
			b.roms.emplace(label, this);
		}

		~Rom()
		{
			// Erasing by label would also drop other sessions of the same ROM, so the entry is
			// found by its pointer.
			for (auto it = b.roms.begin(); it != b.roms.end(); ++it) {
				if (it->second == this) {
					b.roms.erase(it);
					break;
				}
			}
		}

		bool fetch(std::string &content) override
		{
			auto it = b.rom_states.find(label);
			// A label never set and a removed ROM look the same to the caller, and 'content' is
			// left untouched.
			if (it == b.rom_states.end() || !it->second.present) return false;
			content = it->second.content;
			return true;
		}

		void sigh(Genode::Signal_context_capability c) override { cap = c; }
	};

	struct Report : Report_sink
	{
		Backend    &b;
		std::string label;

		Report(Backend &b, std::string const &label) : b(b), label(label) { }

		void submit(char const *data, Genode::size_t len) override
		{
			b.reports[label].emplace_back(data, len);
			b.submission_labels.push_back(label);
		}
	};

	struct Timer : Timer_source
	{
		Backend &b;
		Genode::Signal_context_capability cap { };
		bool     armed    = false;
		uint64_t deadline = 0;
		uint64_t period   = 0;
		uint64_t order    = 0;

		Timer(Backend &b) : b(b) { b.timers.insert(this); }
		~Timer() { b.timers.erase(this); }

		void sigh(Genode::Signal_context_capability c) override { cap = c; }

		void _arm(uint64_t us, uint64_t p)
		{
			/* saturate: a huge timeout must not wrap into an early expiry */
			armed    = true;
			// ~b.now is the largest value that can be added to now without overflow. With now =
			// 10, a timeout above the maximum minus 10 gets the maximum as its deadline.
			deadline = us > ~b.now ? ~uint64_t(0) : b.now + us;
			period   = p;
			order    = b.seq++;
		}

		void trigger_once(uint64_t us) override { _arm(us, 0); }

		void trigger_periodic(uint64_t us) override
		{
			// A zero period stops the timer, while trigger_once(0) arms it to be due at the
			// current time.
			if (us == 0) {
				armed = false;
				return;
			}
			_arm(us, us);
		}
	};

	Backend(Test::Env &env) : env(env)
	{
		// mkdtemp replaces the X characters in place, so this must be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/gw-test-root-XXXXXX";
		if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
		root = tmpl;
	}

	~Backend()
	{
		// With an error code, a failed removal is reported there instead of being thrown from the
		// destructor.
		std::error_code ec;
		std::filesystem::remove_all(root, ec);
	}

	void log(Log_level level, char const *text, Genode::size_t len) override
	{
		log_lines.push_back(Log_line { level, std::string(text, len) });
		if (echo) {
			char const *p = level == Log_level::WARNING ? "Warning: " : level == Log_level::ERROR ? "Error: " : "";
			// The length limits the output, since the text need not end with a null byte.
			fprintf(stderr, "[test] %s%.*s\n", p, int(len), text);
		}
	}

	std::unique_ptr<Rom_module> open_rom(Genode::Env &, char const *label) override
	{
		if (refused_roms.count(label)) return nullptr;
		return std::make_unique<Rom>(*this, label);
	}

	std::unique_ptr<Report_sink> open_report(Genode::Env &, char const *label) override
	{
		if (refused_reports.count(label)) return nullptr;
		// The empty entry makes an opened report known before its first submit. Opening the label
		// again keeps its history and its place in the order.
		if (!reports.count(label)) {
			reports[label];
			report_order.push_back(label);
		}
		return std::make_unique<Report>(*this, label);
	}

	std::unique_ptr<Timer_source> open_timer(Genode::Env &) override
	{
		return std::make_unique<Timer>(*this);
	}

	uint64_t now_us() override { return now; }

	// The first exit value stays, later calls are ignored.
	void exit(int value) override { if (!exit_value) exit_value = value; }

	void announce(Genode::Env &, char const *service, Genode::Root &r) override { services[service] = &r; }

	using Platform::Backend::watch_fd;

	void watch_fd(int fd, unsigned interest, std::function<void(unsigned)> fn) override
	{
		struct stat st { };
		if (::fstat(fd, &st) != 0) {
			fds.erase(fd);   /* epoll refuses a closed number */
			return;
		}
		fds[fd] = Watched_fd { interest, std::move(fn), st.st_dev, st.st_ino };
	}
	void unwatch_fd(int fd) override { fds.erase(fd); }

	char const *root_dir() const override { return root.c_str(); }

	void signal_rom(std::string const &label)
	{
		auto range = roms.equal_range(label);
		// The capabilities are copied before the first submit, so signalling does not depend on
		// 'roms' staying unchanged.
		std::vector<Genode::Signal_context_capability> caps;
		for (auto it = range.first; it != range.second; ++it) caps.push_back(it->second->cap);
		for (auto &c : caps) Genode::Signal_transmitter(c).submit();
	}

	/* the armed timer due first at or before 'limit' */
	Timer *next_due(uint64_t limit)
	{
		Timer *best = nullptr;
		for (Timer *t : timers) {
			if (!t->armed || t->deadline > limit) continue;
			// The set is ordered by address, so equal deadlines are decided by arming order: of
			// two timers due at 500 with orders 3 and 7, the one with 3 fires first.
			if (!best || t->deadline < best->deadline
			 || (t->deadline == best->deadline && t->order < best->order)) best = t;
		}
		return best;
	}

	void fire(Timer &t)
	{
		// The next deadline counts from the last one, not from now, so the period does not drift.
		// The fresh order puts the timer behind others already armed for that same deadline.
		if (t.period) {
			t.deadline += t.period;
			t.order = seq++;
		} else {
			t.armed = false;
		}
		Genode::Signal_transmitter(t.cap).submit();
	}

	/* calls the handler of every ready fd once */
	bool poll_fds()
	{
		/* a closed file leaves epoll with no word to its watcher */
		for (auto it = fds.begin(); it != fds.end(); )
			it = it->second.same_file(it->first) ? std::next(it) : fds.erase(it);

		if (fds.empty()) return false;
		std::vector<pollfd> pfds;
		for (auto const &[fd, watched] : fds) {
			short const events = short(((watched.interest & FD_READ)  ? POLLIN  : 0)
			                         | ((watched.interest & FD_WRITE) ? POLLOUT : 0));
			pfds.push_back(pollfd { fd, events, 0 });
		}
		// A timeout of zero only looks at the present state, as waiting would tie the test to real
		// time.
		if (poll(pfds.data(), pfds.size(), 0) <= 0) return false;
		bool any = false;
		for (pollfd const &p : pfds) {
			if (!p.revents) continue;
			auto it = fds.find(p.fd);
			// An earlier handler of this round may have unwatched this number, or closed it and
			// opened another file under it. The polled result would then belong to the wrong file.
			if (it == fds.end() || !it->second.same_file(p.fd)) continue;
			any = true;
			unsigned const ready = ((p.revents & POLLIN)  ? FD_READ  : 0u)
			                     | ((p.revents & POLLOUT) ? FD_WRITE : 0u)
			                     | ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? FD_ERROR : 0u);

			/* a copy: the handler may unwatch its own fd */
			auto fn = it->second.fn;
			// An exception is logged and ends only this handler, so the remaining descriptors
			// still get their turn.
			try {
				fn(ready);
			} catch (...) {
				Genode::error("fd handler raised exception: ", current_exception_name().c_str());
			}
		}
		return any;
	}

	void run()
	{
		/* bounded, so a handler that re-arms itself at zero delay cannot hang a test */
		for (unsigned i = 0; i < 1000000; i++) {
			// Pending signals are drained before descriptors and timers are looked at.
			if (env.ep().dispatch_pending()) continue;

			/*
			 * A due timer after each round of ready fds, as the run back
			 * end's timerfds take their turn among them: an fd that stays
			 * ready (a socket with room to write) must not starve timers.
			 */
			bool const fds_ready = poll_fds();
			// Only timers due at the present time fire here, since the clock stands still during
			// run().
			if (Timer *t = next_due(now)) {
				fire(*t);
				continue;
			}
			if (fds_ready) continue;
			return;
		}
		throw std::runtime_error("test entrypoint does not become idle");
	}
};

Test::Env::Env()
:
	Libc::Env(*(new Backend(*this)), _ep_storage)
{
	// The base class needs a back end before the member _backend exists, so it is allocated in the
	// initializer and handed over here, ahead of the check that may throw.
	_backend.reset(static_cast<Backend *>(&backend()));
	if (current_backend()) throw std::logic_error("only one test environment at a time");
	current_backend(_backend.get());
}

Test::Env::~Env()
{
	// The host table and the current back end are global, so both are reset for the next
	// environment.
	Platform::clear_host_table();
	current_backend(nullptr);
}

void Test::Env::rom(std::string const &label, std::string const &content)
{
	// The content is stored before the signal, so a handler that fetches sees the new state.
	// Setting equal content signals as well.
	_backend->rom_states[label] = Backend::Rom_state { content, true };
	_backend->signal_rom(label);
}

void Test::Env::remove_rom(std::string const &label)
{
	_backend->rom_states[label] = Backend::Rom_state { "", false };
	_backend->signal_rom(label);
}

// Refusals apply to later openings, sessions already open are not affected.
void Test::Env::refuse_rom(std::string const &label)    { _backend->refused_roms.insert(label); }
void Test::Env::refuse_report(std::string const &label) { _backend->refused_reports.insert(label); }

std::vector<std::string> const &Test::Env::reports(std::string const &label) const
{
	// Gives unknown labels something lasting to refer to, without adding an entry for them.
	static std::vector<std::string> const none;
	auto it = _backend->reports.find(label);
	return it == _backend->reports.end() ? none : it->second;
}

std::string Test::Env::last_report(std::string const &label) const
{
	auto const &r = reports(label);
	// No report at all and an empty last report both give an empty string.
	return r.empty() ? std::string() : r.back();
}

std::vector<std::string> Test::Env::report_labels() const { return _backend->report_order; }

std::vector<std::string> const &Test::Env::report_sequence() const { return _backend->submission_labels; }

std::vector<Test::Log_line> const &Test::Env::log() const { return _backend->log_lines; }

std::vector<std::string> Test::Env::log_texts() const
{
	std::vector<std::string> texts;
	for (auto const &l : _backend->log_lines) texts.push_back(l.text);
	return texts;
}

bool Test::Env::logged(Log_level level, std::string const &text) const
{
	// Matches the whole text, not a part of it, and without the "Warning: " or "Error: " prefix.
	for (auto const &l : _backend->log_lines) if (l.level == level && l.text == text) return true;
	return false;
}

void Test::Env::clear_log() { _backend->log_lines.clear(); }

void Test::Env::run() { _backend->run(); }

void Test::Env::advance_us(uint64_t us)
{
	uint64_t const target = _backend->now + us;
	// Work pending at the old time is finished first, as it may arm timers that fall within the
	// step.
	_backend->run();
	// Time jumps from deadline to deadline. From 0 with a period of 100, advancing by 250 fires at
	// 100 and 200 and ends at 250. A timer that the handler at 200 arms for 30 still fires, at
	// 230.
	while (Backend::Timer *t = _backend->next_due(target)) {
		_backend->now = t->deadline;
		_backend->fire(*t);
		_backend->run();
	}
	_backend->now = target;
	_backend->run();
}

uint64_t Test::Env::now_us() const { return _backend->now; }

unsigned Test::Env::armed_timers() const
{
	unsigned n = 0;
	// Periodic timers stay counted after firing, one-shot timers do not.
	for (auto *t : _backend->timers) n += t->armed;
	return n;
}

std::optional<int> Test::Env::exit_value() const { return _backend->exit_value; }

std::string Test::Env::root() const { return _backend->root; }

std::string Test::Env::host_path(std::string const &path) const
{
	return Platform::host_path(path.c_str()).string();
}

void Test::Env::write_file(std::string const &path, std::string const &content)
{
	std::filesystem::path p = host_path(path);
	std::filesystem::create_directories(p.parent_path());
	std::ofstream out(p, std::ios::binary | std::ios::trunc);
	out << content;
	// A failed open also leaves the stream in a failed state, so this check covers it.
	if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string Test::Env::read_file(std::string const &path) const
{
	std::ifstream in(host_path(path), std::ios::binary);
	if (!in) throw std::runtime_error("cannot read " + host_path(path));
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void Test::Env::set_hosts(std::string const &table)
{
	std::string error;
	if (!Platform::set_host_table(table, error)) throw std::invalid_argument("host table: " + error);
}

Genode::Root *Test::Env::service(char const *name) const
{
	auto it = _backend->services.find(name);
	// Null until the service is announced. The object still belongs to whoever announced it.
	return it == _backend->services.end() ? nullptr : it->second;
}
