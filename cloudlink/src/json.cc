/*
 * Conversions between XML nodes and XML-shaped JSON
 *
 * An XML node is a JSON object with "@type" (the node type), one string
 * member per attribute, and "@content" (the array of sub-node objects, or the
 * raw text).
 */

#include <cloudlink/json.h>

#include <genode/reporter.h>
#include <genode/xml_generator.h>
#include <genode/xml_node.h>

using Genode::Cstring;

namespace {

	using Name = Genode::String<64>;

	JSON::Object json_string(char const *start, Genode::size_t length)
	{
		if (length > Genode::size_t(INT_MAX))
			JSON::raise("out of memory");

		return JSON::Object(JSON::checked_alloc(json_object_new_string_len(start, int(length))), true);
	}

	/*
	 * Keys and types from outside become XML names. Anything but name
	 * characters would change the structure of the generated document.
	 */
	bool valid_xml_name(char const *name)
	{
		auto start = [] (char c) {
			return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };

		auto other = [&] (char c) {
			return start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };

		if (!name || !start(*name))
			return false;

		for (char const *c = name + 1; *c; c++)
			if (!other(*c))
				return false;

		return true;
	}

	[[noreturn]] void cannot_transform(char const *reason)
	{
		JSON::raise("can't transform to XML, ", reason);
	}

	/* write attributes and content of 'object' into the open node */
	void _generate_xml_node(JSON::Object const &object, Genode::Xml_generator &xml)
	{
		/* attributes first, whatever the member order */
		object.for_each_member([&] (char const *key, JSON::Object const &) {

			if (key[0] == '@')
				return;

			JSON::Object const value = object.get(key);
			if (value.type() != json_type_string)
				cannot_transform("non-string attribute");

			if (!valid_xml_name(key))
				cannot_transform("invalid attribute name");

			/* cut at the zero, the value would say something else */
			if (value.holds_zero_byte())
				cannot_transform("zero byte in attribute value");

			/*
			 * The value is attribute text already (references such as
			 * "&amp;" pass unchanged). The generator escapes only a double
			 * quote, which would otherwise end the value early.
			 */
			xml.attribute(key, value.text());
		});

		if (!object.has("@content"))
			return;

		JSON::Object const content = object.get("@content");

		switch (content.type()) {

		case json_type_string:
			{
				if (content.holds_zero_byte())
					cannot_transform("zero byte in @content");

				char const *text = content.text();
				xml.append_sanitized(text, Genode::strlen(text));
				return;
			}

		case json_type_array:
			for (unsigned i = 0; i < content.length(); i++) {

				JSON::Object const element = content.at(i);
				if (!element.has("@type"))
					cannot_transform("missing @type");

				JSON::Object const type = element.get("@type");
				if (type.type() != json_type_string)
					cannot_transform("non-string @type");

				if (type.holds_zero_byte() || !valid_xml_name(type.text()))
					cannot_transform("invalid @type");

				xml.node(type.text(), [&] { _generate_xml_node(element, xml); });
			}
			return;

		default:
			cannot_transform("@content must be string or list");
		}
	}
}


JSON::Object JSON::Parser::parse(Genode::Xml_node const &node)
{
	Object result;

	result.set("@type", Object::string(Name(node.type()).string()));

	node.for_each_attribute([&] (Genode::Xml_attribute const &attribute) {
		attribute.with_raw_value([&] (char const *start, Genode::size_t length) {
			result.set(Name(attribute.name()).string(), json_string(start, length)); });
	});

	if (node.num_sub_nodes() > 0) {
		Object content = Object::array();
		node.for_each_sub_node([&] (Genode::Xml_node const &sub_node) {
			content.append(parse(sub_node)); });

		if (content.length() > 0)
			result.set("@content", content);

		return result;
	}

	node.with_raw_content([&] (char const *start, Genode::size_t length) {
		if (length > 0)
			result.set("@content", json_string(start, length)); });

	return result;
}


void JSON::Object::xml(Genode::Expanding_reporter &reporter) const
{
	if (_type != json_type_object)
		raise("can't transform to XML, not an object");

	reporter.generate([&] (Genode::Xml_generator &xml) { _generate_xml_node(*this, xml); });
}
