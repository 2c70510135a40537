/*
 * Run back end: one Linux process per component
 */
#pragma once

#include <map>
#include <string>
#include <vector>
#include <genode/component.h>
#include <platform/backend.h>

namespace Platform::Run {

	struct Config
	{
		std::string rom_dir;
		std::string report_dir;
		std::string root = "/";
		std::map<std::string, std::string> rom_routes;     /* label -> host file */
		std::map<std::string, std::string> report_routes;  /* label -> host file */
	};

	class Inotify;

	class Backend : public Platform::Backend
	{
		private:

			Config                                const _config;
			Genode::Entrypoint                         &_ep;
			int                                         _epoll_fd;
			std::map<int, std::function<void(unsigned)>> _fds { };
			std::unique_ptr<Inotify>                    _inotify;
			Genode::uint64_t                            _start_us;
			bool                                        _exit_requested = false;
			int                                         _exit_value = 0;

		public:

			Backend(Config const &config, Genode::Entrypoint &ep);
			~Backend();

			/* runs the entrypoint until the component asks to exit */
			void run();

			bool exit_requested() const { return _exit_requested; }
			int  exit_value()     const { return _exit_value; }

			std::string rom_path(char const *label) const;
			std::string report_path(char const *label) const;

			void log(Log_level, char const *, Genode::size_t) override;
			std::unique_ptr<Rom_module>   open_rom(Genode::Env &, char const *label) override;
			std::unique_ptr<Report_sink>  open_report(Genode::Env &, char const *label) override;
			std::unique_ptr<Timer_source> open_timer(Genode::Env &) override;
			Genode::uint64_t now_us() override;
			void exit(int value) override;
			void announce(Genode::Env &, char const *service, Genode::Root &) override;
			using Platform::Backend::watch_fd;
			void watch_fd(int fd, unsigned interest, std::function<void(unsigned)> fn) override;
			void unwatch_fd(int fd) override;
			char const *root_dir() const override { return _config.root.c_str(); }
	};

	/* monotonic clock in microseconds */
	Genode::uint64_t monotonic_us();

	/*
	 * Writes 'data' to 'path' atomically (temp file + rename), creating
	 * directories; returns 0 or the errno value of the failing step
	 */
	int write_atomically(std::string const &path, char const *data, Genode::size_t len);

	/* creates the directories leading to 'path' */
	void create_parent_directories(std::string const &path);
}
