/*
 * Test back end: a component environment driven by the test
 *
 * Everything runs in the test process. The test sets ROMs, constructs the
 * component's 'Main' with this environment, runs the entrypoint until
 * idle, advances virtual time, and inspects log lines, reports, the exit
 * value and files below 'root()'. One environment may exist at a time.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>
#include <genode/component.h>
#include <platform/backend.h>

namespace Platform::Test {

	struct Log_line
	{
		Log_level   level;
		std::string text;

		bool operator == (Log_line const &o) const { return level == o.level && text == o.text; }
	};

	class Env : public Libc::Env
	{
		private:

			struct Backend;

			Genode::Entrypoint       _ep_storage { };
			std::unique_ptr<Backend> _backend;

		public:

			Env();
			~Env();

			/* ROMs: set or change (signals the ROM's handler), remove, refuse */
			void rom(std::string const &label, std::string const &content);
			void remove_rom(std::string const &label);
			void refuse_rom(std::string const &label);

			/* every submission of report 'label', oldest first */
			std::vector<std::string> const &reports(std::string const &label) const;

			/* the newest submission; empty if there was none */
			std::string last_report(std::string const &label) const;

			/* the labels of all opened reports */
			std::vector<std::string> report_labels() const;

			/* the label of every submission of any report, oldest first */
			std::vector<std::string> const &report_sequence() const;

			void refuse_report(std::string const &label);

			/* captured log lines in order */
			std::vector<Log_line> const &log() const;
			std::vector<std::string> log_texts() const;
			bool logged(Log_level level, std::string const &text) const;
			void clear_log();

			/* dispatches signals (and watched fds) until nothing is pending */
			void run();

			/* advances virtual time, firing due timers in order of expiry */
			void advance_us(Genode::uint64_t us);
			void advance_ms(Genode::uint64_t ms) { advance_us(ms * 1000); }
			Genode::uint64_t now_us() const;

			/* number of armed timers */
			unsigned armed_timers() const;

			/* value given to 'parent().exit', if any */
			std::optional<int> exit_value() const;

			/* the component's "/" on the host (a temporary directory) */
			std::string root() const;
			std::string host_path(std::string const &path) const;

			/* files in the component's file system */
			void write_file(std::string const &path, std::string const &content);
			std::string read_file(std::string const &path) const;

			/* host table as in /etc/hosts (see platform/API.md) */
			void set_hosts(std::string const &table);

			/* the root announced for 'service', or nullptr */
			Genode::Root *service(char const *name) const;
	};
}
