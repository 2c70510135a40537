/*
 * Sessions, session labels and session arguments
 *
 * Arguments are a comma-separated list of key=value, e.g.
 * 'label="init -> a", buffer_size=8K'.
 */
#pragma once

#include <genode/string.h>
#include <genode/exception.h>

namespace Genode {

	struct Session
	{
		virtual ~Session() { }
	};

	/* "<parent> -> <child> -> <label>" */
	class Session_label : public String<160>
	{
		public:

			using String<160>::String;
			Session_label() { }
			Session_label(String<160> const &s) : String<160>(s) { }

			/* the text after the last " -> ", or the whole label */
			Session_label last_element() const;

			/* the text before the first " -> ", or the whole label */
			Session_label prefix() const;
	};

	class Arg
	{
		private:

			char const *_value     = nullptr;   /* nullptr: not present */
			size_t      _value_len = 0;

		public:

			Arg() { }
			Arg(char const *value, size_t len) : _value(value), _value_len(len) { }

			bool valid() const { return _value != nullptr; }

			/*
			 * Decimal or "0x" hexadecimal, with an optional "K", "M" or "G"
			 * suffix. 'default_value' when absent, malformed or negative.
			 */
			unsigned long ulong_value(unsigned long default_value) const;
			long long_value(long default_value) const;
			bool bool_value(bool default_value) const;

			/* value without enclosing quotes, cut to 'dst_len' - 1 */
			void string(char *dst, size_t dst_len, char const *default_value) const;
	};

	struct Arg_string
	{
		static Arg find_arg(char const *args, char const *key);
	};

	Session_label label_from_args(char const *args);
}
