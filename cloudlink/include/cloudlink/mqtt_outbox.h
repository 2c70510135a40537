/*
 * Publications made while the MQTT client is not connected
 *
 * libmosquitto would keep every one of them until a reconnection, without
 * bound. The outbox keeps the newest ones in order, at most 'MAX_MESSAGES'
 * and 'MAX_BYTES' (topics and payloads), and drops the oldest to make room.
 */

#pragma once

#include <deque>
#include <string>

namespace MQTT { class Outbox; }


class MQTT::Outbox
{
	public:

		enum : unsigned long { MAX_MESSAGES = 1000, MAX_BYTES = 256 * 1024 };

		struct Message
		{
			std::string topic, payload;
			int         qos;

			unsigned long bytes() const { return topic.size() + payload.size(); }
		};

	private:

		unsigned long const _max_messages, _max_bytes;

		std::deque<Message> _messages { };
		unsigned long       _bytes    { 0 };
		unsigned long       _dropped  { 0 };

		void _drop_oldest()
		{
			_bytes -= _messages.front().bytes();
			_messages.pop_front();
			_dropped++;
		}

	public:

		Outbox(unsigned long max_messages = MAX_MESSAGES, unsigned long max_bytes = MAX_BYTES)
		: _max_messages(max_messages), _max_bytes(max_bytes) { }

		/* a message larger than the whole outbox is dropped itself */
		void add(char const *topic, char const *payload, unsigned long length, int qos = 1)
		{
			Message m { topic, std::string(payload ? payload : "", length), qos };
			if (m.bytes() > _max_bytes) {
				_dropped++;
				return;
			}
			while (!_messages.empty() && (_messages.size() == _max_messages
			                              || _bytes + m.bytes() > _max_bytes))
				_drop_oldest();

			_bytes += m.bytes();
			_messages.push_back(std::move(m));
		}

		/* hand every message to 'fn', oldest first, and forget them */
		template <typename FN>
		void take(FN const &fn)
		{
			std::deque<Message> messages;
			messages.swap(_messages);
			_bytes = 0;
			for (Message const &m : messages)
				fn(m);
		}

		/* messages dropped since the last call */
		unsigned long take_dropped()
		{
			unsigned long const n = _dropped;
			_dropped = 0;
			return n;
		}

		unsigned long count() const { return (unsigned long)_messages.size(); }
		unsigned long bytes() const { return _bytes; }
};
