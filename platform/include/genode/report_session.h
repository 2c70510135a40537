/*
 * Report session interface
 */
#pragma once

#include <genode/session.h>
#include <genode/dataspace.h>
#include <genode/signal.h>

namespace Report {

	using Genode::size_t;

	struct Session : Genode::Session
	{
		static char const *service_name() { return "Report"; }

		/* the buffer the client writes its report into */
		virtual Genode::Dataspace_capability dataspace() = 0;

		/* the first 'length' bytes of the buffer form the new report */
		virtual void submit(size_t length) = 0;

		virtual void response_sigh(Genode::Signal_context_capability) = 0;
		virtual size_t obtain_response() = 0;
	};
}
