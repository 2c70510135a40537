/*
 * MQTT-over-TLS client on libmosquitto
 */

#include <cloudlink/mqtt_client.h>

#include <malloc.h>
#include <mosquitto.h>
#include <netdb.h>
#include <platform/descriptors.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

using Genode::Cstring;

unsigned MQTT::Client::_num_clients = 0;

namespace {

	enum {
		PROTOCOL_VERSION = MQTT_PROTOCOL_V311,
		PORT             = 8883,
		KEEP_ALIVE_S     = 240,
		QOS              = int(MQTT::Qos::AT_LEAST_ONCE),
		SERVER_UNAVAILABLE = 3,   /* CONNACK of a hub that throttles */

		/* the owner runs the client every few ms while it wants it run */
		OWNER_GONE_US      = 1'000'000,

		/*
		 * An attempt has failed when its peer stays silent this long. The
		 * kernel sends SYNs at 0, 1, 3 and 7 s: a 10 s round trip connects
		 * even when the first three are lost. Once TCP is connected, 120 s
		 * (half the keep-alive) outlast three lost retransmissions in a row
		 * at a 10 s round trip, whose timeout doubles each time.
		 */
		SYN_SILENCE_US       = 20'000'000,
		HANDSHAKE_SILENCE_US = 120'000'000,
		TRIM_FREE_BYTES    = 1024 * 1024,
	};

	/*
	 * Socket or TLS failure of an established connection, which libmosquitto
	 * reports as MOSQ_ERR_ERRNO (every TLS failure as EPROTO)
	 */
	bool connection_broken(int err)
	{
		switch (err) {
		case EPIPE: case ECONNRESET: case ECONNABORTED: case ENOTCONN:
		case ETIMEDOUT: case EPROTO:
			return true;
		}
		return false;
	}

	/*
	 * Error of a connection attempt whose TCP connect has failed, 0 while it
	 * may still succeed. libmosquitto 2.0.11 takes a socket error met by
	 * its pending TLS handshake for "try again" and would keep the dead
	 * socket until the keep-alive ends it.
	 */
	int failed_connect(int sock, int fallback)
	{
		pollfd p { sock, 0, 0 };   /* hang-up and error are always reported */
		if (poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLERR)))
			return 0;

		/* the handshake's write may have taken the error, leaving it in errno */
		int err = 0;
		socklen_t len = sizeof(err);
		if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0)
			err = fallback;
		return err ? err : ENOTCONN;
	}

	/*
	 * libmosquitto leaves the resolver's code in errno; without descriptors
	 * the resolver cannot even read /etc/hosts and finds no name
	 */
	char const *lookup_failure(int eai)
	{
		if (Platform::out_of_descriptors())
			return "too many open files";
		return eai < 0 ? gai_strerror(eai) : "no address";
	}

	/* sends the ACK the kernel holds back for its delayed-ACK time */
	void acknowledge_now(int sock)
	{
		int const on = 1;
		if (sock >= 0)
			setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
	}

	/* strerror_r comes in a GNU and an XSI flavour */
	[[maybe_unused]] inline char const *strerror_text(int result, char const *buf) { return result == 0 ? buf : nullptr; }
	[[maybe_unused]] inline char const *strerror_text(char const *text, char const *)  { return text; }
}


void MQTT::check(int result, char const *what)
{
	if (result == MOSQ_ERR_SUCCESS)
		return;

	Genode::String<256> message;

	if (result == MOSQ_ERR_ERRNO) {
		int const err = errno;
		char buf[1024] { };
		char const *text = strerror_text(strerror_r(err, buf, sizeof(buf)), buf);
		message = text ? Genode::String<256>("failed to ", what, ": ", Cstring(text))
		               : Genode::String<256>("failed to ", what);
	} else {
		message = Genode::String<256>("failed to ", what, ": ",
		                              Cstring(mosquitto_strerror(result)));
	}

	Genode::error(message);
	throw Exception(result, message.string());
}


