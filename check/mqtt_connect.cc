/*
 * An MQTT CONNECT at the provisioning service
 */

#include <chrono>
#include <cstring>
#include <memory>

#include <azure/az_core.h>
#include <azure/az_iot.h>
#include <mosquitto.h>

#include <credential_paths.h>

#include "mqtt_connect.h"

using namespace Gateway_check;
using Clock = std::chrono::steady_clock;

namespace {

	// Tries a real MQTT session with the device's certificate and returns an empty string on
	// success, else the reason. The Azure SDK builds the client ID and user name, libmosquitto
	// makes the connection, and two callbacks record the events in a Session. Those callbacks run
	// inside mosquitto_loop, so loop_until has to keep calling it for anything to arrive. The
	// first wait is for the CONNACK, the second watches whether the service keeps the session.
	enum { KEEP_ALIVE_S = 30, CONNACK_TIMEOUT_MS = 30000,
	       /* a service that refuses by its own rules may end the session just after CONNACK */
	       HOLD_MS = 1500 };

	// Shared with the callbacks through a plain pointer, so it must outlive the client that holds
	// that pointer.
	struct Session
	{
		bool acknowledged = false;
		// The code from the CONNACK; 0 means accepted, so -1 marks that none has come.
		int  connack      = -1;
		bool closed       = false;
	};

	// The span refers to the string's bytes without copying them, and the SDK client keeps the
	// spans it is given: the strings must live as long as the client. The cast only satisfies the
	// parameter type.
	az_span span(std::string const &text)
	{
		return az_span_create((uint8_t *)const_cast<char *>(text.data()), (int32_t)text.size());
	}

	struct Mosquitto_deleter { void operator () (mosquitto *m) { mosquitto_destroy(m); } };

	/* runs the loop until 'done' or 'ms' have passed; false when the connection broke */
	template <typename FN>
	bool loop_until(mosquitto *m, Session const &session, int ms, FN const &done)
	{
		// A steady clock keeps the limit right even if the system time is set meanwhile.
		auto const end = Clock::now() + std::chrono::milliseconds(ms);
		while (Clock::now() < end && !done()) {
			// Waits at most 100 ms for traffic, so the conditions above are tested again about ten
			// times a second on a quiet connection.
			if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS || session.closed)
				return false;
		}
		// Reached both when 'done' holds and when the time ran out; a caller that needs to know
		// which must test its condition again.
		return true;
	}
}


std::string Gateway_check::mqtt_connect(Gateway const &gateway, std::string const &host, int port)
{
	/* client ID and user name as the agent's SDK client makes them */
	az_iot_provisioning_client client { };
	az_iot_provisioning_client_options const options = az_iot_provisioning_client_options_default();
	// Room for 256 characters and the closing zero. The SDK reports an error when a text does not
	// fit, and the chain below stops at the first failure.
	char client_id[257] { }, user_name[257] { };
	if (az_result_failed(az_iot_provisioning_client_init(&client, span(host), span(gateway.id_scope),
	                                                     span(gateway.registration_id), &options))
	 || az_result_failed(az_iot_provisioning_client_get_client_id(&client, client_id, sizeof(client_id), nullptr))
	 || az_result_failed(az_iot_provisioning_client_get_user_name(&client, user_name, sizeof(user_name), nullptr)))
		return "the ID scope or the registration ID is too long for a client ID or user name";

	mosquitto_lib_init();
	Session session;

	// Declared outside the block so that the result survives it, while the client is destroyed at
	// its end, before mosquitto_lib_cleanup.
	std::string reason;
	{
		/* a clean session: the check leaves nothing behind at the service */
		std::unique_ptr<mosquitto, Mosquitto_deleter> m(mosquitto_new(client_id, true, &session));
		if (!m)
			return "cannot create an MQTT client";

		mosquitto_int_option(m.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
		// The 1 demands verification of the server's certificate; a null cipher list keeps the
		// defaults.
		mosquitto_tls_opts_set(m.get(), 1, "tlsv1.2", nullptr);
		std::string const ca   = gateway.host_path(Azure::ca_path);
		std::string const cert = gateway.host_path(Azure::cert_path);
		std::string const key  = gateway.host_path(Azure::key_path);
		// The CA is given as a folder, not a file, so roots are found by their hashed names.
		mosquitto_tls_set(m.get(), nullptr, ca.c_str(), cert.c_str(), key.c_str(), nullptr);
		mosquitto_tls_insecure_set(m.get(), false);
		// No password: the device proves itself with its TLS certificate.
		mosquitto_username_pw_set(m.get(), user_name, nullptr);

		// Lambdas without captures serve as C callbacks; the Session arrives as the user pointer
		// passed to mosquitto_new.
		mosquitto_connect_callback_set(m.get(), [] (mosquitto *, void *s, int rc) {
			auto &session = *(Session *)s;
			session.acknowledged = true;
			session.connack = rc; });
		mosquitto_disconnect_callback_set(m.get(), [] (mosquitto *, void *s, int) {
			((Session *)s)->closed = true; });

		int const rc = mosquitto_connect(m.get(), host.c_str(), port, KEEP_ALIVE_S);
		if (rc != MOSQ_ERR_SUCCESS)
			return std::string("cannot connect: ") + mosquitto_strerror(rc);

		// loop_until is also true after 30 s of silence, hence the second test. In the later wait
		// 'done' is never true, so the loop runs its full 1500 ms, and false there means that the
		// connection broke.
		if (!loop_until(m.get(), session, CONNACK_TIMEOUT_MS, [&] { return session.acknowledged; })
		 || !session.acknowledged)
			reason = "the connection ended before an acknowledgement";
		else if (session.connack != 0)
			reason = std::string("refused: ") + mosquitto_connack_string(session.connack);
		else if (!loop_until(m.get(), session, HOLD_MS, [] { return false; }))
			reason = "accepted, then closed at once by the service (is the device enrolled?)";
		else
			mosquitto_disconnect(m.get());
	}
	mosquitto_lib_cleanup();
	return reason;
}
