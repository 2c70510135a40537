/*
 * Read-only view of an XML node in a buffer
 *
 * The node does not own the buffer. Construction checks that the node is
 * well-formed and throws Invalid_syntax otherwise; it never reads beyond
 * the given length nor past the first zero byte. Attribute values and
 * content are raw: references are not decoded. Comments are skipped.
 */
#pragma once

#include <genode/exception.h>
#include <genode/string.h>
#include <limits>

namespace Genode {

	class Xml_node;

	class Xml_attribute
	{
		private:

			friend class Xml_node;

			char const *_name;
			size_t      _name_len;
			char const *_value;       /* between the quotes */
			size_t      _value_len;

			Xml_attribute(char const *name, size_t name_len, char const *value, size_t value_len)
			: _name(name), _name_len(name_len), _value(value), _value_len(value_len) { }

		public:

			struct Nonexistent_attribute : Exception { };

			using Name = String<64>;

			Name name() const { return Name(Cstring(_name, _name_len)); }

			/* the whole name as written, where 'name()' cuts it */
			template <typename FN>
			void with_raw_name(FN const &fn) const { fn(_name, _name_len); }
			bool has_type(char const *name) const;

			bool has_value(char const *value) const;

			template <typename FN>
			void with_raw_value(FN const &fn) const { fn(_value, _value_len); }

			char const *value_base() const { return _value; }
			size_t      value_size() const { return _value_len; }

			/* parses the value; false (and 'out' unchanged) if it does not parse */
			bool value(bool &out) const;
			bool value(long long &out) const;
			bool value(unsigned long long &out) const;
			bool value(double &out) const;

			template <typename T>
			requires std::is_integral_v<T>
			bool value(T &out) const
			{
				if constexpr (std::is_signed_v<T>) {
					long long v;
					if (!value(v) || v < (long long)std::numeric_limits<T>::min()
					              || v > (long long)std::numeric_limits<T>::max()) return false;
					out = T(v);
				} else {
					unsigned long long v;
					if (!value(v) || v > (unsigned long long)std::numeric_limits<T>::max()) return false;
					out = T(v);
				}
				return true;
			}

			bool value(float &out) const
			{
				double v; if (!value(v)) return false; out = float(v); return true;
			}

			/* the raw value, cut to N-1 characters */
			template <size_t N>
			bool value(String<N> &out) const { out = String<N>(Cstring(_value, _value_len)); return true; }
	};

	class Xml_node
	{
		public:

			struct Invalid_syntax       : Exception { };
			struct Nonexistent_sub_node : Exception { };
			using  Nonexistent_attribute = Xml_attribute::Nonexistent_attribute;

			using Type = String<64>;

		private:

			char const *_addr     = nullptr;  /* '<' of the start tag */
			size_t      _size     = 0;        /* whole node */
			size_t      _name_len = 0;
			size_t      _content_off = 0;     /* from _addr */
			size_t      _content_len = 0;
			bool        _empty_element = false;

			/* nodes found while parsing content, in order */
			Xml_node(char const *addr, size_t max_len, unsigned depth);

			template <typename FN>
			bool _for_each_attribute(FN const &fn) const;   /* fn returns true to stop */

			/* calls fn(Xml_node const &) for sub-nodes until it returns true */
			template <typename FN>
			bool _for_each_sub(FN const &fn) const
			{
				char const *p = _addr + _content_off;
				size_t left = _content_len;
				for (;;) {
					size_t skip = _skip_to_sub_node(p, left);
					p += skip; left -= skip;
					if (!left) return false;
					Xml_node sub(p, left, 1);
					if (fn(sub)) return true;
					p += sub._size; left -= sub._size;
				}
			}

			/* bytes of text and comments before the next sub-node (or all) */
			static size_t _skip_to_sub_node(char const *p, size_t len);

			void _parse(char const *addr, size_t max_len, unsigned depth);

		public:

