/*
 * The outbox of publications made while the MQTT client is not connected
 */

#include <cloudlink/mqtt_outbox.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

	/* the payloads, oldest first, as 'take' hands them out */
	std::vector<std::string> taken(MQTT::Outbox &outbox)
	{
		std::vector<std::string> payloads;
		outbox.take([&] (MQTT::Outbox::Message const &m) { payloads.push_back(m.payload); });
		return payloads;
	}
}


TEST(Outbox, keeps_the_newest_within_both_bounds_in_order)
{
	using Strings = std::vector<std::string>;

	/* topic "t" and a payload of 9 bytes: 10 bytes a message */
	struct Case
	{
		char const   *what;
		unsigned long max_messages, max_bytes, added;
		Strings       kept;
		unsigned long dropped;
	} const cases[] = {
		{ "below both bounds", 5, 100, 3, { "message 0", "message 1", "message 2" }, 0 },
		{ "count bound",       2, 100, 5, { "message 3", "message 4" },              3 },
		{ "byte bound",        9,  35, 5, { "message 2", "message 3", "message 4" }, 2 },
		{ "bytes exactly full", 9, 30, 3, { "message 0", "message 1", "message 2" }, 0 },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);
		MQTT::Outbox outbox { c.max_messages, c.max_bytes };
		for (unsigned long i = 0; i < c.added; i++) {
			std::string const payload = "message " + std::to_string(i);
			outbox.add("t", payload.data(), payload.size());
			EXPECT_LE(outbox.count(), c.max_messages);
			EXPECT_LE(outbox.bytes(), c.max_bytes);
		}
		EXPECT_EQ(taken(outbox), c.kept);
		EXPECT_EQ(outbox.take_dropped(), c.dropped);

		/* taken is gone, and so is the count of dropped ones */
		EXPECT_EQ(outbox.count(), 0u);
		EXPECT_EQ(outbox.bytes(), 0u);
		EXPECT_EQ(outbox.take_dropped(), 0u);
		EXPECT_TRUE(taken(outbox).empty());
	}
}


TEST(Outbox, a_message_larger_than_the_outbox_is_dropped_and_the_rest_kept)
{
	MQTT::Outbox outbox { 10, 20 };
	outbox.add("t", "small", 5);
	std::string const large(20, 'x');
	outbox.add("t", large.data(), large.size());
	outbox.add("t", nullptr, 0);   /* an empty message is one too */

	EXPECT_EQ(taken(outbox), (std::vector<std::string> { "small", "" }));
	EXPECT_EQ(outbox.take_dropped(), 1u);
}


TEST(Outbox, topic_payload_and_qos_are_kept_as_given)
{
	MQTT::Outbox outbox;
	char const payload[] = { 'a', '\0', 'b' };   /* the length counts, not a zero byte */
	outbox.add("devices/d/messages/events/", payload, sizeof(payload));
	outbox.add("$iothub/twin/GET/?$rid=1", nullptr, 0);
	outbox.add("$iothub/methods/res/200/?$rid=2", "{}", 2, 0);

	/* control messages first */
	std::vector<MQTT::Outbox::Message> messages;
	outbox.take([&] (MQTT::Outbox::Message const &m) { messages.push_back(m); });
	ASSERT_EQ(messages.size(), 3u);
	EXPECT_EQ(messages[0].topic, "$iothub/twin/GET/?$rid=1");
	EXPECT_EQ(messages[0].payload, "");
	EXPECT_EQ(messages[1].topic, "$iothub/methods/res/200/?$rid=2");
	EXPECT_EQ(messages[2].topic, "devices/d/messages/events/");
	EXPECT_EQ(messages[2].payload, std::string(payload, sizeof(payload)));
	EXPECT_EQ((std::vector<int> { messages[0].qos, messages[1].qos, messages[2].qos }),
	          (std::vector<int> { 1, 0, 1 }));
}


/*
 * Control messages on the service's topics are never pushed out by data,
 * and one of each topic waits: a newer twin request or reported document
 * makes the older one obsolete
 */
TEST(Outbox, control_messages_outlast_any_data)
{
	using Strings = std::vector<std::string>;

	std::string const twin_get = "$iothub/twin/GET/?$rid=";
	std::string const reported = "$iothub/twin/PATCH/properties/reported/?$rid=";
	std::string const telemetry = "devices/d/messages/events/";

	struct Added { std::string topic, payload; };
	struct Case
	{
		char const        *what;
		unsigned long      max_messages, max_bytes;
		std::vector<Added> added;
		Strings            kept;      /* topics, as taken */
		unsigned long      dropped;
	} const cases[] = {
		{ "count bound: data dropped, the request kept", 2, 1000,
		  { { twin_get + "1", "" }, { telemetry, "0" }, { telemetry, "1" }, { telemetry, "2" } },
		  { twin_get + "1", telemetry, telemetry }, 1 },
		{ "byte bound: data makes room for a request", 9, 150,
		  { { telemetry, std::string(20, '0') }, { telemetry, std::string(20, '1') },
		    { reported + "1", std::string(30, 'r') } },
		  { reported + "1", telemetry }, 1 },
		{ "a newer one of a topic replaces the older", 9, 1000,
		  { { reported + "1", "{\"v\":1}" }, { twin_get + "1", "" }, { telemetry, "0" },
		    { reported + "2", "{\"v\":2}" }, { twin_get + "2", "" } },
		  { reported + "2", twin_get + "2", telemetry }, 0 },
		{ "requests beyond the bound stay, data cannot come in", 9, 40,
		  { { reported + "1", std::string(30, 'r') }, { telemetry, "0" } },
		  { reported + "1" }, 1 },
	};
	for (Case const &c : cases) {
		SCOPED_TRACE(c.what);
		MQTT::Outbox outbox { c.max_messages, c.max_bytes };
		for (Added const &a : c.added)
			outbox.add(a.topic.c_str(), a.payload.data(), a.payload.size());

		Strings topics;
		std::vector<MQTT::Outbox::Message> taken;
		outbox.take([&] (MQTT::Outbox::Message const &m) { taken.push_back(m); });
		for (MQTT::Outbox::Message const &m : taken)
			topics.push_back(m.topic);
		EXPECT_EQ(topics, c.kept);
		EXPECT_EQ(outbox.take_dropped(), c.dropped);
		EXPECT_EQ(outbox.bytes(), 0u);

		/* the newer payload is the one kept */
		for (MQTT::Outbox::Message const &m : taken) {
			if (m.topic == reported + "2") {
				EXPECT_EQ(m.payload, "{\"v\":2}"); }
		}
	}
}


/* the outage of the field: a twin request, then more telemetry than the outbox holds */
TEST(Outbox, a_request_outlasts_a_flood_of_telemetry)
{
	MQTT::Outbox outbox;
	outbox.add("$iothub/twin/GET/?$rid=twin_document_3", nullptr, 0);
	for (unsigned i = 0; i < 1500; i++) {
		std::string const payload = std::to_string(i);
		outbox.add("devices/d/messages/events/", payload.data(), payload.size());
	}

	std::vector<std::string> topics, payloads;
	outbox.take([&] (MQTT::Outbox::Message const &m) {
		topics.push_back(m.topic);
		payloads.push_back(m.payload); });
	ASSERT_EQ(topics.size(), MQTT::Outbox::MAX_MESSAGES + 1);
	EXPECT_EQ(topics.front(), "$iothub/twin/GET/?$rid=twin_document_3");
	EXPECT_EQ(payloads[1], "500");
	EXPECT_EQ(payloads.back(), "1499");
	EXPECT_EQ(outbox.take_dropped(), 500u);
}
