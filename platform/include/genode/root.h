/*
 * Serving sessions: roots and RPC objects
 *
 * A transport (cross-process in the run back end, direct calls in tests)
 * calls 'Root::session', 'Root::upgrade' and 'Root::close'; the root
 * component maps them to the '_create_session', '_upgrade_session' and
 * '_destroy_session' hooks.
 */
#pragma once

#include <genode/component.h>
#include <genode/heap.h>
#include <genode/session.h>
#include <genode/report_session.h>

namespace Genode {

	struct Root
	{
		virtual ~Root() { }

		virtual char const *service_name() const = 0;

		/* throws Service_denied, Insufficient_ram_quota, Insufficient_cap_quota */
		virtual Session *session(char const *args) = 0;
		virtual void upgrade(Session *, char const *args) = 0;
		virtual void close(Session *) = 0;
	};

	/* an object reachable through a capability */
	template <typename IF>
	struct Rpc_object : IF
	{
		Capability<IF> cap() { return Capability<IF>(this); }
	};

	struct Single_client   { };
	struct Multiple_clients { };

	template <typename SESSION, typename POLICY = Multiple_clients>
	class Root_component : public Root
	{
		private:

			Entrypoint &_ep;
			Allocator  &_md_alloc;
			bool        _in_use = false;   /* Single_client */

		protected:

			virtual SESSION *_create_session(char const *args) = 0;
			virtual void _upgrade_session(SESSION *, char const *) { }
			virtual void _destroy_session(SESSION *session) { destroy(_md_alloc, session); }

			Allocator *md_alloc() { return &_md_alloc; }
			Entrypoint &ep() { return _ep; }

		public:

			Root_component(Entrypoint &ep, Allocator &md_alloc) : _ep(ep), _md_alloc(md_alloc) { }
			Root_component(Entrypoint *ep, Allocator *md_alloc) : _ep(*ep), _md_alloc(*md_alloc) { }

			char const *service_name() const override
			{
				if constexpr (requires { SESSION::service_name(); })
					return SESSION::service_name();
				else
					return "";
			}

			Session *session(char const *args) override
			{
				if constexpr (std::is_same_v<POLICY, Single_client>)
					if (_in_use) throw Service_denied();
				SESSION *s = _create_session(args);
				if (!s) throw Service_denied();
				_in_use = true;
				return s;
			}

			void upgrade(Session *s, char const *args) override
			{
				_upgrade_session(dynamic_cast<SESSION *>(s), args);
			}

			void close(Session *s) override
			{
				SESSION *session = dynamic_cast<SESSION *>(s);
				if (!session) return;
				_destroy_session(session);
				_in_use = false;
			}
	};
}
