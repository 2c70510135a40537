/*
 * JSON document model over json-c
 *
 * A 'JSON::Object' is a handle on a json-c value. Owning handles hold one
 * json-c reference each, borrowed handles (from 'at' and 'for_each_member')
 * hold none and are valid only while their container lives. Copies never
 * copy the document: all handles on a value see the same tree.
 *
 * The model is inline and compiled by the library and its users alike, so a
 * handle can cross the library boundary. Only the XML conversions live in
 * cloudlink.lib.so.
 */

#pragma once

#include <json-c/json.h>

#include <genode/exception.h>
#include <genode/log.h>
#include <genode/string.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace Genode {
	class Xml_node;
	class Expanding_reporter;
}

namespace JSON {

	/* raised after one error line has been logged */
	struct Exception : Genode::Exception { };

	class Object;
	class Parser;

	/* log the failure and raise */
	template <typename... ARGS>
	[[noreturn]] inline void raise(ARGS const &... args)
	{
		Genode::error("JSON: ", args...);
		throw Exception();
	}

	inline json_object *checked_alloc(json_object *obj)
	{
		if (!obj)
			raise("out of memory");
		return obj;
	}
}


class JSON::Object
{
	private:

		json_object *_obj;
		bool         _owned;
		json_type    _type;

		/* borrowed view on a member, valid while this container lives */
		Object _lookup(char const *key) const
		{
			json_object *value = json_object_object_get(_obj, key);
			if (!value)
				raise("no such key: '", key, "'");
			return Object(value, false);
		}

	public:

		/**
		 * New empty JSON object
		 */
		Object() : Object(checked_alloc(json_object_new_object()), true) { }

		/**
		 * Wrap an existing value
		 *
		 * \param owned  true: take over one reference the caller holds,
		 *               false: borrowed view
		 */
		Object(json_object *obj, bool owned)
		: _obj(obj), _owned(owned), _type(json_object_get_type(obj)) { }

		Object(Object const &other)
		: _obj(other._obj), _owned(other._owned), _type(other._type)
		{
			if (_owned)
				json_object_get(_obj);
		}

		Object &operator = (Object const &other)
		{
			if (this == &other)
				return *this;

			/*
			 * Reference the source before releasing the target, so that a
			 * source that lives inside the target survives the assignment.
			 */
			if (other._owned)
				json_object_get(other._obj);
			if (_owned)
				json_object_put(_obj);

			_obj   = other._obj;
			_owned = other._owned;
			_type  = other._type;
			return *this;
		}

		~Object()
		{
			if (_owned)
				json_object_put(_obj);
		}

		static Object string(char const *text)
		{
			return Object(checked_alloc(json_object_new_string(text ? text : "")), true);
		}

		static Object int64(int64_t value)
		{
			return Object(checked_alloc(json_object_new_int64(value)), true);
		}

		static Object boolean(bool value)
		{
			return Object(checked_alloc(json_object_new_boolean(value)), true);
		}

		static Object array()
		{
			return Object(checked_alloc(json_object_new_array()), true);
		}

		json_type type() const { return _type; }

		/**
		 * True if the member exists and is not JSON null
		 *
		 * False as well for a handle that is not an object.
		 */
		bool has(char const *key) const
		{
			return json_object_object_get(_obj, key) != nullptr;
		}

		/**
		 * Owning handle on a member
		 */
		Object get(char const *key) const
		{
			json_object *value = _lookup(key)._obj;
			return Object(json_object_get(value), true);
		}

		void expect(json_type type) const
		{
			if (_type != type)
				raise("not an instance of '", json_type_to_name(type), "'");
		}

		/**
		 * True for a string that holds a zero byte ("\u0000")
		 *
		 * Taken as C string, it would end at the zero and name something
		 * else, so such a string is malformed input.
		 */
		bool holds_zero_byte() const
		{
			return _type == json_type_string
			    && Genode::size_t(json_object_get_string_len(_obj))
			       != Genode::strlen(json_object_get_string(_obj));
		}

		/**
		 * String value of a member, cut to N-1 characters
		 */
		template <Genode::size_t N>
		Genode::String<N> string_value(char const *key) const
		{
			Object const value = _lookup(key);
			value.expect(json_type_string);
			if (value.holds_zero_byte())
				raise("zero byte in value of '", key, "'");
			return Genode::String<N>(json_object_get_string(value._obj));
		}

		/**
		 * String value of a member, or 'fallback' if it is absent or null
		 */
		template <Genode::size_t N>
		Genode::String<N> string_value(char const *key, char const *fallback) const
		{
			if (!has(key))
				return Genode::String<N>(fallback);
			return string_value<N>(key);
		}

		/*
		 * json-c asserts on arrays operations of other values, so 'length',
		 * 'at', 'set' and 'append' check the type first.
		 */

		unsigned length() const
		{
			expect(json_type_array);
			return unsigned(json_object_array_length(_obj));
		}

		/**
		 * Borrowed view on an array element, null for an index out of range
		 */
		Object at(unsigned index) const
		{
			expect(json_type_array);
			return Object(json_object_array_get_idx(_obj, index), false);
		}

		/**
		 * Add a member or replace its value in place
		 */
		void set(char const *key, Object const &value)
		{
			expect(json_type_object);
			if (json_object_object_add(_obj, key, json_object_get(value._obj)) != 0) {
				json_object_put(value._obj);
				raise("out of memory");
			}
		}

