/*
 * libcurl's multi interface driven by the entrypoint
 *
 * libcurl names the sockets to watch and the one timeout to keep; the
 * sockets are watched on the entrypoint and the timeout is a timer
 * session, so transfers advance between the agent's other signals,
 * without a thread of their own.
 */

#pragma once

#include <map>
#include <memory>

#include <genode/component.h>
#include <genode/exception.h>
#include <genode/signal.h>
#include <genode/timer.h>
#include <platform/fd_watch.h>

#include <openssl/err.h>

#include "curl_library.h"

namespace Cloudlink { class Curl_multi; }


class Cloudlink::Curl_multi
{
	public:

		/* logged when raised */
		struct Init_failed : Genode::Exception { };

		/* told of each transfer that ended, after it left the multi handle */
		struct Done_handler
		{
			virtual ~Done_handler() { }
			virtual void transfer_done(CURL *, CURLcode) = 0;
		};

	private:

		Genode::Env  &_env;
		Curl_library &_curl;
		Done_handler &_done;
		CURLM        *_multi;

		Timer::Connection                  _timer { _env };
		Genode::Signal_handler<Curl_multi> _timer_handler {
			_env.ep(), *this, &Curl_multi::_handle_timer };

		std::map<curl_socket_t, std::unique_ptr<Platform::Fd_watch>> _sockets { };

		static CURLM *_init(Curl_library &);

		/*
		 * Calls into libcurl that may touch TLS connections
		 *
		 * OpenSSL's error queue is one per thread, and the MQTT client
		 * shares it: an error libcurl leaves there (a handshake broken
		 * off, a peer refused) would fail the MQTT client's next read.
		 * libcurl has turned each into its own result by then.
		 */
		template <typename FN>
		auto _tls_call(FN const &fn)
		{
			struct Clear { ~Clear() { ::ERR_clear_error(); } } clear { };
			return fn();
		}

		/* called by libcurl, nothing may unwind through it */
		static int _socket_function(CURL *, curl_socket_t, int what, void *multi, void *);
		static int _timer_function(CURLM *, long timeout_ms, void *multi);

		void _watch(curl_socket_t, int what);
		void _handle_timer();
		void _action(curl_socket_t, int events);

	public:

		/*
		 * Raises 'Init_failed'
		 */
		Curl_multi(Genode::Env &, Curl_library &, Done_handler &);

		/* transfers still added must be removed first */
		~Curl_multi();

		Curl_multi(Curl_multi const &) = delete;
		Curl_multi &operator = (Curl_multi const &) = delete;

		/* starts a transfer, false (logged) when libcurl refuses it */
		bool add(CURL *);

		/* ends a transfer before its time */
		void remove(CURL *);
};