MQTT::Client::Library_use::Library_use()
{
	if (_num_clients++ > 0)
		return;

	int const result = mosquitto_lib_init();
	if (result != MOSQ_ERR_SUCCESS) {
		_num_clients--;
		check(result, "initialize");
	}
}


MQTT::Client::Library_use::~Library_use()
{
	if (--_num_clients == 0)
		mosquitto_lib_cleanup();
}


MQTT::Client::Handle::Handle(Genode::String<257> const &client_id, void *user_data)
:
	mosq(mosquitto_new(client_id.string(), false, user_data))
{
	if (mosq)
		return;

	int const err = errno;
	Genode::String<256> const message("failed to create MQTT client: ", Cstring(strerror(err)));
	Genode::error(message);
	throw Exception(MOSQ_ERR_ERRNO, message.string());
}


MQTT::Client::Handle::~Handle() { mosquitto_destroy(mosq); }


MQTT::Client::Client(Genode::Env &env, Genode::String<257> const &client_id,
                     char const *ca_path, char const *cert_path, char const *key_path,
                     char const *ca_path_shown)
:
	_reconnect_timer(env),
	_reconnect_handler(env.ep(), *this, &Client::_handle_reconnect_timer),
	_ca_path_shown(Cstring(ca_path_shown ? ca_path_shown : ca_path)),
	_handle(client_id, this),
	_ep(env.ep())
{
	_configure_mqtt();
	_configure_tls(ca_path, cert_path, key_path);
	_reconnect_timer.sigh(_reconnect_handler);
}


MQTT::Client::~Client()
{
	if (_connected && mosquitto_disconnect(_handle.mosq) != MOSQ_ERR_SUCCESS)
		Genode::warning("failed to disconnect MQTT client");
}


void MQTT::Client::_configure_mqtt()
{
	check(mosquitto_int_option(_handle.mosq, MOSQ_OPT_PROTOCOL_VERSION, PROTOCOL_VERSION),
	      "set MQTT protocol version");

	/*
	 * Small packets (method answers, acknowledgements) leave at once instead
	 * of waiting for the peer's delayed acknowledgement of the previous one
	 */
	check(mosquitto_int_option(_handle.mosq, MOSQ_OPT_TCP_NODELAY, 1), "set MQTT TCP_NODELAY");
}


void MQTT::Client::_configure_tls(char const *ca_path, char const *cert_path,
                                  char const *key_path)
{
	/* our context, so that a refused server certificate can be told in words */
	check(mosquitto_void_option(_handle.mosq, MOSQ_OPT_SSL_CTX, _tls.ssl_ctx()),
	      "set MQTT TLS context");
	check(mosquitto_int_option(_handle.mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1),
	      "set MQTT TLS context defaults");

	check(mosquitto_tls_opts_set(_handle.mosq, 1, "tlsv1.2", nullptr),
	      "set MQTT TLS options (1)");
	check(mosquitto_tls_set(_handle.mosq, nullptr, ca_path, cert_path, key_path, nullptr),
	      "set MQTT TLS options (2)");
	check(mosquitto_tls_insecure_set(_handle.mosq, false),
	      "set MQTT TLS options (3)");
}


void MQTT::Client::connect(Genode::String<257> const &host,
                           Genode::String<257> const &user_name,
                           Connect_callback callback)
{
	_owner_run_us     = _reconnect_timer.elapsed_us();
	_host             = host;
	_user_name        = user_name;
	_connect_callback = callback;
	_tls.host(_host.string());

	mosquitto_log_callback_set    (_handle.mosq, _log_trampoline);
	mosquitto_connect_with_flags_callback_set(_handle.mosq, _connect_trampoline);
	mosquitto_message_callback_set(_handle.mosq, _message_trampoline);
	mosquitto_publish_callback_set(_handle.mosq, _publish_trampoline);

	check(mosquitto_username_pw_set(_handle.mosq, _user_name.string(), nullptr),
	      "set MQTT username");

	/* an unreachable broker is retried by 'run' */
	try {
		_start_attempt(mosquitto_connect_async(_handle.mosq, _host.string(), PORT, KEEP_ALIVE_S),
		               "connect MQTT client");
	} catch (Exception const &) { }

	_follow_socket(true);
}


