/*
 * What the peer of a connection attempt has sent so far, from the kernel
 */

#include <cloudlink/link_progress.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

	/* the kernel's state of a socket whose SYN is unanswered (net/tcp_states.h) */
	enum { TCP_STATE_SYN_SENT = 2 };
}


MQTT::Link_progress MQTT::Link_progress::of(int sock)
{
	tcp_info info { };
	socklen_t len = sizeof(info);
	if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
		return { };

	return { .connected      = info.tcpi_state != TCP_STATE_SYN_SENT,
	         .bytes_received = info.tcpi_bytes_received,
	         .bytes_acked    = info.tcpi_bytes_acked };
}
