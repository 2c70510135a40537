/*
 * Telemetry across a hub outage: what the MQTT client keeps of the messages
 * published while its broker is away, and what that costs in heap memory,
 * beside libmosquitto's own queue, which the client used to fill
 *
 * For each count of messages (the agent's telemetry of the demo documents,
 * lte_state and platform_state in turn) prints one line of "key=value":
 *   messages         published while the broker was away
 *   outbox_heap_kb   heap in use after them, above the level before (the client)
 *   queue_heap_kb    the same for an unconnected libmosquitto handle
 *   dropped          the count of the client's "dropped ..." line after the reconnection
 *   received         what a subscriber got after the reconnection
 *   in_order         1 when it got the newest ones, oldest first, without a gap
 */

#include <cloudlink/mqtt_client.h>
#include <genode/xml_node.h>
#include <platform/test_env.h>

#include <gw_test/loopback.h>
#include <gw_test/mosquitto_broker.h>
#include <gw_test/pki.h>
#include <gw_test/temp_dir.h>

#include <malloc.h>
#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

char const *const ROMS[][3] = {
	{ "lte", "lte", "<lte_state connected=\"yes\" operator=\"demo\" rssi=\"-71\"/>" },
	{ "resource_consumption", "platform",
	  "<state><child name=\"agent\" binary=\"cloud_agent\" version=\"1\"><ram quota=\"16M\" used=\"9M\"/>"
	  "</child><child name=\"merger\" binary=\"report_merger\" version=\"1\"><ram quota=\"2M\" used=\"1M\"/>"
	  "</child><child name=\"inventory\" binary=\"board_inventory\" version=\"1\"/></state>" } };

/* the agent's message for change 'seq' of one of the ROMS, told apart by "seq" */
JSON::Object message(unsigned long seq)
{
	char const *const *rom = ROMS[seq % 2];
	JSON::Object value, m;
	value.set("tag", JSON::Object::string(rom[1]));
	value.set("rom", JSON::Parser::parse(Genode::Xml_node(rom[2])));
	value.set("seq", JSON::Object::int64(int64_t(seq)));
	m.set("type",  JSON::Object::string(rom[0]));
	m.set("value", value);
	return m;
}

long heap_kb() { return long(mallinfo2().uordblks / 1024); }

/* a plain libmosquitto subscriber */
struct Subscriber
{
	mosquitto               *mosq;
	std::vector<std::string> received { };

	Subscriber(std::string const &address, std::string const &ca_dir, Gw_test::Test_pki::Files const &id)
	: mosq(mosquitto_new("bench-subscriber", true, this))
	{
		mosquitto_message_callback_set(mosq, [] (mosquitto *, void *p, mosquitto_message const *m) {
			static_cast<Subscriber *>(p)->received.emplace_back((char const *)m->payload,
			                                                    size_t(m->payloadlen)); });
		mosquitto_tls_set(mosq, nullptr, ca_dir.c_str(), id.cert.c_str(), id.key.c_str(), nullptr);
		if (mosquitto_connect(mosq, address.c_str(), 8883, 60) != MOSQ_ERR_SUCCESS
		 || mosquitto_subscribe(mosq, nullptr, "devices/#", 1) != MOSQ_ERR_SUCCESS)
			throw std::runtime_error("subscriber cannot connect");
		for (unsigned i = 0; i < 100; i++)
			mosquitto_loop(mosq, 10, 1);
	}

	~Subscriber() { mosquitto_disconnect(mosq); mosquitto_destroy(mosq); }
};

void connect_callback(unsigned long) { }

void measure(unsigned long count)
{
	Gw_test::Temp_dir         dir     { "outbox_bench" };
	Gw_test::Loopback_address address { };
	Gw_test::Test_pki         pki     { dir / "pki" };
	auto const server = pki.server("server", { }, { address.str() });
	auto const device = pki.client("device", "device-1");
	auto const peer   = pki.client("peer", "peer");
	std::string const ca_dir = pki.ca_directory();

	Gw_test::Mosquitto_broker broker { { .address = address.str(), .dir = dir / "broker",
	                                     .cafile = pki.ca().cert, .certfile = server.cert,
	                                     .keyfile = server.key } };
	Platform::Test::Env env { };
	MQTT::Topic const topic("devices/device-1/messages/events/");

	auto run_until = [&] (MQTT::Client &client, auto const &done) {
		auto const deadline = Clock::now() + std::chrono::seconds(60);
		while (!done() && Clock::now() < deadline) {
			client.run();
			env.run();
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	};

	MQTT::Client client { env, "device-1", ca_dir.c_str(), device.cert.c_str(), device.key.c_str() };
	client.connect(address.c_str(), "device-1/user", connect_callback);
	run_until(client, [&] { return client.connected(); });
	broker.stop();
	run_until(client, [&] { return !client.connected(); });

	long const outbox_before = heap_kb();
	for (unsigned long seq = 0; seq < count; seq++)
		client.publish(topic, message(seq));
	long const outbox_heap = heap_kb() - outbox_before;

	/* what the client used to leave to libmosquitto */
	long queue_heap = 0;
	{
		mosquitto *mosq = mosquitto_new("bench-queue", false, nullptr);
		long const before = heap_kb();
		for (unsigned long seq = 0; seq < count; seq++) {
			char const *text = message(seq).text();
			mosquitto_publish(mosq, nullptr, topic.string(), int(strlen(text)), text, 1, false);
		}
		queue_heap = heap_kb() - before;
		mosquitto_destroy(mosq);
	}

	broker.start();
	Subscriber subscriber { address.str(), ca_dir, peer };
	env.advance_us(10'000'000);
	unsigned long last = 0;
	auto quiet_since = Clock::now();
	run_until(client, [&] {
		mosquitto_loop(subscriber.mosq, 0, 1);
		if (subscriber.received.size() != last) {
			last = subscriber.received.size();
			quiet_since = Clock::now();
		}
		return client.connected() && Clock::now() - quiet_since > std::chrono::seconds(2); });

	unsigned long dropped = 0;
	for (auto const &line : env.log())
		sscanf(line.text.c_str(), "dropped %lu MQTT messages", &dropped);

	std::vector<std::string> const &got = subscriber.received;
	bool in_order = !got.empty();
	for (unsigned long i = 0; i < got.size() && in_order; i++)
		in_order = got[i] == message(count - got.size() + i).text();

	printf("messages=%lu outbox_heap_kb=%ld queue_heap_kb=%ld dropped=%lu received=%zu in_order=%d\n",
	       count, outbox_heap, queue_heap, dropped, got.size(), int(in_order));
	fflush(stdout);
}

}


int main(int argc, char **argv)
{
	mosquitto_lib_init();
	std::vector<unsigned long> counts { 2'400, 10'000, 86'400 };
	if (argc > 1) {
		counts.clear();
		for (int i = 1; i < argc; i++)
			counts.push_back(std::stoul(argv[i]));
	}
	for (unsigned long count : counts)
		measure(count);
	mosquitto_lib_cleanup();
}