void MQTT::Client::_start_attempt(int result, char const *what)
{
	int const err = errno;   /* of the call that gave 'result' */

	_attempt = Attempt::NONE;
	if (result == MOSQ_ERR_SUCCESS) {
		_attempt          = Attempt::UNDER_WAY;
		_attempt_what     = what;
		_attempt_heard_us = _reconnect_timer.elapsed_us();
		_attempt_progress = { };

		/* a refusal on loopback is known at once */
		int const failed = failed_connect(mosquitto_socket(_handle.mosq), err);
		if (failed) {
			_attempt = Attempt::FAILED;
			result   = MOSQ_ERR_ERRNO;
			errno    = failed;
		}
	}

	/* the library's text names no host */
	if (result == MOSQ_ERR_EAI) {
		Genode::String<256> const message("failed to ", what, ": ", Cstring(mosquitto_strerror(result)));
		Genode::error(message, " (cannot resolve '", _host, "': ", Cstring(lookup_failure(err)), ")");
		throw Exception(result, message.string());
	}
	check(result, what);
}


void MQTT::Client::_watch_attempt()
{
	if (_attempt != Attempt::UNDER_WAY)
		return;

	/* closed by libmosquitto (a TLS failure), which reports it itself */
	int const sock = mosquitto_socket(_handle.mosq);
	if (sock < 0) {
		_attempt = Attempt::NONE;
		return;
	}

	/* a slow peer is waited for as long as it answers, a silent one is not */
	uint64_t const now = _reconnect_timer.elapsed_us();
	Link_progress const progress = Link_progress::of(sock);
	if (progress != _attempt_progress) {
		_attempt_progress = progress;
		_attempt_heard_us = now;
	}
	uint64_t const silence = progress.connected ? HANDSHAKE_SILENCE_US : SYN_SILENCE_US;

	int err = failed_connect(sock, 0);
	if (!err && now - _attempt_heard_us >= silence)
		err = ETIMEDOUT;
	if (!err)
		return;

	_attempt = Attempt::FAILED;
	errno    = err;
	try { check(MOSQ_ERR_ERRNO, _attempt_what); }
	catch (Exception const &) { /* logged by the check */ }
}


int MQTT::Client::_loop_step()
{
	_watch_attempt();

	/* the socket of a failed attempt has nothing to give */
	return _attempt == Attempt::FAILED ? MOSQ_ERR_NO_CONN : mosquitto_loop(_handle.mosq, 0, 1);
}


void MQTT::Client::_add_subscription(Topic const &topic, Message_callback callback)
{
	if (_subscription_count == MAX_SUBSCRIPTIONS) {
		Genode::error("maximum number of MQTT subscriptions reached, "
		              "ignoring subscription to topic '", topic, "'");
		return;
	}

	if (!topic.valid())
		throw Tamsel::String_exception();

	Subscription &s = _subscriptions[_subscription_count++];
	s.topic    = topic;
	s.callback = callback;
}


MQTT::Client::Subscription const *MQTT::Client::_subscription(Topic const &topic) const
{
	/* the subscription ends in "#", messages match the rest as prefix */
	for (unsigned i = 0; i < _subscription_count; i++) {
		Topic const &subscribed = _subscriptions[i].topic;
		if (Genode::strcmp(subscribed.string(), topic.string(), subscribed.length() - 2) == 0)
			return &_subscriptions[i];
	}
	return nullptr;
}


void MQTT::Client::_subscribe_again()
{
	if (!_subscription_count)
		return;

	Genode::log("no MQTT session present, subscribing again");

	/* one refused topic must not cost the others */
	for (unsigned i = 0; i < _subscription_count; i++) {
		try {
			check(mosquitto_subscribe(_handle.mosq, nullptr, _subscriptions[i].topic.string(), QOS),
			      "subscribe to MQTT topic");
		} catch (Exception const &) { /* logged by the check */ }
	}
}


