#!/usr/bin/env python3
"""
The TCP segments of test_echo calls on the emulator's Nagle hub (root): a
reference device answering at QoS 0 or 1, or the agent, three single calls
300 ms apart and three back to back, each call with the segments seen on lo
while it ran (ms from the call's start, one line a segment).

    bench/echo_capture.py --answer qos0|qos1|agent [--build build] [--no-nagle]
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import gateway            # noqa: E402
import lo_capture         # noqa: E402
import reference_device   # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--answer", choices=("qos0", "qos1", "agent"), default="qos1")
    p.add_argument("--build", default="build")
    p.add_argument("--no-nagle", action="store_true")
    args = p.parse_args()
    source = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    with gateway.standalone_gateway(os.path.join(source, args.build, "bin"),
                                    nagle=not args.no_nagle) as gw:
        if args.answer == "agent":
            gw.start_agent()
            time.sleep(2)               # its start-up traffic over
            client = None
        else:
            client = reference_device.connect(gw, gateway.HUB_HOST, int(args.answer[-1]))
            time.sleep(0.5)
        try:
            run(gw)
        finally:
            if client:
                client.loop_stop()
                client.disconnect()


def run(gw):
    seen, calls = [], []
    done = threading.Event()

    def capture():
        for segment in lo_capture.segments(60, {gw.address}):
            seen.append(segment)
            if done.is_set():
                return

    t = threading.Thread(target=capture, daemon=True)
    t.start()
    time.sleep(0.3)
    for pause in (0.3, 0.3, 0.3, 0, 0, 0):
        start = time.monotonic()
        gw.invoke("test_echo", {"message": "capture"}, timeout=5)
        calls.append((start, time.monotonic(), pause))
        time.sleep(pause)
    time.sleep(0.1)
    done.set()
    t.join(2)
    for start, end, pause in calls:
        print("call (%s): %.1f ms" % ("300 ms after the last" if pause else "back to back",
                                      (end - start) * 1000))
        for when, src, dst, flags, length in seen:
            if start - 0.001 <= when <= end + 0.001:
                print("  %7.2f %s > %s %s %d" % ((when - start) * 1000, src, dst, flags, length))


if __name__ == "__main__":
    main()
