/*
 * Bounded strings and C-string helpers
 */
#pragma once

#include <genode/output.h>
#include <cstring>

namespace Genode {

	inline size_t strlen(char const *s) { return s ? std::strlen(s) : 0; }

	/* compares at most 'len' characters as unsigned bytes */
	inline int strcmp(char const *a, char const *b, size_t len = ~size_t(0))
	{
		for (; len && *a && *a == *b; a++, b++, len--);
		return len ? int((unsigned char)*a) - int((unsigned char)*b) : 0;
	}

	inline void *memcpy(void *dst, void const *src, size_t n) { return std::memcpy(dst, src, n); }
	inline void *memset(void *dst, int c, size_t n)           { return std::memset(dst, c, n); }
	inline int   memcmp(void const *a, void const *b, size_t n) { return std::memcmp(a, b, n); }

	/* copies at most 'dst_len - 1' characters and always terminates */
	inline void copy_cstring(char *dst, char const *src, size_t dst_len)
	{
		if (!dst_len) return;
		size_t i = 0;
		for (; src && src[i] && i + 1 < dst_len; i++) dst[i] = src[i];
		dst[i] = 0;
	}

	/* a view of a zero-terminated string, optionally limited in length */
	class Cstring
	{
		private:

			char const *_str;
			size_t      _len;

		public:

			Cstring(char const *str) : _str(str), _len(strlen(str)) { }

			Cstring(char const *str, size_t max_len) : _str(str), _len(0)
			{
				while (_str && _len < max_len && _str[_len]) _len++;
			}

			size_t length() const { return _len; }
			char const *string() const { return _str; }

			void print(Output &out) const { if (_str) out.out_string(_str, _len); }
	};

	/*
	 * String of capacity N: holds at most N-1 characters plus the terminator.
	 * Longer input is cut. As in the framework, 'length()' counts the
	 * terminating zero: an empty string has length 1.
	 */
	template <size_t N>
	class String
	{
		static_assert(N > 0);

		private:

			char   _buf[N];
			size_t _len = 0;   /* characters without the terminator */

			template <size_t> friend class String;

		public:

			constexpr static size_t capacity() { return N; }

			String() { _buf[0] = 0; }

			String(char const *s) { copy_cstring(_buf, s, N); _len = strlen(_buf); }
			String(char *s) : String((char const *)s) { }

			String(String const &other) : _len(other._len) { memcpy(_buf, other._buf, _len + 1); }

			String &operator = (String const &other)
			{
				if (this != &other) { _len = other._len; memcpy(_buf, other._buf, _len + 1); }
				return *this;
			}

			/* concatenation of printable arguments */
			template <typename... ARGS>
			requires (sizeof...(ARGS) > 0) && (sizeof...(ARGS) > 1 ||
			         !(std::is_convertible_v<ARGS const &, char const *> && ...))
			String(ARGS const &... args)
			{
				Buffer_output out(_buf, N);
				Genode::print(out, args...);
				_len = out.length();
			}

			/* characters plus the terminating zero */
			size_t length() const { return _len + 1; }

			/* true when the string holds at least one character */
			bool valid() const { return _len > 0; }

			char const *string() const { return _buf; }

			void print(Output &out) const { out.out_string(_buf, _len); }

			bool operator == (char const *other) const { return strcmp(_buf, other ? other : "") == 0; }
			bool operator != (char const *other) const { return !(*this == other); }

			template <size_t M>
			bool operator == (String<M> const &other) const { return strcmp(_buf, other._buf) == 0; }
			template <size_t M>
			bool operator != (String<M> const &other) const { return !(*this == other); }

			/* byte-wise unsigned order */
			template <size_t M>
			bool operator < (String<M> const &other) const { return strcmp(_buf, other._buf) < 0; }
			template <size_t M>
			bool operator > (String<M> const &other) const { return strcmp(_buf, other._buf) > 0; }
	};
}
