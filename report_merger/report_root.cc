/*
 * The merger's Report service and the entries of the merged report
 */

#include "report_root.h"


using namespace Report_merger;


// Manages the merger's sessions and turns them into entries of the merged report. Creating or
// closing a session changes the queue first and then asks for an update, which comes back through
// generate() and walks the queue. Closed sessions may stay queued until a client with the same
// label returns.
Report_root::~Report_root()
{
	while (!_sessions.empty())
		_sessions.head([&] (Session_element &e) { _remove(e); });
}


void Report_root::_remove(Session_element &e)
{
	// The session is looked up first, since the queue element that leads to it is freed before it.
	Report_session_component *session = &e.object();
	_sessions.remove(e);
	Genode::destroy(_heap, &e);
	Genode::destroy(_heap, session);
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
	// 1 becomes 4096 and 5000 becomes 8192, while 0 stays 0. A request within 4095 of the largest
	// value wraps to a small number, which the comparison below detects.
	Genode::size_t const buffer_size = (requested + 4095) & ~Genode::size_t(4095);
	if (buffer_size < requested)
		throw Genode::Insufficient_ram_quota();

	Report_session_component *session = nullptr;
	try {
		session = new (_heap)
			Report_session_component(_env, label, buffer_size, _updateable, _content_is_xml);
	}
	catch (Genode::Out_of_ram const &) { throw Genode::Insufficient_ram_quota(); }

	// Until it is queued, nothing else refers to the session, so a failure here has to free it.
	try { _sessions.enqueue(*new (_heap) Session_element(*session)); }
	catch (...) { Genode::destroy(_heap, session); throw Genode::Insufficient_ram_quota(); }

	// The new session has nothing to list yet, but a kept report it replaced disappears now.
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


void Report_root::generate(Node_name const &sub_node, Node_name const &attribute,
                           Genode::Xml_generator &xml) const
{
	_sessions.for_each([&] (Session_element &e) {
		Report_session_component const &session = e.object();
		if (session.length())
			session.entry().generate(sub_node, attribute, xml);
	});
}