void MQTT::Client::_check_connection(int result, char const *what)
{
	/* errors of a connection still being re-established stay silent */
	if (_reconnect_pending)
		return;

	int const err = errno;   /* of the call that gave 'result' */

	/* libmosquitto still holds the failed attempt's socket and queues on it */
	if (_attempt == Attempt::FAILED && result == MOSQ_ERR_SUCCESS)
		result = MOSQ_ERR_NO_CONN;

	try { check(result, what); }
	catch (Exception const &e) {
		bool const lost = e.code == MOSQ_ERR_NO_CONN || e.code == MOSQ_ERR_CONN_LOST
		               || (e.code == MOSQ_ERR_ERRNO && connection_broken(err));
		if (!lost)
			throw;
		_lost_connection();
		_reconnect();
	}
}


void MQTT::Client::subscribe(Topic const &topic, Message_callback callback)
{
	_add_subscription(topic, callback);
	_check_connection(mosquitto_subscribe(_handle.mosq, nullptr, topic.string(), QOS),
	                  "subscribe to MQTT topic");
}


void MQTT::Client::_publish(Topic const &topic, char const *payload, unsigned long length,
                            Qos qos)
{
	/* data leaves in order, behind what waits; control overtakes it */
	if (_connected && (Outbox::control(topic.string()) || !_outbox.data_waiting())) {
		_check_connection(mosquitto_publish(_handle.mosq, nullptr, topic.string(),
		                                    int(length), payload, int(qos), false),
		                  "publish MQTT message");
		return;
	}

	_outbox.add(topic.string(), payload, length, int(qos));
	if (_connected) {
		_send_waiting_data();
		return;
	}

	/*
	 * libmosquitto would keep it until a reconnection, and all others as
	 * well. An attempt under way is left to finish: it sends the outbox.
	 */
	_check_connection(_attempt == Attempt::UNDER_WAY ? MOSQ_ERR_SUCCESS : MOSQ_ERR_NO_CONN,
	                  "publish MQTT message");
}


void MQTT::Client::publish(Topic const &topic, JSON::Object const &payload, Qos qos)
{
	/* every byte counts on a metered link */
	char const *text = payload.compact_text();
	_publish(topic, text, Genode::strlen(text), qos);
}


void MQTT::Client::publish(Topic const &topic) { _publish(topic, nullptr, 0, Qos::AT_LEAST_ONCE); }


void MQTT::Client::_send_waiting_control()
{
	while (_outbox.control_waiting() && _outbox.take_next([&] (Outbox::Message const &m) {
		try {
			check(mosquitto_publish(_handle.mosq, nullptr, m.topic.c_str(), int(m.payload.size()),
			                        m.payload.data(), m.qos, false), "publish MQTT message");
		} catch (Exception const &) { /* logged by the check */ }
	}));
}


void MQTT::Client::_send_waiting_data()
{
	/*
	 * libmosquitto sends what it is given in order: given all at once, a
	 * backlog of telemetry would hold up every later control message
	 */
	bool failed = false;
	while (_connected && !failed && _data_in_flight_count < DATA_IN_FLIGHT
	    && _outbox.take_next([&] (Outbox::Message const &m) {
		int mid = 0;
		try {
			check(mosquitto_publish(_handle.mosq, &mid, m.topic.c_str(), int(m.payload.size()),
			                        m.payload.data(), m.qos, false), "publish MQTT message");
			_data_in_flight[_data_in_flight_count++] = mid;
		} catch (Exception const &) { failed = true; /* logged, the loop tells a lost connection */ }
	}));

	if (unsigned long const dropped = _outbox.take_dropped())
		Genode::warning("dropped ", dropped, " MQTT messages published while not connected, "
		                "the oldest first");
}


void MQTT::Client::_on_publish(int mid)
{
	_unanswered_packet = true;

	for (unsigned i = 0; i < _data_in_flight_count; i++) {
		if (_data_in_flight[i] != mid)
			continue;
		_data_in_flight[i] = _data_in_flight[--_data_in_flight_count];
		return;
	}
}


