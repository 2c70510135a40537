/*
 * XML generator writing into a caller-provided buffer
 *
 * Sub-nodes are placed on their own lines, indented by one tab per level;
 * a node without content is written as an empty-element tag. Exceeding the
 * buffer throws Buffer_exceeded.
 */
#pragma once

#include <genode/exception.h>
#include <type_traits>
#include <genode/string.h>

namespace Genode {

	class Xml_generator
	{
		public:

			struct Buffer_exceeded : Exception { };

		private:

			struct Node_state
			{
				Node_state *parent;
				char const *name;
				unsigned    depth;
				size_t      attr_pos;       /* where the next attribute goes */
				bool        start_tag_open = true;
				bool        has_content    = false;
				bool        last_was_node  = false;
			};

			char       *_dst;
			size_t      _capacity;
			size_t      _used = 0;
			Node_state *_curr = nullptr;

			void _out(char const *s, size_t n);
			void _out(char c) { _out(&c, 1); }
			void _out(char const *s) { _out(s, strlen(s)); }
			void _insert(size_t pos, char const *s, size_t n);
			void _close_start_tag();
			bool _begin_text(char const *str, size_t &len);
			void _begin(Node_state &state, char const *name);
			void _end(Node_state &state);
			void _attribute(char const *name, char const *value, size_t len, bool escape_quote);

			template <typename FN>
			void _node(char const *name, FN const &fn)
			{
				Node_state state { .parent = _curr, .name = name, .depth = 0, .attr_pos = 0 };
				_begin(state, name);
				try {
					if constexpr (std::is_invocable_v<FN const &, Xml_generator &>) fn(*this);
					else fn();
				}
				catch (...) { _curr = state.parent; throw; }
				_end(state);
			}

		public:

			template <typename FN>
			Xml_generator(char *dst, size_t dst_len, char const *node_name, FN const &fn)
			: _dst(dst), _capacity(dst_len)
			{
				_node(node_name, fn);
				if (_used < _capacity) _dst[_used] = 0;
			}

			Xml_generator(Xml_generator const &) = delete;
			Xml_generator &operator = (Xml_generator const &) = delete;

			template <typename FN>
			void node(char const *name, FN const &fn) { _node(name, fn); }
			void node(char const *name) { _node(name, [] { }); }

			template <size_t N, typename FN>
			void node(String<N> const &name, FN const &fn) { _node(name.string(), fn); }

			/*
			 * Attribute value written as given, except that a double quote
			 * becomes "&quot;" so the document stays well-formed.
			 */
			void attribute(char const *name, char const *value);
			void attribute(char const *name, bool value) { attribute(name, value ? "true" : "false"); }
			void attribute(char const *name, long long value);
			void attribute(char const *name, unsigned long long value);
			void attribute(char const *name, double value);
			void attribute(char const *name, int v)           { attribute(name, (long long)v); }
			void attribute(char const *name, long v)          { attribute(name, (long long)v); }
			void attribute(char const *name, unsigned v)      { attribute(name, (unsigned long long)v); }
			void attribute(char const *name, unsigned long v) { attribute(name, (unsigned long long)v); }

			template <size_t N>
			void attribute(char const *name, String<N> const &value) { attribute(name, value.string()); }

			/* attribute value inserted exactly as given, without any escaping */
			void insert_attribute(char const *name, char const *value);

			/* raw bytes, no escaping */
			void append(char const *str, size_t len = ~size_t(0));

			/*
			 * Text with zero byte, '>', '<', '&', '"' and '\'' replaced by
			 * "&#x00;", "&gt;", "&lt;", "&amp;", "&quot;" and "&apos;"
			 */
			void append_sanitized(char const *str, size_t len = ~size_t(0));

			/* printable arguments as sanitized text */
			template <typename... ARGS>
			void append_content(ARGS const &... args)
			{
				struct Out : Output {
					Xml_generator &g;
					Out(Xml_generator &g) : g(g) { }
					void out_char(char c) override { g.append_sanitized(&c, 1); }
				} out(*this);
				print(out, args...);
			}

			/* bytes written so far */
			size_t used() const { return _used; }
	};
}