		void append(Object const &value)
		{
			expect(json_type_array);
			if (json_object_array_add(_obj, json_object_get(value._obj)) != 0) {
				json_object_put(value._obj);
				raise("out of memory");
			}
		}

		bool equals(Object const &other) const
		{
			return json_object_equal(_obj, other._obj) != 0;
		}

		/**
		 * String itself, or the JSON text of any other value
		 *
		 * Valid while the value is neither changed nor released.
		 */
		char const *text() const
		{
			/* json-c gives no text for the null value */
			return _obj ? json_object_get_string(_obj) : "null";
		}

		/**
		 * 'text' as sent on the wire: the same document without the spaces
		 * and the escaped slashes of json-c's default form
		 *
		 * Valid as 'text', whose pointer it makes invalid.
		 */
		char const *compact_text() const
		{
			if (!_obj) return "null";
			if (_type == json_type_string) return json_object_get_string(_obj);
			return json_object_to_json_string_ext(_obj, JSON_C_TO_STRING_PLAIN
			                                          | JSON_C_TO_STRING_NOSLASHESCAPE);
		}

		/**
		 * Call 'fn(char const *key, Object const &value)' for each member
		 *
		 * The values are borrowed views.
		 */
		template <typename FN>
		void for_each_member(FN const &fn) const
		{
			if (_type != json_type_object)
				return;

			for (lh_entry *e = json_object_get_object(_obj)->head; e; ) {
				lh_entry *next = e->next;
				fn((char const *)lh_entry_k(e),
				   Object((json_object *)lh_entry_v(e), false));
				e = next;
			}
		}

		/**
		 * Publish the XML-shaped object as XML report
		 *
		 * \throw Exception  object cannot be transformed, nothing published
		 */
		void xml(Genode::Expanding_reporter &reporter) const;
};


namespace JSON {

	/**
	 * True if a member name in the JSON text holds an escaped zero byte
	 *
	 * json-c cuts member names at a zero byte, so the parsed document no
	 * longer tells them apart from the shorter name. The text must be one
	 * value that json-c accepted: strings in double or single quotes,
	 * comments where blanks may stand.
	 */
	inline bool zero_byte_in_key(char const *text, Genode::size_t length)
	{
		Genode::size_t i = 0;

		auto starts = [&] (char const *s) {
			Genode::size_t const n = Genode::strlen(s);
			return i <= length && length - i >= n && Genode::memcmp(text + i, s, n) == 0; };

		/* blanks and comments, up to the next token */
		auto skip_blanks = [&] {
			while (i < length) {
				char const c = text[i];
				if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
					i++;
				else if (starts("/*")) {
					i += 2;
					while (i < length && !starts("*/")) i++;
					i += 2;
				}
				else if (starts("//")) {
					while (i < length && text[i] != '\n') i++;
				}
				else return;
			}
		};

		while (i < length) {
			char const c = text[i];

			if (c == '/' && (starts("/*") || starts("//"))) {
				skip_blanks();
				continue;
			}

			i++;
			if (c != '"' && c != '\'')
				continue;

			bool zero = false;
			while (i < length && text[i] != c) {
				if (text[i] == '\\') {
					i++;
					if (starts("u0000"))
						zero = true;
				}
				i++;
			}
			i++;

			if (!zero)
				continue;

			/* a string followed by a colon names a member */
			skip_blanks();
			if (i < length && text[i] == ':')
				return true;
		}
		return false;
	}
}


class JSON::Parser
{
	private:

		json_tokener *_tokenizer;

	public:

		Parser() : _tokenizer(json_tokener_new())
		{
			if (!_tokenizer)
				raise("failed to create tokenizer");
		}

		~Parser() { json_tokener_free(_tokenizer); }

		Parser(Parser const &) = delete;
		Parser &operator = (Parser const &) = delete;

		/**
		 * Parse JSON text
		 *
		 * \throw Exception  no complete JSON value in the text
		 */
		Object parse(char const *text, Genode::size_t length)
		{
			json_object   *obj  = nullptr;
			Genode::size_t used = 0;
			if (length <= Genode::size_t(INT_MAX)) {
				obj  = json_tokener_parse_ex(_tokenizer, text, int(length));
				used = json_tokener_get_parse_end(_tokenizer);

				/*
				 * A number or literal at the very end is complete only
				 * once json-c sees what follows. A blank, not a zero
				 * byte: json-c ends a comment at a zero byte (see below).
				 */
				if (!obj && json_tokener_get_error(_tokenizer) == json_tokener_continue)
					obj = json_tokener_parse_ex(_tokenizer, " ", 1);
			}

			/* every text stands alone, never continue a previous one */
			json_tokener_reset(_tokenizer);

			Object const result(obj, true);

			/*
			 * At a zero byte in a comment, json-c hands out the value
			 * inside and leaves the outer ones unfinished. No JSON text
			 * holds a zero byte.
			 */
			used = used < length ? used : length;
			if (!obj || std::memchr(text, 0, used))
				raise("failed to parse '", Genode::Cstring(text, length), "'");

			if (zero_byte_in_key(text, used))
				raise("zero byte in a key of '", Genode::Cstring(text, length), "'");
			return result;
		}

		/**
		 * Parse a whole JSON text
		 *
		 * \throw Exception  no complete JSON value in the text
		 */
		Object parse(std::string const &text) { return parse(text.data(), text.size()); }

		/**
		 * XML-shaped JSON of an XML node
		 */
		static Object parse(Genode::Xml_node const &node);
};
