/*
 * The merger's Report service and the entries of the merged report
 */

#include "report_root.h"

#include <genode/reconstructible.h>
#include <genode/xml_node.h>

#include <string>

using namespace Report_merger;


Report_root::~Report_root()
{
	while (!_sessions.empty())
		_sessions.head([&] (Session_element &e) { _remove(e); });
}


void Report_root::_remove(Session_element &e)
{
	Report_session_component *session = &e.object();
	_sessions.remove(e);
	Genode::destroy(_element_alloc, &e);
	Genode::destroy(_session_alloc, session);
}


Report_session_component *Report_root::_create_session(char const *args)
{
	Session_label const label = Genode::label_from_args(args);

	/* a client that comes back replaces the report it left behind */
	_sessions.for_each([&] (Session_element &e) {
		if (!e.object().open() && e.object().label() == label)
			_remove(e);
	});

	/* rounded up to whole pages; 0 when absent, malformed or negative */
	Genode::size_t const requested =
		Genode::Arg_string::find_arg(args, "buffer_size").ulong_value(0);
	Genode::size_t const buffer_size = (requested + 4095) & ~Genode::size_t(4095);
	if (buffer_size < requested)
		throw Genode::Insufficient_ram_quota();

	Report_session_component *session = nullptr;
	try {
		session = new (_session_alloc)
			Report_session_component(_env, label, buffer_size, _updateable);
	}
	catch (Genode::Out_of_ram const &) { throw Genode::Insufficient_ram_quota(); }

	try { _sessions.enqueue(*new (_element_alloc) Session_element(*session)); }
	catch (...) { Genode::destroy(_session_alloc, session); throw Genode::Insufficient_ram_quota(); }

	_updateable.update();
	return session;
}


void Report_root::_destroy_session(Report_session_component *session)
{
	if (_keep_closed_sessions) {
		session->mark_closed();
	} else {
		Session_element *found = nullptr;
		_sessions.for_each([&] (Session_element &e) {
			if (&e.object() == session) found = &e; });
		if (!found)
			throw Genode::Element_not_found();
		_remove(*found);
	}
	_updateable.update();
}


namespace {

	/*
	 * The client name comes from a label, which may hold any character:
	 * escape what would end the attribute value or start markup, so that a
	 * label cannot add attributes or nodes to the merged report
	 */
	std::string escaped(char const *s)
	{
		std::string out;
		for (; *s; s++) {
			unsigned char const c = *s;
			switch (c) {
			case '&': out += "&amp;";  break;
			case '<': out += "&lt;";   break;
			case '>': out += "&gt;";   break;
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

	bool named(Node_name const &name) { return name.length() > 1; }

	void client_name_attribute(Genode::Xml_generator &xml, Node_name const &attribute,
	                           Report_session_component const &session)
	{
		if (named(attribute))
			xml.insert_attribute(attribute.string(), escaped(session.client_name().string()).c_str());
	}
}


void Report_root::_generate_xml_entry(Report_session_component const &session,
                                      Node_name const &attribute,
                                      Genode::Xml_generator &xml) const
{
	/*
	 * Parsed and copied from a private copy: the client can write its buffer
	 * at any time, and a change between the check and the copy could make
	 * the merged report malformed
	 */
	std::string const report(session.content(), session.length());

	/* a report that is not well-formed XML is left out of the merged report */
	Genode::Constructible<Genode::Xml_node> node { };
	try { node.construct(report.data(), report.size()); }
	catch (Genode::Xml_node::Invalid_syntax const &) { return; }

	Node_name const type = node->type();

	xml.node(type.string(), [&] {

		node->for_each_attribute([&] (Genode::Xml_attribute const &a) {

			/* the client name is ours to set, the client cannot claim another */
			if (named(attribute) && a.has_type(attribute.string()))
				return;

			/* copied as written: the client's document was well-formed */
			a.with_raw_value([&] (char const *value, Genode::size_t len) {
				xml.insert_attribute(a.name().string(), std::string(value, len).c_str()); });
		});

		client_name_attribute(xml, attribute, session);

		if (!node->empty_element())
			node->with_raw_content([&] (char const *start, Genode::size_t len) {
				xml.append(start, len); });
	});
}


void Report_root::_generate_raw_entry(Report_session_component const &session,
                                      Node_name const &sub_node,
                                      Node_name const &attribute,
                                      Genode::Xml_generator &xml) const
{
	Genode::size_t length = session.length();
	char const *content = session.content();
	while (length && content[length - 1] == 0)
		length--;

	xml.node(sub_node.string(), [&] {
		client_name_attribute(xml, attribute, session);

		/*
		 * As text: verbatim bytes could close the entry and forge entries of
		 * other clients
		 */
		xml.append_sanitized(content, length);
	});
}


void Report_root::generate(Node_name const &sub_node, Node_name const &attribute,
                           Genode::Xml_generator &xml) const
{
	_sessions.for_each([&] (Session_element &e) {
		Report_session_component const &session = e.object();
		if (!session.length())
			return;
		if (_content_is_xml)
			_generate_xml_entry(session, attribute, xml);
		else
			_generate_raw_entry(session, sub_node, attribute, xml);
	});
}
