/*
 * What the peer of a connection attempt has sent so far, from the kernel
 *
 * libmosquitto tells nothing of a handshake under way. The socket's TCP
 * state and byte counters show whether anything came back since the last
 * look: the SYN answered, handshake bytes received, our bytes acknowledged.
 */

#pragma once

#include <cstdint>

namespace MQTT { struct Link_progress; }


struct MQTT::Link_progress
{
	bool             connected      { false };   /* the SYN was answered */
	std::uint64_t    bytes_received { 0 };
	std::uint64_t    bytes_acked    { 0 };

	/* what the TCP socket 'sock' has seen, nothing if it is none */
	static Link_progress of(int sock);

	bool operator != (Link_progress const &o) const
	{
		return connected != o.connected || bytes_received != o.bytes_received
		    || bytes_acked != o.bytes_acked;
	}
};
