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
	outbox.add("$iothub/twin/GET/?$rid=1", nullptr, 0);
	outbox.add("devices/d/messages/events/", payload, sizeof(payload));
	outbox.add("$iothub/methods/res/200/?$rid=2", "{}", 2, 0);

	std::vector<MQTT::Outbox::Message> messages;
	outbox.take([&] (MQTT::Outbox::Message const &m) { messages.push_back(m); });
	ASSERT_EQ(messages.size(), 3u);
	EXPECT_EQ(messages[0].topic, "$iothub/twin/GET/?$rid=1");
	EXPECT_EQ(messages[0].payload, "");
	EXPECT_EQ(messages[1].topic, "devices/d/messages/events/");
	EXPECT_EQ(messages[1].payload, std::string(payload, sizeof(payload)));
	EXPECT_EQ(messages[2].topic, "$iothub/methods/res/200/?$rid=2");
	EXPECT_EQ((std::vector<int> { messages[0].qos, messages[1].qos, messages[2].qos }),
	          (std::vector<int> { 1, 1, 0 }));
}
