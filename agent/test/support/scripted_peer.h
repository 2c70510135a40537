/*
 * Scripted provisioning service and IoT Hub behind a real MQTT broker
 *
 * A second MQTT client that answers the agent's $dps/... and $iothub/...
 * requests from a script and records every message it sees.
 */

#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace Agent_test { struct Scripted_peer; }


struct Agent_test::Scripted_peer
{
	struct Message { std::string topic, payload; };

	struct Dps_answer
	{
		unsigned    status;       /* MQTT topic status, e.g. 200, 202, 401 */
		std::string payload;      /* RegistrationOperationStatus or error body */
		int         retry_after;  /* seconds, negative: no retry-after */
	};

	/*
	 * Answers to register and status requests, in order; the last one
	 * repeats, an empty script answers nothing. Set it before the agent
	 * runs, or with 'set_dps_script'.
	 */
	std::deque<Dps_answer> dps_script { };

	/* twin document returned for every twin GET */
	std::string twin_document { "{\"desired\":{\"$version\":1},\"reported\":{\"$version\":1}}" };

	bool answer_twin_get     { true };
	bool answer_twin_patch   { true };

	static Dps_answer assigning(char const *operation_id, int retry_after);
	static Dps_answer assigned(char const *operation_id, char const *hub, char const *device);
	static Dps_answer failed(char const *operation_id, char const *status);

	Scripted_peer(std::string const &host, int port, std::string const &ca_file,
	              std::string const &cert, std::string const &key);
	~Scripted_peer();

	Scripted_peer(Scripted_peer const &) = delete;
	Scripted_peer &operator = (Scripted_peer const &) = delete;

	/* every request of the agent the peer saw, in order of arrival */
	std::vector<Message> messages() const;

	/* messages whose topic starts with 'prefix' */
	std::vector<Message> messages(std::string const &prefix) const;

	void publish(std::string const &topic, std::string const &payload);

	void set_dps_script(std::deque<Dps_answer> const &);

	bool connected() const;

	private:

		mosquitto *_mosq { nullptr };

		mutable std::mutex _mutex { };
		std::vector<Message> _messages { };
		bool _connected { false };

		static void _on_connect(mosquitto *, void *, int);
		static void _on_message(mosquitto *, void *, mosquitto_message const *);

		void _handle(Message const &);
		std::optional<Dps_answer> _next_dps_answer();
};


namespace Agent_test {

	/* request ID of a topic "...?$rid=<id>..." */
	std::string request_id(std::string const &topic);

	/* poll 'step' until 'done' holds or the limits are reached */
	bool wait_until(std::function<bool()> const &done, std::function<void()> const &step,
	                unsigned max_steps, std::chrono::milliseconds max_time);
}
