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

	/* collects one log line, then hands it to the back end */
	class Log_line_output : public Genode::Output
	{
		private:

			enum { CAPACITY = 16 * 1024 };
			char             _buf[CAPACITY];
			Genode::size_t   _len = 0;
			Log_level        _level;

		public:

			Log_line_output(Log_level level) : _level(level) { }
			~Log_line_output();

			void out_char(char c) override { if (_len < CAPACITY) _buf[_len++] = c; }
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