void MQTT::Client::run()
{
	_owner_run_us = _reconnect_timer.elapsed_us();
	_halted       = false;
	_run();
}


void MQTT::Client::halt()
{
	_halted = true;
	_socket_watch.destruct();
}


void MQTT::Client::_run()
{
	try {
		/* the wait after a failed attempt is over */
		if (_attempt_due)
			_reconnect();

		_check_connection(_loop_step(), "run MQTT client loop");

		/* acknowledgements of this step make room for waiting data */
		if (_connected && _outbox.data_waiting())
			_send_waiting_data();

		/*
		 * libmosquitto only queues what a callback of this step published
		 * (a method answer, a reported patch): send it now, not one poll
		 * period later, so it shares the TCP round trip of the request
		 */
		if (_connected && mosquitto_want_write(_handle.mosq))
			_check_connection(mosquitto_loop_write(_handle.mosq, 1), "run MQTT client loop");

		/*
		 * A broker with Nagle on holds its next message until we ACK its
		 * last segment. A packet that we answer with nothing (the PUBACK
		 * of our publication, a QoS 0 message) would be acknowledged only
		 * after the kernel's 40 ms of delayed ACK: acknowledge it now.
		 */
		if (_unanswered_packet && _connected)
			acknowledge_now(mosquitto_socket(_handle.mosq));
		_unanswered_packet = false;
	}
	catch (Exception const &) { /* logged by the check */ }

	_follow_socket(false);
	_log_tls_refusal();

	/*
	 * A large document (its payload, its JSON tree, the one it replaced) is
	 * freed to the heap in pieces that the heap keeps otherwise
	 */
	if (_message_handled) {
		_message_handled = false;

		/* returned pages stay counted as free: trim only what was freed since */
		Genode::size_t const free = mallinfo2().fordblks;
		if (free >= _free_after_trim + TRIM_FREE_BYTES) {
			malloc_trim(0);
			_free_after_trim = mallinfo2().fordblks;
		}
		else if (free < _free_after_trim)
			_free_after_trim = free;
	}
}


void MQTT::Client::_lost_connection()
{
	if (_connected)
		_backoff.lost(_reconnect_timer.elapsed_us());
	_connected = false;
}


void MQTT::Client::_reconnect()
{
	if (_connected || _reconnect_pending)
		return;

	/* every attempt after a loss waits first, failures meanwhile stay silent */
	if (!_attempt_due) {
		_reconnect_pending = true;
		_reconnect_timer.trigger_once(_backoff.next_delay_us());
		return;
	}
	_attempt_due = false;

	Genode::log("reconnecting MQTT client");
	_reconnect_count++;

	try { _start_attempt(mosquitto_reconnect_async(_handle.mosq), "reconnect"); }
	catch (Exception const &) { /* logged by the check */ }

	_follow_socket(true);
}


void MQTT::Client::_handle_reconnect_timer()
{
	/* the next run starts the attempt */
	_reconnect_pending = false;
	_attempt_due       = true;
}


void MQTT::Client::_follow_socket(bool new_socket)
{
	/*
	 * A failed attempt's socket stays hung up with nothing to give. A
	 * halted client is not run by its socket: a reconnection started by a
	 * publish must not set the watch up again.
	 */
	int const sock    = _attempt == Attempt::FAILED || _halted ? -1 : mosquitto_socket(_handle.mosq);
	int const watched = _socket_watch.constructed() ? _socket_watch->fd() : -1;

	if (sock == watched && !new_socket)
		return;

	if (sock != watched)
		_socket_watch.destruct();
	if (sock < 0)
		return;

	/* a new socket under the old number is watched anew */
	if (_socket_watch.constructed())
		_socket_watch->interest(Platform::Fd_watch::READ);
	else
		_socket_watch.construct(_ep, sock, Platform::Fd_watch::READ,
		                        [this] (unsigned) { _handle_socket_ready(); });
}


