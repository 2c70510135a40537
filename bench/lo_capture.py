#!/usr/bin/env python3
"""
TCP segments on lo for a while, where tcpdump is not installed (root: an
AF_PACKET socket). One line a segment: time (ms), source > destination,
flags, payload bytes. Only segments with an address in --hosts, if given.

    bench/lo_capture.py --seconds 20 --hosts 127.0.13.1 > capture.txt
"""

import argparse
import socket
import struct
import time

ETH_P_ALL = 0x0003
FLAGS = "FSRPAU"


def segments(seconds, hosts):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind(("lo", 0))
    s.settimeout(0.2)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            frame, meta = s.recvfrom(65535)
        except socket.timeout:
            continue
        if meta[2] == socket.PACKET_OUTGOING:       # lo shows each segment twice
            continue
        ip = frame[14:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
        if hosts and src not in hosts and dst not in hosts:
            continue
        tcp = ip[ihl:]
        sport, dport = struct.unpack("!HH", tcp[:4])
        offset = (tcp[12] >> 4) * 4
        flags = "".join(f for i, f in enumerate(FLAGS) if tcp[13] & (1 << i))
        yield time.monotonic(), "%s:%d" % (src, sport), "%s:%d" % (dst, dport), flags, \
            total - ihl - offset


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--hosts", default="", help="comma-separated addresses")
    args = p.parse_args()
    hosts = set(h for h in args.hosts.split(",") if h)
    start = None
    for t, src, dst, flags, length in segments(args.seconds, hosts):
        start = start or t
        print("%9.3f %s > %s %s %d" % ((t - start) * 1000, src, dst, flags, length), flush=True)


if __name__ == "__main__":
    main()
