#!/usr/bin/python3
"""
Resident memory of a process per mapped file, from /proc/PID/smaps.

    bench/rss_mappings.py PID [PID ...]      # one table per process
    bench/rss_mappings.py --gateway [--runs N] [--settle S] [--floor] [--markdown] [--build DIR]

--gateway starts the bench's gateway (the hub emulator and init with
cloud_agent alone, as gateway.py does), waits S seconds in the loop state
and prints the agent's table, N times with a fresh agent each run, then the
VmRSS of every run. --floor then runs bench/tls_floor and tls_floor_cxx (a
TLS 1.2 client with the device's certificate at the emulator's hub broker
and nothing else; the second linked with the C++ runtime) and prints theirs.

Rows are summed per file (all mappings of a library: text, read-only data,
relocated data), with [heap], [stack], anonymous and the kernel's special
mappings by name; kB of Rss, Pss, Private_Dirty, Private_Clean,
Shared_Clean, Shared_Dirty, largest Rss first.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import gateway   # noqa: E402  the bench's gateway set-up
from benchlib import smaps_by_mapping   # noqa: E402

FIELDS = ("Rss", "Pss", "Private_Dirty", "Private_Clean", "Shared_Clean", "Shared_Dirty")
SHORT = ("Rss", "Pss", "Priv_Dirty", "Priv_Clean", "Shr_Clean", "Shr_Dirty")


def mappings(pid):
    """{name: {field: kB}} of the FIELDS, summed per mapped file; anonymous mappings as "[anon]"."""
    return {name: {k: f.get(k, 0) for k in FIELDS} for name, f in smaps_by_mapping(pid).items()}


def vm_rss(pid):
    return gateway.kb(gateway.proc_status(pid), "VmRSS")


def _rows(table):
    """(name, figures) with a resident page, largest Rss first, then the total"""
    total = {k: sum(v[k] for v in table.values()) for k in FIELDS}
    rows = sorted(((os.path.basename(n) if n.startswith("/") else n, v)
                   for n, v in table.items() if v["Rss"]), key=lambda nv: -nv[1]["Rss"])
    return rows + [("total", total)]


def render(table, title):
    rows = _rows(table)
    width = max(len(n) for n, _ in rows + [("mapping (kB)", None)])
    return "\n".join([title, "%-*s %s" % (width, "mapping (kB)", " ".join("%10s" % s for s in SHORT))]
                     + ["%-*s %s" % (width, n, " ".join("%10d" % v[k] for k in FIELDS))
                        for n, v in rows])


def markdown(table, title):
    """The same table in markdown (for RESULTS.md)."""
    head = ["%s\n" % title, "| mapping (kB) | " + " | ".join(SHORT) + " |",
            "|---" * (len(SHORT) + 1) + "|"]
    return "\n".join(head + ["| %s | %s |" % (n, " | ".join(str(v[k]) for k in FIELDS))
                             for n, v in _rows(table)])


def _gateway(args):
    show = markdown if args.markdown else render
    rss = []
    with gateway.standalone_gateway(os.path.join(os.path.realpath(args.build), "bin")) as gw:
        for run in range(args.runs):
            if run:
                gw.stop_agent()
            gw.start_agent()
            time.sleep(args.settle)
            os.sync()       # a freshly linked binary's pages count as dirty until written back
            table = mappings(gw.agent_pid)
            rss.append(vm_rss(gw.agent_pid))
            print(show(table, "cloud_agent in LOOP, run %d, %d s after the loop state, "
                       "VmRSS %d kB" % (run + 1, args.settle, rss[-1])))
            print()
        if args.floor:
            for binary in ("tls_floor", "tls_floor_cxx"):
                table, rss_kb = gateway.run_tls_floor(
                    gw, binary, args.settle, lambda pid: (mappings(pid), vm_rss(pid)))
                print(show(table, "%s connected, %d s after the handshake, VmRSS %d kB"
                           % (binary, args.settle, rss_kb)))
                print()
    print("cloud_agent VmRSS in LOOP (kB), %d runs: %s; median %d, spread %d"
          % (len(rss), ", ".join(map(str, rss)), sorted(rss)[len(rss) // 2], max(rss) - min(rss)))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("pids", nargs="*", type=int)
    p.add_argument("--gateway", action="store_true", help="start the bench gateway and measure it")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--settle", type=int, default=10, help="seconds in LOOP before reading")
    p.add_argument("--floor", action="store_true", help="also bench/tls_floor at the hub")
    p.add_argument("--markdown", action="store_true", help="markdown tables")
    p.add_argument("--build", default=os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                                   "..", "build"))
    args = p.parse_args()
    if args.gateway:
        _gateway(args)
    elif args.pids:
        for pid in args.pids:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
            print((markdown if args.markdown else render)(
                mappings(pid), "%s (%d), VmRSS %d kB" % (comm, pid, vm_rss(pid))))
    else:
        p.error("a PID or --gateway")


if __name__ == "__main__":
    main()