			/* the node at 'addr', after leading white space, comments and declarations */
			Xml_node(char const *addr, size_t max_len = ~size_t(0));

			Type type() const { return Type(Cstring(_addr + 1, _name_len)); }
			bool has_type(char const *type) const;

			char const *addr() const { return _addr; }
			size_t      size() const { return _size; }

			char const *content_base() const { return _addr + _content_off; }
			size_t      content_size() const { return _content_len; }

			/* true for '<a/>', false for '<a></a>' */
			bool empty_element() const { return _empty_element; }

			template <typename FN>
			void with_raw_node(FN const &fn) const { fn(_addr, _size); }

			template <typename FN>
			void with_raw_content(FN const &fn) const { fn(content_base(), _content_len); }

			/* the raw content cut to the string's capacity */
			template <typename STRING>
			STRING decoded_content() const { return STRING(Cstring(content_base(), _content_len)); }

			/* attributes */

			unsigned num_attributes() const;
			bool has_attribute(char const *name) const;

			Xml_attribute attribute(char const *name) const;
			Xml_attribute attribute(unsigned idx) const;

			template <typename FN>
			void for_each_attribute(FN const &fn) const
			{
				_for_each_attribute([&] (Xml_attribute const &a) { fn(a); return false; });
			}

			/*
			 * The attribute's value as the type of 'default_value', or
			 * 'default_value' when it is absent or does not parse.
			 * Booleans are "true"/"yes" and "false"/"no".
			 */
			template <typename T>
			T attribute_value(char const *name, T const &default_value) const
			{
				T result = default_value;
				_for_each_attribute([&] (Xml_attribute const &a) {
					if (!a.has_type(name)) return false;
					if (!a.value(result)) result = default_value;
					return true;
				});
				return result;
			}

			/* sub-nodes (comments are not sub-nodes) */

			unsigned num_sub_nodes() const;
			bool has_sub_node(char const *type) const;

			Xml_node sub_node(unsigned idx = 0) const;
			Xml_node sub_node(char const *type) const;

			template <typename FN>
			void for_each_sub_node(FN const &fn) const
			{
				_for_each_sub([&] (Xml_node const &n) { fn(n); return false; });
			}

			template <typename FN>
			void for_each_sub_node(char const *type, FN const &fn) const
			{
				_for_each_sub([&] (Xml_node const &n) {
					if (n.has_type(type)) fn(n);
					return false; });
			}

			/* calls 'fn' with the first sub-node of 'type', or 'missing_fn' */
			template <typename FN, typename MISSING_FN>
			void with_sub_node(char const *type, FN const &fn, MISSING_FN const &missing_fn) const
			{
				bool found = _for_each_sub([&] (Xml_node const &n) {
					if (!n.has_type(type)) return false;
					fn(n); return true; });
				if (!found) missing_fn();
			}

			template <typename FN>
			void with_optional_sub_node(char const *type, FN const &fn) const
			{
				with_sub_node(type, fn, [] { });
			}

			/* byte-wise comparison of the raw nodes */
			bool differs_from(Xml_node const &other) const;

			void print(Output &out) const { out.out_string(_addr, _size); }
	};

	template <typename FN>
	bool Xml_node::_for_each_attribute(FN const &fn) const
	{
		/* attributes were validated at construction, so scanning is simple */
		char const *p   = _addr + 1 + _name_len;
		char const *end = _addr + _content_off;
		auto is_space = [] (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
		for (;;) {
			while (p < end && is_space(*p)) p++;
			if (p >= end || *p == '>' || *p == '/') return false;
			char const *name = p;
			while (p < end && *p != '=' && !is_space(*p)) p++;
			size_t name_len = size_t(p - name);
			while (p < end && *p != '"') p++;
			char const *value = ++p;
			while (p < end && *p != '"') p++;
			Xml_attribute attr(name, name_len, value, size_t(p - value));
			p++;
			if (fn(attr)) return true;
		}
	}
}
