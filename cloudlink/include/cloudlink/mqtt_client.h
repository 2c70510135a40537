/*
 * MQTT-over-TLS client on libmosquitto
 *
 * The client has no thread: the owner calls 'run' periodically, and the
 * client calls it itself when its socket becomes readable, so a request
 * is handled without waiting for the owner's next period, until the owner
 * halts it. All callbacks happen inside a run step: the owner's 'run', or
 * the socket watch's, which runs within 'Libc::with_libc' as the owner's
 * does. Callbacks are plain functions without a context pointer.
 */

#pragma once

#include <cloudlink/json.h>
#include <cloudlink/link_progress.h>
#include <cloudlink/mqtt_outbox.h>
#include <cloudlink/reconnect_backoff.h>
#include <cloudlink/string_exception.h>
#include <cloudlink/tls_refusal.h>
#include <cloudlink/tls_session_cache.h>

#include <genode/component.h>
#include <genode/reconstructible.h>
#include <genode/signal.h>
#include <genode/string.h>
#include <genode/timer.h>
#include <platform/fd_watch.h>

struct mosquitto;
struct mosquitto_message;

namespace MQTT {

	/* topics are at most 256 characters */
	using Topic = Genode::String<257>;

	enum class Qos { AT_MOST_ONCE = 0, AT_LEAST_ONCE = 1 };

	struct Exception : Genode::Exception
	{
		int                  code;
		Genode::String<256>  message;

		Exception(int code, char const *message) : code(code), message(message) { }
	};

	/**
	 * Turn a failed libmosquitto result into an error line and 'Exception'
	 */
	void check(int result, char const *what);

	class Client;
}


class MQTT::Client
{
	public:

		using Connect_callback = void (*)(unsigned long reconnect_count);
		using Message_callback = void (*)(Topic const &topic, JSON::Object const &payload);

		enum { MAX_SUBSCRIPTIONS = 10 };

	private:

		/* libmosquitto is set up for the first client and cleaned up after the last */
		struct Library_use
		{
			Library_use();
			~Library_use();
		};

		/* owns the libmosquitto handle */
		struct Handle
		{
			mosquitto *mosq;

			Handle(Genode::String<257> const &client_id, void *user_data);
			~Handle();

			Handle(Handle const &) = delete;
			Handle &operator = (Handle const &) = delete;
		};

		struct Subscription
		{
			Topic            topic    { };   /* as the owner subscribed it */
			Message_callback callback { nullptr };
		};

		/*
		 * Members are built in the order of the client's set-up: timer and
		 * handler, tokener, library, libmosquitto handle. Destruction in
		 * reverse releases the handle before the library is cleaned up.
		 */

		Genode::String<257> _host      { };
		Genode::String<257> _user_name { };
		Connect_callback    _connect_callback { nullptr };

		Timer::Connection                _reconnect_timer;
		Genode::Signal_handler<Client>   _reconnect_handler;

		bool          _connected         { false };
		bool          _reconnect_pending { false };   /* waiting before the next attempt */
		uint64_t      _reconnect_count   { 0 };

		/* the wait before each attempt, drawn anew for every client */
		Cloudlink::Reconnect_backoff _backoff { Cloudlink::Reconnect_backoff::random_seed() };
		bool          _attempt_due       { false };   /* the wait is over */

		/*
		 * The connection attempt of 'connect' or '_reconnect', from its start
		 * to the acknowledgement. A failed one leaves its socket to
		 * libmosquitto until the next attempt replaces it. It fails when the
		 * peer stays silent, however long a slow link makes it.
		 */
		enum class Attempt { NONE, UNDER_WAY, FAILED };

		Attempt       _attempt          { Attempt::NONE };
		char const   *_attempt_what     { "" };
		uint64_t      _attempt_heard_us { 0 };   /* start or last sign of the peer */
		Link_progress _attempt_progress { };

		/*
		 * What was published while not connected, sent from the connection
		 * on: control messages at once, data at most 'DATA_IN_FLIGHT' at a
		 * time unacknowledged, so that later control messages overtake it
		 */
		enum { DATA_IN_FLIGHT = 20 };

		Outbox        _outbox { };
		int           _data_in_flight[DATA_IN_FLIGHT] { };   /* message IDs */
		unsigned      _data_in_flight_count { 0 };

		unsigned      _subscription_count { 0 };
		Subscription  _subscriptions[MAX_SUBSCRIPTIONS] { };

		/* tokener for every incoming payload */
		JSON::Parser  _parser { };

		/* a packet of the broker that we answer with nothing was read */
		bool          _unanswered_packet { false };

		/* a message was handled: freed memory may be worth returning */
		bool          _message_handled { false };
		Genode::size_t _free_after_trim { 0 };

		Library_use   _library { };

