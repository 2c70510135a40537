"""Shared pieces of the benchmark harness."""

import os
import statistics
import subprocess
import time


class Not_available(Exception):
    """A figure that cannot be measured here, with the reason."""


class Row:
    def __init__(self, name, measured, target, baseline="", ratio="", ok=None, note=""):
        self.name, self.measured, self.target = name, measured, target
        self.baseline, self.ratio, self.ok, self.note = baseline, ratio, ok, note

    @property
    def verdict(self):
        return {True: "met", False: "MISSED", None: "-"}[self.ok]


def median(values):
    return statistics.median(values) if values else float("nan")


def run_timed(argv, **kw):
    start = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    elapsed = time.perf_counter() - start
    if r.returncode:
        raise RuntimeError("%s exited with %d: %s" % (os.path.basename(argv[0]), r.returncode,
                                                      r.stderr.decode(errors="replace")[-300:]))
    return elapsed


def key_values(line):
    return {k: v for k, v in (f.split("=", 1) for f in line.split() if "=" in f)}


def smaps_by_mapping(pid):
    """The kB figures of /proc/PID/smaps summed per mapped name: {name: {field: kB}};
    mappings without a name as "[anon]"."""
    table, current = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and ":" not in fields[0] and len(fields) >= 5:
                current = table.setdefault(" ".join(fields[5:]) or "[anon]", {})
            elif current is not None and len(fields) == 3 and fields[2] == "kB":
                k = fields[0].rstrip(":")
                current[k] = current.get(k, 0) + int(fields[1])
    return table


def smaps_rollup(pid):
    """The kB figures of /proc/PID/smaps_rollup by name (Pss, Rss, Private_Dirty, ...)."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if v.strip().endswith("kB"):
                fields[k] = int(v.split()[0])
    return fields
