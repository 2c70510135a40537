/*
 * libcurl's multi interface driven by the entrypoint
 */

#include <genode/log.h>

#include "curl_multi.h"

using Cloudlink::Curl_multi;
using Platform::Fd_watch;


CURLM *Curl_multi::_init(Curl_library &curl)
{
	CURLM *multi = curl.multi_init();
	if (!multi) {
		Genode::error("failed to initialize curl");
		throw Init_failed();
	}
	return multi;
}


Curl_multi::Curl_multi(Genode::Env &env, Curl_library &curl, Done_handler &done)
:
	_env(env), _curl(curl), _done(done), _multi(_init(curl))
{
	_timer.sigh(_timer_handler);

	_curl.multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, _socket_function);
	_curl.multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
	_curl.multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, _timer_function);
	_curl.multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
}


Curl_multi::~Curl_multi()
{
	/* closes the connections kept for reuse, their watches go with them */
	_tls_call([&] { return _curl.multi_cleanup(_multi); });
	_timer.trigger_periodic(0);
}


int Curl_multi::_socket_function(CURL *, curl_socket_t socket, int what, void *multi, void *)
{
	try {
		static_cast<Curl_multi *>(multi)->_watch(socket, what);
		return 0;
	}
	catch (...) {
		Genode::error("failed to watch socket of transfer");
		return -1;
	}
}


void Curl_multi::_watch(curl_socket_t socket, int what)
{
	if (what == CURL_POLL_REMOVE) {
		_sockets.erase(socket);
		return;
	}

	unsigned const interest = ((what & CURL_POLL_IN)  ? Fd_watch::READ  : 0u)
	                        | ((what & CURL_POLL_OUT) ? Fd_watch::WRITE : 0u);

	auto const known = _sockets.find(socket);
	if (known != _sockets.end()) {
		known->second->interest(interest);
		return;
	}

	_sockets.emplace(socket, std::make_unique<Fd_watch>(_env.ep(), socket, interest,
		[this, socket] (unsigned ready) {
			int const events = ((ready & Fd_watch::READ)  ? CURL_CSELECT_IN  : 0)
			                 | ((ready & Fd_watch::WRITE) ? CURL_CSELECT_OUT : 0)
			                 | ((ready & Fd_watch::ERROR) ? CURL_CSELECT_ERR : 0);
			Libc::with_libc([&] { _action(socket, events); });
		}));
}


int Curl_multi::_timer_function(CURLM *, long timeout_ms, void *data)
{
	Curl_multi &multi = *static_cast<Curl_multi *>(data);

	/* libcurl must not be called from here, the timer calls it later */
	if (timeout_ms < 0)
		multi._timer.trigger_periodic(0);
	else
		multi._timer.trigger_once(Genode::uint64_t(timeout_ms) * 1000);
	return 0;
}


void Curl_multi::_handle_timer()
{
	Libc::with_libc([&] { _action(CURL_SOCKET_TIMEOUT, 0); });
}


void Curl_multi::_action(curl_socket_t socket, int events)
{
	int running = 0;
	CURLMcode const result = _tls_call([&] {
		return _curl.multi_socket_action(_multi, socket, events, &running); });
	if (result != CURLM_OK)
		Genode::error("curl failed: ", _curl.multi_strerror(result));

	/* the message is gone once its transfer leaves the multi handle */
	int queued = 0;
	while (CURLMsg const *message = _curl.multi_info_read(_multi, &queued)) {
		if (message->msg != CURLMSG_DONE)
			continue;

		CURL    *const easy = message->easy_handle;
		CURLcode const code = message->data.result;
		remove(easy);
		_done.transfer_done(easy, code);
	}
}


bool Curl_multi::add(CURL *easy)
{
	CURLMcode const result = _tls_call([&] { return _curl.multi_add_handle(_multi, easy); });
	if (result == CURLM_OK)
		return true;

	Genode::error("curl failed: ", _curl.multi_strerror(result));
	return false;
}


void Curl_multi::remove(CURL *easy)
{
	_tls_call([&] { return _curl.multi_remove_handle(_multi, easy); });
}
