/*
 * One client's Report session at the merger
 */

#pragma once

#include "report_entry.h"
#include "updateable.h"

#include <genode/dataspace.h>
#include <genode/reconstructible.h>
#include <genode/root.h>
#include <genode/string.h>

namespace Report_merger {

	class Report_session_component;
}


class Report_merger::Report_session_component : public Genode::Rpc_object<Report::Session>
{
	private:

		Session_label const _label;

		/* released at close: a kept report lives on in '_entry' */
		Genode::Reconstructible<Genode::Attached_ram_dataspace> _buffer;

		Genode::size_t _length = 0;
		Updateable    &_updateable;
		bool           _open = true;

		/* the last submitted report, checked and copied */
		Report_entry _entry;

	public:

		Report_session_component(Genode::Env &env, Session_label const &label,
		                         Genode::size_t buffer_size, Updateable &updateable,
		                         bool content_is_xml)
		:
			_label(label), _buffer(env.ram(), env.rm(), buffer_size),
			_updateable(updateable), _entry(client_name(), content_is_xml)
		{ }

		Session_label const &label() const { return _label; }
		Genode::size_t length() const { return _length; }

		Report_entry const &entry() const { return _entry; }

		bool open() const { return _open; }

		/* the client has gone: keep its report, give back its buffer */
		void mark_closed()
		{
			_open = false;
			_buffer.destruct();
		}

		/* the text after the last " -> ", or the whole label */
		Session_label client_name() const
		{
			char const *name = _label.string();
			for (char const *p = name; *p; p++)
				if (Genode::strcmp(p, " -> ", 4) == 0) name = p + 4;
			return Session_label(name);
		}


		/* Report::Session */

		Genode::Dataspace_capability dataspace() override
		{
			return _buffer.constructed() ? _buffer->cap() : Genode::Dataspace_capability();
		}

		void submit(Genode::size_t length) override
		{
			if (!_buffer.constructed())
				return;

			_length = length < _buffer->size() ? length : _buffer->size();
			_entry.take(_buffer->local_addr<char const>(), _length);
			_updateable.update();
		}

		void response_sigh(Genode::Signal_context_capability) override { }

		Genode::size_t obtain_response() override { return 0; }
};
