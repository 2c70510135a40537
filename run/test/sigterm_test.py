#!/usr/bin/python3
"""
A stop from outside (SIGTERM, twice, as an impatient caller sends it) ends
each test harness with what it started stopped and its folders removed: a
scenario, a network fault, a table of faults and a fleet, each with a
TMPDIR of its own that must be empty afterwards.
"""

import sys
sys.dont_write_bytecode = True

import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GW_SOURCE_DIR", os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)

import netfaults                                                    # noqa: E402
from scenarios import Failure, Skip, processes_naming, wait_until    # noqa: E402
from gateway_harness import test_main                               # noqa: E402

# (what, command, needs network namespaces)
HARNESSES = [
    ("a scenario", ["run/test/scenarios.py", "hub_outage"], False),
    ("a network fault", ["run/test/netfaults.py", "partition"], True),
    ("a table of faults", ["run/test/netfaults.py", "table", "partition", "--jobs", "1"], True),
    ("a fleet", ["bench/fleet.py", "--count", "2", "--idle", "30"], True),
]


def init_runs(tmp):
    """A gateway of the harness runs: an init whose command line names its TMPDIR."""
    for pid in processes_naming(tmp):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if os.path.basename(f.read().split(b"\0")[0]) == b"init":
                    return True
        except OSError:
            pass
    return False


def stopped_cleanly(what, argv):
    tmp = tempfile.mkdtemp(prefix="gw_sigterm_")
    log = open(tmp + ".log", "w")      # beside TMPDIR, which must end empty
    try:
        with log:
            harness = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, argv[0]), *argv[1:]],
                                       env=dict(os.environ, TMPDIR=tmp), stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT)
            try:
                wait_until(lambda: init_runs(tmp) or harness.poll() is not None, 60,
                           "a gateway of %s" % what)
                if harness.poll() is not None:
                    raise Failure("%s ended before the signal with %d" % (what, harness.returncode))
                harness.send_signal(signal.SIGTERM)
                time.sleep(0.3)
                if harness.poll() is None:
                    harness.send_signal(signal.SIGTERM)
                status = harness.wait(90)
            finally:
                if harness.poll() is None:
                    harness.kill()
                    harness.wait()
        left_files = os.listdir(tmp)
        wait_until(lambda: not processes_naming(tmp), 10, "the processes of %s to end" % what)
        if status != 128 + signal.SIGTERM or left_files:
            with open(log.name, errors="replace") as f:
                raise Failure("%s: exit status %d, left in TMPDIR %r:\n%s"
                              % (what, status, left_files, f.read()[-3000:]))
        print("%s: stopped, nothing left" % what)
    finally:
        for pid in processes_naming(tmp):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(tmp, ignore_errors=True)
        os.remove(log.name)


def run():
    reason = netfaults.namespaces_possible()
    skipped = []
    for what, argv, namespaces in HARNESSES:
        if namespaces and reason:
            skipped.append(what)
            continue
        stopped_cleanly(what, argv)
    if skipped:
        print("not tried without network namespaces (%s): %s" % (reason, ", ".join(skipped)))


if __name__ == "__main__":
    test_main(run, Skip, Failure)
