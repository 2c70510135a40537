/*
 * The merger's Report service: creates, keeps and closes sessions
 */

#pragma once

#include "report_session.h"

#include <genode/list.h>
#include <genode/root.h>
#include <genode/xml_generator.h>

namespace Report_merger {

	/* Declares the service that owns the client sessions and writes their reports into one
	   document. Sessions enter a queue when they are created, and the order of that queue is the
	   order of the entries. Changes to the queue are passed on through the updateable object,
	   whose owner then calls generate(). */
	class Report_root;
}


class Report_merger::Report_root
:
	public Genode::Root_component<Report_session_component, Genode::Multiple_clients>
{
	private:

		using Session_element = Genode::Fifo_element<Report_session_component>;

		Genode::Env       &_env;
		Genode::Allocator &_heap;   /* of the sessions and their queue elements */
		Updateable        &_updateable;
		bool const         _keep_closed_sessions;
		bool const         _content_is_xml;

		/* May also hold sessions whose clients have gone, if closed sessions are kept. */
		Genode::Fifo<Session_element> _sessions { };

		/* Frees the session and its element, so the reference is dead afterwards. It does not
		   trigger an update itself. */
		void _remove(Session_element &);

		Report_root(Report_root const &) = delete;
		Report_root &operator = (Report_root const &) = delete;

	protected:

		Report_session_component *_create_session(char const *args) override;

		/* The buffer size is fixed at creation, so an upgrade changes nothing. */
		void _upgrade_session(Report_session_component *, char const *) override { }

		void _destroy_session(Report_session_component *) override;

	public:

		Report_root(Genode::Env &env, Genode::Allocator &heap, Updateable &updateable,
		            bool keep_closed_sessions, bool content_is_xml)
		:
			Root_component(env.ep(), heap),
			_env(env), _heap(heap), _updateable(updateable),
			_keep_closed_sessions(keep_closed_sessions),
			_content_is_xml(content_is_xml)
		{ }

		~Report_root();

		/* write one entry per session that has reported, in session order */
		void generate(Node_name const &sub_node, Node_name const &attribute,
		              Genode::Xml_generator &) const;
};
