/*
 * Hexadecimal output of integers
 */
#pragma once

#include <genode/output.h>

namespace Genode {

	/* Captures an integer or enum as a 64-bit pattern with its formatting choices, for print to
	   render later. */
	class Hex
	{
		public:

			enum Prefix { PREFIX, OMIT_PREFIX };
			enum Pad    { PAD, NO_PAD };

		private:

			unsigned long long _value;
			unsigned           _digits;   /* digits of the type, for padding */
			Prefix             _prefix;
			Pad                _pad;

		public:

			/* Widening a negative value sets all upper bits, so the mask cuts it back to the
			   type's width: an 8-bit -1 is kept as 0xff. */
			template <typename T>
			requires (std::is_integral_v<T> || std::is_enum_v<T>) && (!std::is_same_v<T, bool>)
			explicit Hex(T value, Prefix prefix = PREFIX, Pad pad = NO_PAD)
			:
				_value((unsigned long long)value &
				       (sizeof(T) >= 8 ? ~0ULL : ((1ULL << (sizeof(T) * 8)) - 1))),
				_digits(unsigned(sizeof(T) * 2)), _prefix(prefix), _pad(pad)
			{ }

			void print(Output &out) const;
	};
}
