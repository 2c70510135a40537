/*
 * A TCP relay on loopback that holds every byte for a while each way
 *
 * The link of a slow cellular cell, in the test's virtual time: the test
 * calls 'pump' with the current time, and what arrived is passed on once
 * it has waited the delay. Connections are accepted at once; the delay
 * applies to what they carry (TLS handshake, CONNECT, CONNACK, ...).
 */

#pragma once

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>

namespace Cloudlink_test { class Delaying_proxy; }


class Cloudlink_test::Delaying_proxy
{
	private:

		struct Chunk { uint64_t due_ms; std::string bytes; };

		/* one direction of a connection */
		struct Way
		{
			int               from, to;
			std::deque<Chunk> held { };
		};

		struct Connection
		{
			int client, server;
			Way up   { client, server };
			Way down { server, client };

			Connection(int client, int server) : client(client), server(server) { }
			~Connection() { ::close(client); ::close(server); }

			Connection(Connection const &) = delete;
			Connection &operator = (Connection const &) = delete;
		};

		uint64_t const         _delay_ms;
		sockaddr_in            _upstream { };
		int                    _listener;
		std::list<Connection>  _connections { };

		static sockaddr_in _address(std::string const &ip, uint16_t port)
		{
			sockaddr_in a { };
			a.sin_family = AF_INET;
			a.sin_port   = htons(port);
			inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
			return a;
		}

		/* false: the way's source or sink is closed */
		static bool _pump(Way &way, uint64_t now_ms, uint64_t delay_ms)
		{
			char buf[16384];
			for (;;) {
				ssize_t const n = recv(way.from, buf, sizeof(buf), 0);
				if (n == 0 || (n < 0 && errno != EAGAIN))
					return false;
				if (n < 0)
					break;
				way.held.push_back({ now_ms + delay_ms, std::string(buf, size_t(n)) });
			}
			while (!way.held.empty() && way.held.front().due_ms <= now_ms) {
				std::string const &bytes = way.held.front().bytes;
				if (send(way.to, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
					return false;   /* loopback buffers take a handshake whole */
				way.held.pop_front();
			}
			return true;
		}

	public:

		Delaying_proxy(std::string const &ip, uint16_t port, uint16_t upstream_port, uint64_t delay_ms)
		:
			_delay_ms(delay_ms), _upstream(_address(ip, upstream_port)),
			_listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0))
		{
			int const on = 1;
			setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
			sockaddr_in const a = _address(ip, port);
			if (bind(_listener, (sockaddr const *)&a, sizeof(a)) != 0 || listen(_listener, 8) != 0)
				throw std::runtime_error("proxy cannot listen on " + ip);
		}

		~Delaying_proxy() { ::close(_listener); }

		Delaying_proxy(Delaying_proxy const &) = delete;
		Delaying_proxy &operator = (Delaying_proxy const &) = delete;

		void pump(uint64_t now_ms)
		{
			for (int c; (c = accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; ) {
				int const s = socket(AF_INET, SOCK_STREAM, 0);
				if (::connect(s, (sockaddr const *)&_upstream, sizeof(_upstream)) != 0) {
					::close(s); ::close(c);
					continue;
				}
				fcntl(s, F_SETFL, O_NONBLOCK);
				_connections.emplace_back(c, s);
			}
			_connections.remove_if([&] (Connection &c) {
				return !_pump(c.up, now_ms, _delay_ms) || !_pump(c.down, now_ms, _delay_ms); });
		}

		unsigned connections() const { return unsigned(_connections.size()); }
};
