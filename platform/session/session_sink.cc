/*
 * Report sink of the run back end that talks to a Report service
 */

#include "session_sink.h"

#include <genode/log.h>
#include <platform/run.h>

#include <algorithm>
#include <cstring>

using namespace Session_transport;


static size_t round_up(size_t n) { return (n + 4095) & ~size_t(4095); }


Session_sink::Session_sink(Genode::Entrypoint &ep, char const *path, char const *label)
:
	_ep(ep), _path(path), _label(label),
	_retry(ep, RETRY_INTERVAL_MS, [this] { _handle_retry(); })
{
	/* a service that is stalled or not up yet is waited for like one that went away */
	try { _open(4096); }
	catch (Genode::Service_denied const &) { _service_lost("refused the session or did not answer"); }
}


Session_sink::~Session_sink() { _close(); }


void Session_sink::_open(size_t size)
{
	_close();
	_client = std::make_unique<Report_client>(_path.c_str(), _label.c_str(), size);
	Platform::watch_fd(_ep, _client->socket_fd(), [this] { _service_lost("went away"); });
}


void Session_sink::_close()
{
	if (!_client) return;
	Platform::unwatch_fd(_ep, _client->socket_fd());
	_client.reset();
}


void Session_sink::_deliver()
{
	size_t const len = _last.size();

	/* a report outgrowing the buffer moves to a new, larger session */
	if (!_client || len > _client->size())
		_open(std::max(size_t(4096), round_up(len)));

	/* the service may grant less than asked for */
	if (len > _client->size()) {
		Genode::error("report '", _label.c_str(), "' of ", len,
		              " bytes exceeds the session buffer of ", _client->size(), " bytes");
		throw Genode::Service_denied();
	}
	if (len) memcpy(_client->buffer(), _last.data(), len);
	try { _client->submit(len); }
	catch (...) { _close(); throw; }
}


void Session_sink::_service_lost(char const *what)
{
	_close();
	if (!_lost)
		Genode::warning("Report service of '", _label.c_str(), "' ", what, ","
		                " opening the session again every second");
	_lost = true;
	if (!_retry.start())
		Genode::error("Report session '", _label.c_str(), "': no timer for opening it again");
}


void Session_sink::submit(char const *data, Genode::size_t len)
{
	_last.assign(data, len);

	/* while the service is away, the retry delivers the newest report */
	if (_lost) return;

	try { _deliver(); }
	catch (Genode::Ipc_error const &)      { _service_lost("went away"); }
	catch (Genode::Service_denied const &) { _service_lost("went away"); }
}


void Session_sink::_handle_retry()
{
	try { _deliver(); }
	catch (Genode::Service_denied const &) { return; }
	catch (Genode::Ipc_error const &) { return; }

	Genode::log("Report session '", _label.c_str(), "' opened again");
	_lost = false;
	_retry.stop();
}

