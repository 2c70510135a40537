/*
 * Absolute, normalised paths of bounded length
 *
 * A relative text is taken relative to 'pwd' ("/" by default), an empty one
 * becomes "/". "." and ".." elements and repeated or trailing slashes are
 * removed. The parent of "/a" is "/", and "/" is its own parent.
 */
#pragma once

#include <genode/string.h>

namespace Genode {

	/* normalises 'path' (relative to 'pwd') into dst of capacity 'cap' */
	void path_normalise(char *dst, size_t cap, char const *path, char const *pwd);

	/* removes the last element of the normalised path in place */
	void path_strip_last_element(char *path);

	template <size_t N>
	class Path
	{
		private:

			char _buf[N];

		public:

			Path(char const *path = "", char const *pwd = nullptr)
			{
				path_normalise(_buf, N, path, pwd);
			}

			template <size_t M>
			Path(String<M> const &path, char const *pwd = nullptr)
			: Path(path.string(), pwd) { }

			char const *base()   const { return _buf; }
			char const *string() const { return _buf; }
			size_t      length() const { return strlen(_buf) + 1; }
			size_t      max_len() const { return N; }

			bool equals(char const *other) const { return strcmp(_buf, other) == 0; }
			template <size_t M>
			bool equals(Path<M> const &other) const { return equals(other.base()); }

			bool operator == (char const *other) const { return equals(other); }
			template <size_t M>
			bool operator == (Path<M> const &other) const { return equals(other.base()); }

			bool has_single_element() const
			{
				return _buf[1] != 0 && !std::strchr(_buf + 1, '/');
			}

			void strip_last_element() { path_strip_last_element(_buf); }

			/* the last element without its slash, empty for "/" */
			char const *last_element() const
			{
				char const *s = std::strrchr(_buf, '/');
				return s ? s + 1 : _buf;
			}

			void keep_only_last_element()
			{
				String<N> last(last_element());
				path_normalise(_buf, N, last.string(), nullptr);
			}

			/* appends 'element' (relative) and normalises again */
			void append_element(char const *element)
			{
				String<N> joined { Cstring(_buf), "/", Cstring(element) };
				path_normalise(_buf, N, joined.string(), nullptr);
			}

			void append(char const *text)
			{
				String<N> joined { Cstring(_buf), Cstring(text) };
				path_normalise(_buf, N, joined.string(), nullptr);
			}

			void print(Output &out) const { out.out_string(_buf); }
	};
}