void MQTT::Client::_handle_socket_ready()
{
	/* an owner that stopped running the client has stopped it */
	if (_reconnect_timer.elapsed_us() - _owner_run_us > OWNER_GONE_US) {
		_socket_watch.destruct();
		return;
	}

	/* in the C library's scope as the owner's 'run', for the callbacks */
	Libc::with_libc([&] { _run(); });
}


void MQTT::Client::_log_tls_refusal()
{
	if (!_tls.refused())
		return;

	Genode::error(_tls.text(time(nullptr), _ca_path_shown.string()));
	_tls.clear();
}


void MQTT::Client::_on_log(int level, char const *text)
{
	if (level == MOSQ_LOG_WARNING) Genode::warning(Cstring(text));
	if (level == MOSQ_LOG_ERR)     Genode::error(Cstring(text));
}


void MQTT::Client::_on_connect(int result, bool session_present)
{
	/* refused or not, the broker answered: libmosquitto takes it from here */
	_attempt = Attempt::NONE;

	if (result != 0) {
		Genode::error("MQTT connection error: code: ", result);
		if (result == SERVER_UNAVAILABLE)
			_backoff.throttled();
		return;
	}

	_connected = true;
	_backoff.connected(_reconnect_timer.elapsed_us());

	/* before the owner's callback, which may expect answers on these topics */
	if (!session_present)
		_subscribe_again();

	/*
	 * Control messages first: a backlog of data ahead of them may meet a
	 * bounded queue on the way (a broker's for a service not yet back),
	 * which drops the newest. What libmosquitto still holds of the broken
	 * connection it sends again itself and acknowledges without our count.
	 */
	_data_in_flight_count = 0;
	_send_waiting_control();

	unsigned long const count = (unsigned long)_reconnect_count;
	_reconnect_count = 0;

	/* its control messages go ahead of waiting data, its data behind */
	if (_connect_callback)
		_connect_callback(count);

	_send_waiting_data();
}


void MQTT::Client::_on_message(mosquitto_message const &message)
{
	Topic const topic(Cstring(message.topic));

	Subscription const *subscription = _subscription(topic);
	if (!subscription) {
		Genode::error("received MQTT message with topic '", topic,
		              "' for which no subscription exists");
		return;
	}

	_message_handled = true;
	if (message.qos == 0)
		_unanswered_packet = true;

	if (message.payloadlen == 0) {
		JSON::Object const empty;
		subscription->callback(topic, empty);
		return;
	}

	char const *payload = static_cast<char const *>(message.payload);
	try {
		JSON::Object const document = _parser.parse(payload, Genode::size_t(message.payloadlen));
		subscription->callback(topic, document);
	}
	catch (JSON::Exception const &) {
		Genode::error("failed to parse MQTT payload '",
		              Cstring(payload, Genode::size_t(message.payloadlen)), "'");
	}
}


/*
 * An exception unwinding through libmosquitto's C frames would leave it in an
 * undefined state, so the trampolines contain whatever a callback lets escape.
 */

void MQTT::Client::_log_trampoline(mosquitto *, void *client, int level, char const *text)
{
	try { static_cast<Client *>(client)->_on_log(level, text); }
	catch (...) { }
}


void MQTT::Client::_publish_trampoline(mosquitto *, void *client, int mid)
{
	static_cast<Client *>(client)->_on_publish(mid);
}


void MQTT::Client::_connect_trampoline(mosquitto *, void *client, int result, int flags)
{
	enum { SESSION_PRESENT = 1 };

	try { static_cast<Client *>(client)->_on_connect(result, flags & SESSION_PRESENT); }
	catch (...) {
		Genode::error("unhandled exception in MQTT connect callback"); }
}


void MQTT::Client::_message_trampoline(mosquitto *, void *client,
                                       mosquitto_message const *message)
{
	try { static_cast<Client *>(client)->_on_message(*message); }
	catch (...) {
		Genode::error("unhandled exception in MQTT callback for topic '",
		              Cstring(message->topic), "', message dropped"); }
}
