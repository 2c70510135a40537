/*
 * Scripted provisioning service and IoT Hub behind a real MQTT broker
 */

#include <mosquitto.h>

#include <stdexcept>
#include <thread>

#include "scripted_peer.h"

using namespace Agent_test;


std::string Agent_test::request_id(std::string const &topic)
{
	auto const pos = topic.find("$rid=");
	if (pos == std::string::npos)
		return { };
	// Skips the 5 characters of "$rid=". From "?$rid=42&retry-after=3" this yields "42"; without a
	// following '&' the ID runs to the end of the topic.
	auto const start = pos + 5;
	auto const end   = topic.find('&', start);
	return topic.substr(start, end == std::string::npos ? std::string::npos : end - start);
}


bool Agent_test::wait_until(std::function<bool()> const &done,
                            std::function<void()> const &step,
                            unsigned max_steps, std::chrono::milliseconds max_time)
{
	auto const deadline = std::chrono::steady_clock::now() + max_time;
	for (unsigned i = 0; i < max_steps; i++) {
		// Checked ahead of each step, so a condition that already holds costs no step.
		if (done())
			return true;
		if (std::chrono::steady_clock::now() > deadline)
			break;
		step();
	}
	// The last step may have fulfilled the condition just as a limit was reached, hence one more
	// check.
	return done();
}


Scripted_peer::Dps_answer Scripted_peer::assigning(char const *operation_id, int retry_after)
{
	// The arguments go into the JSON text unescaped, here and in the two functions below, so they
	// must not contain quotes or backslashes.
	return { 202, std::string("{\"operationId\":\"") + operation_id + "\",\"status\":\"assigning\"}",
	         retry_after };
}


Scripted_peer::Dps_answer Scripted_peer::assigned(char const *operation_id, char const *hub,
                                                  char const *device)
{
	return { 200, std::string("{\"operationId\":\"") + operation_id + "\",\"status\":\"assigned\","
	              "\"registrationState\":{\"registrationId\":\"" + device + "\","
	              "\"assignedHub\":\"" + hub + "\",\"deviceId\":\"" + device + "\","
	              "\"status\":\"assigned\",\"substatus\":\"initialAssignment\"}}",
	         -1 };
}


Scripted_peer::Dps_answer Scripted_peer::failed(char const *operation_id, char const *status)
{
	// The status stays 200 although the registration failed; the failure is told by the body
	// alone.
	return { 200, std::string("{\"operationId\":\"") + operation_id + "\",\"status\":\"" + status + "\","
	              "\"registrationState\":{\"status\":\"" + status + "\",\"errorCode\":400207,"
	              "\"errorMessage\":\"enrollment " + status + "\"}}",
	         -1 };
}


