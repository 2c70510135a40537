/*
 * Entries of the merged report
 */

#include "report_entry.h"

#include <genode/reconstructible.h>
#include <genode/xml_node.h>

using namespace Report_merger;


namespace {

	/*
	 * The client name comes from a label, which may hold any character:
	 * escape what must not stand in a double-quoted attribute value, so that
	 * a label cannot add attributes or nodes to the merged report. Control
	 * characters become references, which keeps them visible.
	 */
	std::string escaped(char const *s)
	{
		std::string out;
		for (; *s; s++) {
			unsigned char const c = *s;
			switch (c) {
			case '&': out += "&amp;";  break;
			case '<': out += "&lt;";   break;
			case '"': out += "&quot;"; break;
			default:
				if (c < 0x20 || c == 0x7f) {
					static char const hex[] = "0123456789abcdef";
					out += "&#x"; out += hex[c >> 4]; out += hex[c & 15]; out += ';';
				} else out += char(c);
			}
		}
		return out;
	}

	/* the same replacements as Xml_generator::append_sanitized */
	std::string sanitized(char const *s, Genode::size_t len)
	{
		std::string out;
		out.reserve(len);
		for (Genode::size_t i = 0; i < len; i++) {
			switch (s[i]) {
			case 0:    out += "&#x00;"; break;
			case '>':  out += "&gt;";   break;
			case '<':  out += "&lt;";   break;
			case '&':  out += "&amp;";  break;
			case '"':  out += "&quot;"; break;
			case '\'': out += "&apos;"; break;
			default:   out += s[i];
			}
		}
		return out;
	}

	bool named(Node_name const &name) { return name.length() > 1; }
}


Report_entry::Report_entry(Session_label const &client_name, bool content_is_xml)
:
	_xml(content_is_xml), _client_name(escaped(client_name.string()))
{ }


void Report_entry::_take_xml(char const *data, Genode::size_t len)
{
	_text.assign(data, len);

	/* a report that is not well-formed XML is left out of the merged report */
	Genode::Constructible<Genode::Xml_node> node { };
	try { node.construct(_text.data(), _text.size()); }
	catch (Genode::Xml_node::Invalid_syntax const &) { return; }

	_type = node->type();
	node->for_each_attribute([&] (Genode::Xml_attribute const &a) {
		a.with_raw_name([&] (char const *name, Genode::size_t name_len) {
			a.with_raw_value([&] (char const *value, Genode::size_t value_len) {
				_attributes.push_back({ std::string(name, name_len),
				                        std::string(value, value_len) }); }); });
	});

	if (!node->empty_element()) {
		_content_off = Genode::size_t(node->content_base() - _text.data());
		_content_len = node->content_size();
	}
	_present = true;
}


void Report_entry::_take_raw(char const *data, Genode::size_t len)
{
	while (len && data[len - 1] == 0)
		len--;

	/*
	 * As text: verbatim bytes could close the entry and forge entries of
	 * other clients
	 */
	_text = sanitized(data, len);
	_present = true;
}


void Report_entry::take(char const *data, Genode::size_t len)
{
	_present = false;
	_text.clear();
	_type = Node_name();
	_attributes.clear();
	_content_off = _content_len = 0;

	if (!len)
		return;

	if (_xml) _take_xml(data, len);
	else      _take_raw(data, len);
}


void Report_entry::_client_name_attribute(Genode::Xml_generator &xml,
                                          Node_name const &attribute) const
{
	if (named(attribute))
		xml.insert_attribute(attribute.string(), _client_name.c_str());
}


void Report_entry::generate(Node_name const &sub_node, Node_name const &attribute,
                            Genode::Xml_generator &xml) const
{
	if (!_present)
		return;

	if (!_xml) {
		xml.node(sub_node.string(), [&] {
			_client_name_attribute(xml, attribute);
			xml.append(_text.data(), _text.size());
		});
		return;
	}

	xml.node(_type.string(), [&] {

		for (Attribute const &a : _attributes) {

			/* the client name is ours to set, the client cannot claim another */
			if (named(attribute) && a.name == attribute.string())
				continue;

			/* copied as written: the client's document was well-formed */
			xml.insert_attribute(a.name.c_str(), a.value.c_str());
		}

		_client_name_attribute(xml, attribute);

		xml.append(_text.data() + _content_off, _content_len);
	});
}