		/* the context libmosquitto's handshakes use, kept beyond the handle */
		Cloudlink::Tls_refusal_recorder _tls { };
		Genode::String<1024>            _ca_path_shown;

		/* a reconnection resumes the last connection's TLS session */
		Cloudlink::Tls_session_cache    _tls_sessions { _tls.ssl_ctx() };

		Handle        _handle;

		/*
		 * Watch of libmosquitto's socket, after the handle so that it ends
		 * before the socket is closed. It runs the client only while the
		 * owner does.
		 */
		Genode::Entrypoint                       &_ep;
		uint64_t                                  _owner_run_us { 0 };
		bool                                      _halted       { false };
		Genode::Constructible<Platform::Fd_watch> _socket_watch { };

		static unsigned _num_clients;

		void _configure_mqtt();
		void _configure_tls(char const *ca_path, char const *cert_path, char const *key_path);

		void _add_subscription(Topic const &topic, Message_callback callback);
		Subscription const *_subscription(Topic const &topic) const;

		/* a broker without our session has forgotten the subscriptions */
		void _subscribe_again();

		/* check of publish and subscribe results, starts reconnection */
		void _check_connection(int result, char const *what);

		void _publish(Topic const &topic, char const *payload, unsigned long length, Qos qos);
		void _send_waiting_control();
		void _send_waiting_data();

		/* the connect calls return at once, 'run' sets the connection up */
		void _start_attempt(int result, char const *what);
		void _watch_attempt();
		int  _loop_step();
		void _run();

		void _reconnect();
		void _handle_reconnect_timer();
		void _lost_connection();

		/* watch the current socket; 'new_socket' after an attempt started */
		void _follow_socket(bool new_socket);
		void _handle_socket_ready();

		/* once per refused handshake, beside libmosquitto's own line */
		void _log_tls_refusal();

		void _on_log(int level, char const *text);
		void _on_connect(int result, bool session_present);
		void _on_message(mosquitto_message const &message);
		void _on_publish(int mid);

		/* entry points for libmosquitto: no exception passes them */
		static void _log_trampoline(mosquitto *, void *client, int level, char const *text);
		static void _connect_trampoline(mosquitto *, void *client, int result, int flags);
		static void _message_trampoline(mosquitto *, void *client, mosquitto_message const *message);
		static void _publish_trampoline(mosquitto *, void *client, int mid);

	public:

		/**
		 * Constructor
		 *
		 * \param ca_path    host path of the directory of trusted CA certificates
		 * \param cert_path  host path of the client certificate
		 * \param key_path   host path of the client's private key
		 * \param ca_path_shown  'ca_path' as configured, for log lines
		 *
		 * \throw MQTT::Exception
		 * \throw JSON::Exception  tokenizer cannot be created
		 * \throw Cloudlink::Tls_context_exception
		 */
		Client(Genode::Env &env, Genode::String<257> const &client_id,
		       char const *ca_path, char const *cert_path, char const *key_path,
		       char const *ca_path_shown = nullptr);

		~Client();

		Client(Client const &) = delete;
		Client &operator = (Client const &) = delete;

		/**
		 * Connect to the broker on port 8883
		 *
		 * Returns without waiting for the broker: 'run' sets the connection
		 * up. An unreachable broker is logged and left to the reconnection of
		 * 'run', so is an attempt whose peer stays silent (20 s before TCP
		 * is connected, 120 s after).
		 *
		 * \throw MQTT::Exception  user name cannot be set
		 */
		void connect(Genode::String<257> const &host,
		             Genode::String<257> const &user_name,
		             Connect_callback callback);

		/**
		 * Subscribe to a topic ending in the wildcard "#"
		 *
		 * \throw MQTT::Exception           broker refused, unless a reconnection is pending
		 * \throw Tamsel::String_exception  empty topic
		 */
		void subscribe(Topic const &topic, Message_callback callback);

		/**
		 * Publish a JSON document (not retained)
		 *
		 * While not connected, the message waits in the outbox for the
		 * connection, which drops the oldest data first when full. Data
		 * published while waiting data is sent waits behind it.
		 */
		void publish(Topic const &topic, JSON::Object const &payload,
		             Qos qos = Qos::AT_LEAST_ONCE);

		/**
		 * Publish an empty message
		 */
		void publish(Topic const &topic);

		/**
		 * Handle at most one packet without blocking and send what its
		 * callbacks published; never raises
		 *
		 * Until the owner halts it or stops calling it (for a second), the
		 * client also runs itself whenever its socket becomes readable.
		 */
		void run();

		/**
		 * Run no more by itself until the next 'run'
		 *
		 * For an owner that stops running the client: no callback follows.
		 */
		void halt();

		bool connected() const { return _connected; }

		/* how the TLS handshakes of this client went */
		Cloudlink::Tls_session_cache::Counts const &tls_handshakes() const {
			return _tls_sessions.counts(); }
};
