/*
 * Log output at three levels
 *
 * Each call forms one line. The back end decides where it goes: stderr
 * with "Warning: " / "Error: " prefixes, or the test's capture.
 */
#pragma once

#include <genode/output.h>
#include <genode/hex.h>
#include <genode/string.h>

namespace Platform {

	enum class Log_level { LOG, WARNING, ERROR };

	/*
	 * Collects one log line, then hands it to the back end
	 *
	 * Messages carry bytes from outside (file names, identities, payloads):
	 * their control characters are written escaped ("\n", "\r", "\t",
	 * "\xHH"), so that a message can neither forge further log lines nor
	 * reach the terminal with escape sequences. The C1 controls (U+0080 to
	 * U+009F, which terminals may act on like ESC) are escaped byte by byte
	 * too. Backslashes stay as they are: the escaped form is for reading,
	 * and applying it twice changes nothing.
	 */
	class Log_line_output : public Genode::Output
	{
		private:

			enum { CAPACITY = 16 * 1024 };
			char             _buf[CAPACITY];
			Genode::size_t   _len = 0;
			bool             _full = false;
			bool             _lead_c2 = false;   /* may start a C1 control */
			Log_level        _level;

			void _append(char const *s, Genode::size_t n);
			void _escaped(unsigned char c);

		public:

			Log_line_output(Log_level level) : _level(level) { }
			~Log_line_output();

			void out_char(char c) override { _escaped((unsigned char)c); }
			void out_string(char const *s, Genode::size_t n) override;
	};
}

namespace Genode {

	template <typename... ARGS>
	void log(ARGS const &... args)
	{
		Platform::Log_line_output out(Platform::Log_level::LOG);
		if constexpr (sizeof...(ARGS) > 0) print(out, args...);
	}

	template <typename... ARGS>
	void warning(ARGS const &... args)
	{
		Platform::Log_line_output out(Platform::Log_level::WARNING);
		if constexpr (sizeof...(ARGS) > 0) print(out, args...);
	}

	template <typename... ARGS>
	void error(ARGS const &... args)
	{
		Platform::Log_line_output out(Platform::Log_level::ERROR);
		if constexpr (sizeof...(ARGS) > 0) print(out, args...);
	}
}
