"""
What the gateway harnesses share: the scenarios (scenarios.py, and
netfaults.py on top of them) and the benchmark (bench/gateway.py). Loopback
addresses under the tests' lock scheme, the emulator's readiness and
records, atomic ROM files, stopping what a harness started, and how a test
script reports its outcome.
"""

import fcntl
import json
import os
import random
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tools", "hub_emulator"))

from emulator import control   # noqa: E402

LOCK_DIR = "/tmp/gw_test_loopback"     # the lock scheme of tools/test_support
PORTS = (8883, 8443)                   # MQTT, uploads
SKIP = 77                              # the exit status ctest counts as skipped


class Loopback_address:
    """
    A 127.0.0.x whose 'ports' are all free, locked against the other tests
    until released. Tried from a random one, or upwards from 'first' to
    'last' when 'first' is given.
    """

    def __init__(self, ports=PORTS, first=None, last=254):
        os.makedirs(LOCK_DIR, mode=0o1777, exist_ok=True)
        if first is None:
            start = random.randrange(253)
            candidates = [2 + (start + i) % 253 for i in range(253)]
        else:
            candidates = range(first, last + 1)
        for n in candidates:
            address = "127.0.0.%d" % n
            fd = os.open("%s/%s.%d" % (LOCK_DIR, address, ports[0]),
                         os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            if all(self._free(address, p) for p in ports):
                self.address, self._fd = address, fd
                return
            os.close(fd)
        raise RuntimeError("no free loopback address")

    @staticmethod
    def _free(address, port):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((address, port))
                return True
            except OSError:
                return False

    def release(self):
        os.close(self._fd)


def emulator_answers(emu_dir):
    """True once the emulator answers on its control socket."""
    try:
        return control.request(emu_dir, command="ping") == "pong"
    except (OSError, RuntimeError, ValueError):
        return False


def wait_for_emulator(emu_dir, process, timeout=20):
    """Returns once the emulator started as 'process' answers; RuntimeError if it ends or stays mute."""
    deadline = time.monotonic() + timeout
    while not emulator_answers(emu_dir):
        if time.monotonic() > deadline or process.poll() is not None:
            raise RuntimeError("the emulator does not start")
        time.sleep(0.2)


def read_jsonl(path):
    """The records of an emulator's .jsonl file; a line still being written is left out."""
    records = []
    try:
        with open(path) as f:
            for line in f:
                if not line.strip():
                    continue
                try:
                    records.append(json.loads(line))
                except ValueError:
                    break
    except OSError:
        pass
    return records


def write_atomically(path, text):
    """As the device's components publish their reports: readers never see half a file."""
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def stop_process(process, timeout):
    """SIGTERM, and SIGKILL to its process group if it outlives 'timeout'."""
    if not process or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


class Terminated(BaseException):
    """A stop from outside (SIGTERM: ctest's timeout, a hang-up): as Ctrl-C, what the
    harness started is stopped and its folders are removed on the way out."""


def _terminated(signum, frame):
    # once: a second signal must not cut the clean-up short
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    raise Terminated(signum)


def stop_on_signals():
    """SIGTERM and SIGHUP raise Terminated in the main thread."""
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _terminated)


def test_main(run, skipped, failed):
    """
    A test script's outcome: run(), then "passed in N s" and exit status 0;
    "SKIPPED: why" and 77 on one of the exceptions 'skipped', "FAILED: why"
    and 1 on one of 'failed'; "TERMINATED" and 128 + the signal's number
    when SIGTERM or SIGHUP ended it.
    """
    started = time.monotonic()
    stop_on_signals()
    try:
        run()
    except Terminated as e:
        print("TERMINATED by %s; what the test started is stopped" % signal.Signals(e.args[0]).name)
        sys.exit(128 + e.args[0])
    except skipped as e:
        print("SKIPPED: %s" % e)
        sys.exit(SKIP)
    except failed as e:
        print("FAILED: %s" % e)
        sys.exit(1)
    print("passed in %.1f s" % (time.monotonic() - started))