Scripted_peer::Scripted_peer(std::string const &host, int port, std::string const &ca_file,
                             std::string const &cert, std::string const &key)
{
	mosquitto_lib_init();
	/* persistent session: the broker queues what arrives while the peer is away */
	_mosq = mosquitto_new("scripted-peer", false, this);
	if (!_mosq)
		throw std::runtime_error("mosquitto_new failed");

	mosquitto_int_option(_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
	// The callbacks are in place before the connection is opened, so the acknowledgement cannot
	// slip past them.
	mosquitto_connect_callback_set(_mosq, _on_connect);
	mosquitto_message_callback_set(_mosq, _on_message);

	if (mosquitto_tls_set(_mosq, ca_file.c_str(), nullptr, cert.c_str(), key.c_str(), nullptr)
	    != MOSQ_ERR_SUCCESS)
		throw std::runtime_error("peer: TLS set-up failed");

	if (mosquitto_connect(_mosq, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS)
		throw std::runtime_error("peer: cannot connect to broker");

	// From here on the callbacks run on the library's own thread, which is why the members they
	// share with the test are guarded by the mutex.
	mosquitto_loop_start(_mosq);

	// mosquitto_connect returns before the broker has accepted the client. The acknowledgement is
	// handled by the thread just started, so it is awaited for up to 5 seconds.
	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (!connected() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	if (!connected())
		throw std::runtime_error("peer: no connection acknowledgement");
}


Scripted_peer::~Scripted_peer()
{
	// The thread has to end before the client is destroyed, because its callbacks use both the
	// client and this object.
	mosquitto_disconnect(_mosq);
	mosquitto_loop_stop(_mosq, true);
	mosquitto_destroy(_mosq);
	mosquitto_lib_cleanup();
}


void Scripted_peer::_on_connect(mosquitto *mosq, void *data, int rc)
{
	// A refused connection leaves _connected false, and the constructor then throws after its
	// wait.
	if (rc != 0)
		return;

	/* '#' matches no '$' topic, so every request family is named */
	for (char const *topic : { "$dps/registrations/PUT/#", "$dps/registrations/GET/#",
	                           "$iothub/twin/GET/#", "$iothub/twin/PATCH/properties/reported/#",
	                           "$iothub/methods/res/#", "devices/#" })
		mosquitto_subscribe(mosq, nullptr, topic, 1);

	// Set after the subscriptions have been requested, so the constructor does not return before
	// that.
	Scripted_peer &peer = *static_cast<Scripted_peer *>(data);
	std::lock_guard<std::mutex> guard(peer._mutex);
	peer._connected = true;
}


void Scripted_peer::_on_message(mosquitto *, void *data, mosquitto_message const *msg)
{
	// The library releases the message after the callback, so it is copied. The payload has no
	// terminating zero and may be null when empty, hence the explicit length.
	Message const message {
		msg->topic ? msg->topic : "",
		std::string(static_cast<char const *>(msg->payload), msg->payload ? msg->payloadlen : 0) };

	static_cast<Scripted_peer *>(data)->_handle(message);
}


std::optional<Scripted_peer::Dps_answer> Scripted_peer::_next_dps_answer()
{
	std::lock_guard<std::mutex> guard(_mutex);
	if (dps_script.empty())
		return { };
	// Copied before pop_front destroys the element. A script of A and B answers A, B, B and so on,
	// since the last entry is kept.
	Dps_answer const answer = dps_script.front();
	if (dps_script.size() > 1)
		dps_script.pop_front();
	return answer;
}


void Scripted_peer::_handle(Message const &message)
{
	{
		// The lock ends with this block: _next_dps_answer takes the same non-recursive mutex and
		// would deadlock otherwise. Recording comes first, so a request is in the list before its
		// answer goes out.
		std::lock_guard<std::mutex> guard(_mutex);
		_messages.push_back(message);
	}

	// Echoed in the response topic, which lets the agent match the answer to its request.
	std::string const rid = request_id(message.topic);
	auto starts = [&] (char const *prefix) { return message.topic.rfind(prefix, 0) == 0; };

	if (starts("$dps/registrations/PUT/") || starts("$dps/registrations/GET/")) {
		auto const next = _next_dps_answer();
		if (!next)
			return;
		Dps_answer const &answer = *next;
		// Status 202, ID 7 and a retry_after of 3 give
		// "$dps/registrations/res/202/?$rid=7&retry-after=3". A retry_after of 0 is still sent; a
		// negative one is left out.
		std::string topic = "$dps/registrations/res/" + std::to_string(answer.status)
		                  + "/?$rid=" + rid;
		if (answer.retry_after >= 0)
			topic += "&retry-after=" + std::to_string(answer.retry_after);
		publish(topic, answer.payload);
		return;
	}

	if (starts("$iothub/twin/GET/") && answer_twin_get) {
		publish("$iothub/twin/res/200/?$rid=" + rid, twin_document);
		return;
	}

	if (starts("$iothub/twin/PATCH/properties/reported/") && answer_twin_patch)
		publish("$iothub/twin/res/204/?$rid=" + rid + "&$version=2", "");
}


void Scripted_peer::set_dps_script(std::deque<Dps_answer> const &script)
{
	// The library's thread may be taking an answer from the script at this moment.
	std::lock_guard<std::mutex> guard(_mutex);
	dps_script = script;
}


void Scripted_peer::publish(std::string const &topic, std::string const &payload)
{
	// Sent with QoS 1 and not retained, so a client that subscribes later does not receive an old
	// answer.
	mosquitto_publish(_mosq, nullptr, topic.c_str(), (int)payload.size(),
	                  payload.empty() ? nullptr : payload.data(), 1, false);
}


std::vector<Scripted_peer::Message> Scripted_peer::messages() const
{
	std::lock_guard<std::mutex> guard(_mutex);
	return _messages;
}


std::vector<Scripted_peer::Message> Scripted_peer::messages(std::string const &prefix) const
{
	std::vector<Message> result;
	// Works on the copy made by the other overload, which does the locking; holding the mutex here
	// as well would deadlock.
	for (Message const &m : messages())
		if (m.topic.rfind(prefix, 0) == 0)
			result.push_back(m);
	return result;
}


bool Scripted_peer::connected() const
{
	std::lock_guard<std::mutex> guard(_mutex);
	return _connected;
}
