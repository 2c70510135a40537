/*
 * Reservation of a free 127.0.0.x address for a test peer
 *
 * Tests run in parallel (ctest -j) and their brokers all listen on port 8883,
 * so each test binds its own loopback address. A reservation holds an flock
 * on a per-address file in a shared lock directory for its lifetime, which
 * keeps other test processes off the address even while the peer is stopped
 * for a restart.
 */

#pragma once

#include <string>
#include <cstdint>

namespace Gw_test { class Loopback_address; }

class Gw_test::Loopback_address
{
	private:

		std::string _address;
		int         _lock_fd = -1;

	public:

		/**
		 * Reserve an address in 127.0.0.2 ... 127.0.0.254 whose 'port' is free
		 *
		 * \throw std::runtime_error  no address is free
		 */
		explicit Loopback_address(uint16_t port = 8883);
		~Loopback_address();

		Loopback_address(Loopback_address const &) = delete;
		Loopback_address &operator = (Loopback_address const &) = delete;

		std::string const &str() const { return _address; }
		char const *c_str() const { return _address.c_str(); }
};
