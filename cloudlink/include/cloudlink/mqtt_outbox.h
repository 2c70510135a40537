/*
 * Publications waiting to be handed to libmosquitto
 *
 * libmosquitto would keep every one made while not connected until a
 * reconnection, without bound. The outbox keeps them in two kinds:
 *
 * - control messages, on the service's "$" topics (twin requests, reported
 *   patches, provisioning requests, method answers): never dropped for
 *   data; at most one per topic without its query ("?$rid=...") waits, a
 *   newer one replacing the older, which it makes obsolete;
 * - data (telemetry): the newest in order, at most 'MAX_MESSAGES' and,
 *   with the control messages, 'MAX_BYTES' (topics and payloads); the
 *   oldest is dropped to make room.
 *
 * Control messages are taken before data.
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

		static bool control(char const *topic) { return topic && topic[0] == '$'; }

	private:

		unsigned long const _max_messages, _max_bytes;

		std::deque<Message> _control  { };
		std::deque<Message> _data     { };
		unsigned long       _control_bytes { 0 }, _data_bytes { 0 };
		unsigned long       _dropped  { 0 };

		static std::string _kind(std::string const &topic)
		{
			return topic.substr(0, topic.find('?'));
		}

		void _drop_oldest_data()
		{
			_data_bytes -= _data.front().bytes();
			_data.pop_front();
			_dropped++;
		}

		bool _full(unsigned long more) const { return _control_bytes + _data_bytes + more > _max_bytes; }

		void _add_control(Message &&m)
		{
			std::string const kind = _kind(m.topic);
			for (auto it = _control.begin(); it != _control.end(); it++) {
				if (_kind(it->topic) != kind)
					continue;
				_control_bytes -= it->bytes();
				_control.erase(it);
				break;
			}
			while (!_data.empty() && _full(m.bytes()))
				_drop_oldest_data();

			_control_bytes += m.bytes();
			_control.push_back(std::move(m));
		}

		void _add_data(Message &&m)
		{
			/* larger than what the control messages leave */
			if (_control_bytes + m.bytes() > _max_bytes) {
				_dropped++;
				return;
			}
			while (!_data.empty() && (_data.size() >= _max_messages || _full(m.bytes())))
				_drop_oldest_data();

			_data_bytes += m.bytes();
			_data.push_back(std::move(m));
		}

	public:

		Outbox(unsigned long max_messages = MAX_MESSAGES, unsigned long max_bytes = MAX_BYTES)
		: _max_messages(max_messages), _max_bytes(max_bytes) { }

		/* a data message larger than the whole outbox is dropped itself */
		void add(char const *topic, char const *payload, unsigned long length, int qos = 1)
		{
			Message m { topic, std::string(payload ? payload : "", length), qos };
			if (control(topic))
				_add_control(std::move(m));
			else
				_add_data(std::move(m));
		}

		/* hand the next message, control first, to 'fn' and forget it; false if none */
		template <typename FN>
		bool take_next(FN const &fn)
		{
			bool const control = !_control.empty();
			std::deque<Message> &from = control ? _control : _data;
			if (from.empty())
				return false;

			Message const m = std::move(from.front());
			from.pop_front();
			(control ? _control_bytes : _data_bytes) -= m.bytes();
			fn(m);
			return true;
		}

		/* hand every message to 'fn', control first, and forget them */
		template <typename FN>
		void take(FN const &fn) { while (take_next(fn)); }

		/* data messages dropped since the last call */
		unsigned long take_dropped()
		{
			unsigned long const n = _dropped;
			_dropped = 0;
			return n;
		}

		bool          data_waiting()    const { return !_data.empty(); }
		bool          control_waiting() const { return !_control.empty(); }
		unsigned long count()           const { return (unsigned long)(_control.size() + _data.size()); }
		unsigned long bytes()           const { return _control_bytes + _data_bytes; }
};
