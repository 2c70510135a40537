/*
 * Text output and the print overloads used by log and String
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Genode {

	using size_t = std::size_t;
	using uint8_t = std::uint8_t;
	using uint16_t = std::uint16_t;
	using uint32_t = std::uint32_t;
	using uint64_t = std::uint64_t;
	using int64_t = std::int64_t;
	using addr_t = std::uintptr_t;

	/* Sink for text that the print overloads reduce their arguments to. Narrow integers and float
	   are widened to the few overloads declared without a body here, objects print themselves
	   through their own print method, and argument lists are printed from left to right. A new
	   sink has to supply only out_char. */
	struct Output
	{
		virtual ~Output() { }
		virtual void out_char(char c) = 0;
		virtual void out_string(char const *str, size_t n = ~size_t(0));
	};

	void print(Output &, char const *);
	void print(Output &, char *);
	void print(Output &, void const *);
	void print(Output &, bool);
	void print(Output &, char);
	void print(Output &, unsigned long long);
	void print(Output &, long long);
	void print(Output &, double);
	inline void print(Output &o, float v)          { print(o, double(v)); }
	/* Sends a uint8_t to the integer overload instead of the char one. */
	inline void print(Output &o, unsigned char v)  { print(o, (unsigned long long)v); }
	inline void print(Output &o, signed char v)    { print(o, (long long)v); }
	inline void print(Output &o, unsigned short v) { print(o, (unsigned long long)v); }
	inline void print(Output &o, short v)          { print(o, (long long)v); }
	inline void print(Output &o, unsigned v)       { print(o, (unsigned long long)v); }
	inline void print(Output &o, int v)            { print(o, (long long)v); }
	inline void print(Output &o, unsigned long v)  { print(o, (unsigned long long)v); }
	inline void print(Output &o, long v)           { print(o, (long long)v); }

	/* objects with a 'print(Output &) const' method */
	template <typename T>
	requires requires (T const &t, Output &o) { t.print(o); }
	void print(Output &o, T const &t) { t.print(o); }

	/* several arguments printed one after the other */
	template <typename HEAD, typename... TAIL>
	requires (sizeof...(TAIL) > 0)
	void print(Output &o, HEAD const &head, TAIL const &... tail)
	{
		print(o, head);
		/* Recurses with one argument less; the last one no longer satisfies the constraint and
		   goes to a single-argument overload. */
		print(o, tail...);
	}

	/* output into a fixed buffer, cut at its end */
	class Buffer_output : public Output
	{
		private:

			char  *_dst;
			size_t _capacity;   /* including the terminating zero */
			size_t _len = 0;

		public:

			Buffer_output(char *dst, size_t capacity) : _dst(dst), _capacity(capacity)
			{
				/* With capacity 0 the buffer is never touched. */
				if (_capacity) _dst[0] = 0;
			}

			void out_char(char c) override
			{
				/* Keeps one byte for the terminator and silently drops the rest: capacity 4 stores
				   three characters, and at _len 3 the test 3 + 1 >= 4 holds. */
				if (_len + 1 >= _capacity) return;
				_dst[_len++] = c;
				/* Terminating after each character keeps the buffer a valid string at any moment. */
				_dst[_len] = 0;
			}

			size_t length() const { return _len; }
	};
}
