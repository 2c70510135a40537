#!/usr/bin/env python3
"""
Where a desired patch's time goes (root): the agent under strace, the
segments on lo, and patches one after the other, each until dynamic_deploy
is rewritten. Prints per patch, in ms from the control request: the
publication's arrival at the device socket, the agent's read of it, its log
lines and its renames, then the medians of each step. --segments adds every
segment of the device's connection (hub port 8883) to each patch's lines.

    bench/patch_steps.py [--patches 20] [--build build] [--nagle] [--segments]
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import gateway            # noqa: E402
import lo_capture         # noqa: E402

# the steps timed per patch, each at its first event
STEPS = (
    ("arrival",            lambda what: what.startswith("publication")),
    ("read",               lambda what: what.startswith("read")),
    ("rename",             lambda what: what.startswith("rename")),
    ("installing logged",  lambda what: "installing package" in what),
    ("deploy file logged", lambda what: "writing deploy file" in what),
)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--patches", type=int, default=20)
    p.add_argument("--build", default="build")
    p.add_argument("--all", action="store_true", help="every system call, with its duration")
    p.add_argument("--no-strace", action="store_true",
                   help="the agent's log lines as read from its pipe instead")
    p.add_argument("--nagle", action="store_true", help="the emulator's brokers without TCP_NODELAY")
    p.add_argument("--segments", action="store_true", help="every segment of the device's connection")
    args = p.parse_args()
    source = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    with gateway.standalone_gateway(os.path.join(source, args.build, "bin"), nagle=args.nagle) as gw:
        gw.start_agent()
        time.sleep(2)
        trace = None if args.no_strace else os.path.join(gw.ctx.work, "strace.txt")
        run(gw, args.patches, trace, args.all, args.segments)


def run(gw, n, trace, every, segments=False):
    wall = time.time() - time.monotonic()       # strace's clock from the capture's
    strace = trace and subprocess.Popen(["strace", "-ttt", "-T", "-s", "60", "-o", trace, "-p", str(gw.agent_pid)]
                              + ([] if every else ["-e", "trace=read,write,rename,renameat,renameat2"]),
                              stderr=subprocess.DEVNULL)
    time.sleep(1)
    arrivals, seen, done = [], [], threading.Event()

    def capture():
        for when, src, dst, flags, length in lo_capture.segments(120 + n, {gw.address}):
            if src.endswith(":8883") and length > 100:      # hub to device, not an ACK
                arrivals.append(when + wall)
            if segments and ":8883" in src + dst:
                seen.append((when + wall, "%s > %s %s %d" % (src, dst, flags, length)))
            if done.is_set():
                return

    t = threading.Thread(target=capture, daemon=True)
    t.start()
    time.sleep(0.3)
    path = os.path.join(gw.state, "report", "agent", "dynamic_deploy")
    windows = []
    for i in range(n):
        doc = {"dynamic": {"deploy": [{"start": {"name": "bench", "pkg": "bench/pkg/app/%d" % i,
                                                 "version": str(i)}}]}}
        before = gateway._report_stamp(path)
        start = time.time()
        gw.patch_desired(doc)
        while gateway._report_stamp(path) == before and time.time() < start + 5:
            time.sleep(0.0002)
        windows.append((start, time.time()))
        time.sleep(0.05)
    done.set()
    time.sleep(0.5)
    if strace:
        strace.terminate()
        strace.wait(5)
        with open(trace) as f:
            calls = [(float(l.split(" ", 1)[0]), l.split(" ", 1)[1].rstrip())
                     for l in f if l[0].isdigit()]
    else:
        clock = time.time() - time.perf_counter()
        with gw.lines_lock:
            calls = [(t + clock, 'write(2, "%s")' % line) for t, line in gw.lines]
    steps = {}
    for i, (start, end) in enumerate(windows):
        since = windows[i - 1][1] if i else start
        print("patch: %.1f ms" % ((end - start) * 1000))
        events = [(a, "publication arrives at the device socket") for a in arrivals
                  if start <= a <= end]
        events += [(w, s) for w, s in seen if since < w <= end]
        events += [(w, c[:110]) for w, c in calls if start <= w <= end + 0.002
                   and (every or c.startswith("write(2") or c.startswith("rename")
                        or (c.startswith("read(") and "EAGAIN" not in c))]
        events.sort()
        for w, what in events:
            print("  %6.2f %s" % ((w - start) * 1000, what))
        first = {}
        for w, what in events:
            key = next((k for k, is_step in STEPS if is_step(what)), None)
            if key and key not in first:
                first[key] = (w - start) * 1000
        first["seen by the bench"] = (end - start) * 1000
        for k, v in first.items():
            steps.setdefault(k, []).append(v)
    print("medians (ms from the control request, %d patches):" % n)
    for k, v in steps.items():
        print("  %-20s %.2f (%d)" % (k, statistics.median(v), len(v)))


if __name__ == "__main__":
    main()
