#!/usr/bin/python3
"""
The gateway on a real network path, with faults. The hub emulator runs in a
network namespace of its own, the gateway (init with run/gateway.config,
as the scenarios start it) in another; a veth pair links them (or two taps
through vde_switch and wirefilter, for delay). Each fault is applied for a
bounded time and undone; then the agent must have caught up: desired
properties changed during the fault applied, a direct method answered, the
reported properties equal to the device's documents, its process the same,
its memory unchanged. Everything made here (namespaces, interfaces, rules,
processes) is removed at the end, also on failure.

  netfaults.py FAULT [--long] [--json FILE]     one fault: exit 0 passed, 1 failed, 77 skipped
  netfaults.py load [--short] [--json FILE]     bursts of patches, methods and ROM changes
  netfaults.py SLOW_LINK [--json FILE]          the gateway started over a slow link (slow_3s, ...)
  netfaults.py upload [--short] [--megabytes N] [--band B] [--delay MS] [--json FILE]
                                                100 MB (2 MB, N MB) of logs over a 1 Mbit/s link
                                                (B bytes/s, 0 unlimited; MS more each way)
  netfaults.py table [--long] [--jobs N] [--markdown FILE] [NAME ...]
                                                several in parallel, one table of the figures
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scenarios                                            # noqa: E402
from scenarios import Failure, Gateway, Skip, check, control, wait_until  # noqa: E402
from gateway_harness import Terminated, stop_on_signals, stop_process, test_main  # noqa: E402

NETNS_DIR = "/run/netns"
PREFIX = "gwnf-"                     # our namespaces: gwnf-<pid>-<tag>-{hub,gw}
HUB_ADDRESS, DPS_ADDRESS, GATEWAY_ADDRESS = "10.211.0.1", "10.211.0.2", "10.211.0.10"
NFT_TABLE = "netfault"


def run(argv, timeout=30, check_result=True, stdin=None):
    result = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=timeout)
    if check_result and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), result.stderr.strip()))
    return result.stdout


def namespaces_possible(nftables=True, tap=True):
    """Why this machine cannot make network namespaces (with nftables, taps), or None."""
    if os.geteuid() != 0:
        return "making network namespaces needs root"
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    try:
        result = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    except OSError as e:
        return "no 'ip' command (%s)" % e
    if result.returncode != 0:
        return "'ip netns add' fails here: %s" % result.stderr.strip()
    if not nftables:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
        return None
    try:
        nft = subprocess.run(["ip", "netns", "exec", probe, "nft", "add", "table", "inet", "probe"],
                             capture_output=True, text=True)
    finally:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    if nft.returncode != 0:
        return "nftables does not work in a network namespace here: %s" % nft.stderr.strip()
    if tap and not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun for the delay's tap devices"
    return None


def remove_stale_namespaces():
    """Namespaces of runs of this harness that died without cleaning up."""
    try:
        names = os.listdir(NETNS_DIR)
    except OSError:
        return
    for name in names:
        m = re.match(r"^%s(\d+)-" % re.escape(PREFIX), name)
        if not m or os.path.exists("/proc/%s" % m.group(1)):
            continue
        _remove_namespace(name)


def _remove_namespace(name):
    pids = run(["ip", "netns", "pids", name], check_result=False).split()
    for pid in pids:                # only ever processes of our own namespace
        try:
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
    deadline = time.monotonic() + 5
    while pids and time.monotonic() < deadline and \
            run(["ip", "netns", "pids", name], check_result=False).split():
        time.sleep(0.05)
    run(["ip", "netns", "del", name], check_result=False)


class Address:
    """An address of a namespace, shaped like gateway_harness.Loopback_address."""

    def __init__(self, address):
        self.address = address

    def release(self):
        pass


class Namespaces:
    """
    Network namespaces of a harness: made by _make() on entry, removed on
    exit, and also when making them fails.
    """

    def __init__(self):
        self.made = []

    def __enter__(self):
        remove_stale_namespaces()
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _add(self, name):
        run(["ip", "netns", "add", name])
        self.made.append(name)

    def close(self):
        for name in reversed(self.made):
            _remove_namespace(name)
        self.made = []

    @staticmethod
    def inside(name, argv):
        # should this harness die, what runs in the namespace is told to stop
        return ["setpriv", "--pdeathsig", "TERM", "ip", "netns", "exec", name] + argv

    def _wait_reachable(self, name, addresses):
        """The addresses answer from namespace 'name' (a TCP probe, no ping here)."""
        probe = ("import socket,sys\n"
                 "for a in sys.argv[1:]:\n"
                 "  s=socket.socket(); s.settimeout(5)\n"
                 "  r=s.connect_ex((a, 9)); s.close()\n"
                 "  if r not in (0, 111): sys.exit(1)\n")    # refused: reachable
        wait_until(lambda: subprocess.run(
            self.inside(name, ["/usr/bin/python3", "-c", probe, *addresses]),
            capture_output=True).returncode == 0, 15, "%s from %s" % (", ".join(addresses), name))


class Namespace_link(Namespaces):
    """
    Two namespaces, 'hub' and 'gw', and one link between them: a veth pair,
    or ("vde") a tap in each, joined by vde_switch and wirefilter, whose delay
    can be set. Faults are applied where they stay silent to both ends:
    nftables drops on arrival (an output drop would give the sender EPERM).
    """

    def __init__(self, kind="veth"):
        super().__init__()
        self.kind = kind
        tag = "%04x" % random.randrange(0x10000)
        self.ns = {side: "%s%d-%s-%s" % (PREFIX, os.getpid(), tag, side) for side in ("hub", "gw")}
        short = "nf%05x%s" % (os.getpid() % 0x100000, tag[:2])
        self.interface = {"hub": short + "h", "gw": short + "g"}
        self.processes = []

    # --- set-up and tear-down

    def _make(self):
        for side in ("hub", "gw"):
            self._add(self.ns[side])
            run(["ip", "-n", self.ns[side], "link", "set", "lo", "up"])
        if self.kind == "veth":
            run(["ip", "-n", self.ns["gw"], "link", "add", self.interface["gw"], "type", "veth",
                 "peer", "name", self.interface["hub"], "netns", self.ns["hub"]])
        else:
            self._make_vde()
        for side, addresses in (("hub", [HUB_ADDRESS, DPS_ADDRESS]), ("gw", [GATEWAY_ADDRESS])):
            for a in addresses:
                run(["ip", "-n", self.ns[side], "addr", "add", a + "/24", "dev", self.interface[side]])
            run(["ip", "-n", self.ns[side], "link", "set", self.interface[side], "up"])
            run(["ip", "netns", "exec", self.ns[side], "nft", "-f", "-"],
                stdin="table inet %s {\n chain input { type filter hook input priority 0; }\n}\n"
                % NFT_TABLE)
        self._wait_reachable(self.ns["gw"], [HUB_ADDRESS, DPS_ADDRESS])

    def _make_vde(self):
        self.dir = tempfile.mkdtemp(prefix="%s-vde" % self.ns["gw"])
        switch = os.path.join(self.dir, "switch")
        # both read console commands from stdin, so it stays open until the end
        self._spawn("gw", ["vde_switch", "--hub", "--tap", self.interface["gw"], "--sock", switch])
        wait_until(lambda: os.path.exists(os.path.join(switch, "ctl")), 10, "vde_switch")
        self.mgmt = os.path.join(self.dir, "wirefilter.mgmt")
        self._spawn("hub", ["wirefilter", "-v", "%s:tap://%s" % (switch, self.interface["hub"]),
                            "-M", self.mgmt])
        for side in ("hub", "gw"):
            wait_until(lambda: run(["ip", "-n", self.ns[side], "link", "show",
                                    self.interface[side]], check_result=False), 10,
                       "the tap device %s" % self.interface[side])
        wait_until(lambda: os.path.exists(self.mgmt), 10, "wirefilter's management socket")

    def _spawn(self, side, argv):
        process = subprocess.Popen(self.on(side, argv), stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        self.processes.append(process)
        return process

    def close(self):
        for process in self.processes:
            stop_process(process, 5)
        super().close()
        if self.kind == "vde" and getattr(self, "dir", None):
            shutil.rmtree(self.dir, ignore_errors=True)

    # --- what scenarios.Gateway asks of its network

    def addresses(self):
        return Address(HUB_ADDRESS), Address(DPS_ADDRESS)

    def on(self, side, argv):
        return self.inside(self.ns[side], argv)

    def on_hub(self, argv):
        return self.on("hub", argv)

    def on_gateway(self, argv):
        return self.on("gw", argv)

    # --- faults

    def drop(self, percent):
        """
        Drop 'percent' of the packets arriving on each side (100: a partition);
        0 ends it. Returns the packets the rules ended dropped.
        """
        dropped = 0
        for side in ("hub", "gw"):
            listing = run(["ip", "netns", "exec", self.ns[side], "nft", "list", "chain", "inet",
                           NFT_TABLE, "input"])
            dropped += sum(int(n) for n in re.findall(r"counter packets (\d+)", listing))
            rules = "flush chain inet %s input\n" % NFT_TABLE
            match = 'iifname "%s"' % self.interface[side]
            if 0 < percent < 100:
                match += " numgen random mod 100 < %d" % percent
            if percent > 0:
                rules += "add rule inet %s input %s counter drop\n" % (NFT_TABLE, match)
            run(["ip", "netns", "exec", self.ns[side], "nft", "-f", "-"], stdin=rules)
        return dropped

    def set_link(self, up):
        """The gateway's side of the link down or up, as a modem losing its carrier."""
        run(["ip", "-n", self.ns["gw"], "link", "set", self.interface["gw"], "up" if up else "down"])

    def set_delay(self, ms, jitter_ms):
        """Each packet in each direction delayed by ms +- jitter_ms (uniform), in order."""
        self._wirefilter("delay %d+%d" % (ms, jitter_ms) if jitter_ms else "delay %d" % ms)

    def set_bandwidth(self, bytes_per_s):
        """Each direction a queue drained at so many bytes a second (0: unlimited)."""
        self._wirefilter("bandwidth %d" % bytes_per_s)

    def _wirefilter(self, command):
        if self.kind != "vde":
            raise RuntimeError("%s needs the vde link" % command)
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.mgmt)
            s.sendall(command.encode() + b"\n")
            answer = b""
            while b"1000 Success" not in answer:
                piece = s.recv(4096)
                check(piece, "wirefilter closed its management socket: %r" % answer)
                answer += piece
                check(b"Error" not in answer and b"Invalid" not in answer,
                      "wirefilter refused '%s': %r" % (command, answer))


# --- looking at the agent

def rss_kb(pid, field="VmRSS"):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    raise Failure("cloud_agent (pid %d) is gone" % pid)


def sanitized():
    """A sanitizer build: its allocator keeps freed memory, so RSS tells nothing of leaks."""
    return scenarios.agent_carries("__asan_init")


def settled_rss_kb(pid, seconds=3, field="VmRSS"):
    """VmRSS (or 'field') once it has not changed for a while (freed pages return lazily)."""
    last, since = rss_kb(pid, field), time.monotonic()
    deadline = since + 4 * seconds
    while time.monotonic() - since < seconds and time.monotonic() < deadline:
        time.sleep(0.2)
        now = rss_kb(pid, field)
        if now != last:
            last, since = now, time.monotonic()
    return last


def line_after(g, index, *texts):
    """(index, arrival time) of the first log line from 'index' on holding one of 'texts'."""
    with g.lock:
        for i in range(index, len(g.lines)):
            if any(t in g.lines[i] for t in texts):
                return i, g.stamps[i]
    return None


def lines_between(g, first, last, text):
    with g.lock:
        return sum(1 for line in g.lines[first:last] if text in line)


def xml_json(element):
    """A document as the agent reports it: @type, the attributes, @content."""
    node = {"@type": element.tag, **element.attrib}
    children = [xml_json(c) for c in element]
    if children:
        node["@content"] = children
    elif element.text:
        node["@content"] = element.text
    return node


def document(text, what):
    if not text:
        return None             # not written yet: nothing to report
    try:
        return [xml_json(ET.fromstring(text))]
    except ET.ParseError as e:
        raise Failure("%s is no XML document (%s): %r" % (what, e, text))


def state_documents(g):
    """The reported properties the device's documents call for, of those a fault changes."""
    with open(g.sample("version.xml")) as f:
        version = f.read()
    documents = {"version": document(version, "version.xml"),
                 "nic_router_config": document(g.report("agent", "nic_router_config"),
                                               "the nic_router_config report"),
                 "download_state": document(g.report("depot", "download_state"),
                                            "the download_state report")}
    return {k: v for k, v in documents.items() if v is not None}


def reported(g):
    return {k: v for k, v in g.twin()["reported"].items() if k in scenarios.NINE_REPORTED}


def reported_matches(g, baseline):
    """The hub's reported properties: the changed ones as the documents, the rest as before."""
    expected = dict(baseline, **state_documents(g))
    return reported(g) == expected


def desired_document(tag):
    return {"installation": {"image": [{"path": "demo/image/os"}]},
            "dynamic": {"deploy": [{"start": {"name": "app", "pkg": "demo/pkg/app/" + tag,
                                              "version": tag}}]},
            "nic_router_config": {"@type": "config", "verbose": "no",
                                  "@content": [{"@type": "domain", "name": "uplink-" + tag,
                                                "interface": "10.0.1.1/24"}]}}


def desired_applied(g, tag):
    """Installation report, deploy file and router configuration follow desired_document(tag)."""
    return ('<archive path="demo/pkg/app/%s" source="false"/>' % tag in g.report("agent", "installation")
            and '<start name="app" pkg="demo/pkg/app/%s" version="%s"/>' % (tag, tag)
            in g.report("agent", "dynamic_deploy")
            and 'name="uplink-%s"' % tag in g.report("agent", "nic_router_config"))


def set_version(g, release):
    scenarios.write_atomically(g.sample("version.xml"),
                               '<version release="%s" build="20240801"/>\n' % release)


def echo(g, message, timeout=20):
    answer = g.hub.invoke("test_echo", {"message": message}, timeout=timeout)
    return answer == {"status": 200, "payload": {"message": message}}, answer


def synced(g):
    """In the loop, connected, the first reports at the hub and the documents in them."""
    g.in_loop(60)
    wait_until(lambda: g.telemetry("connect"), 20, "connect telemetry")
    wait_until(lambda: "version" in g.twin()["reported"] and "download_state" in g.twin()["reported"],
               20, "the first reported properties")
    # the depot stand-in reports after its delay; then the agent reports it
    wait_until(lambda: all(reported(g).get(k) == v for k, v in state_documents(g).items()), 30,
               "the reported properties equal to the documents before the fault")
    return reported(g)


# --- the faults

class Fault:
    """
    apply(link, g) starts it, hold(link, g, seconds) keeps it, undo(link, g)
    ends it; 'changes' says whether desired and state changes are made while
    it lasts (a fault without duration gets them before it is undone).
    """
    link = "veth"

    def __init__(self, name, what, short_s, long_s):
        self.name, self.what, self.short_s, self.long_s = name, what, short_s, long_s

    def apply(self, link, g):
        pass

    def hold(self, link, g, seconds):
        time.sleep(seconds)

    def undo(self, link, g):
        pass

    def verify(self, g, mark, r):
        """Checks of this fault's own, after the recovery; figures into r."""


class Drop(Fault):
    def __init__(self, name, what, percent, short_s, long_s):
        super().__init__(name, what, short_s, long_s)
        self.percent = percent

    def apply(self, link, g):
        link.drop(self.percent)

    def undo(self, link, g):
        self.dropped = link.drop(0)

    def verify(self, g, mark, r):
        r["dropped_packets"] = self.dropped
        check(self.dropped > 0, "the rules dropped no packet")


class Delay(Fault):
    link = "vde"

    def apply(self, link, g):
        link.set_delay(300, 100)

    def undo(self, link, g):
        link.set_delay(0, 0)

    def verify(self, g, mark, r):
        # a call crosses the link twice, each way 200 to 400 ms late
        check(r["echo_during_p50_s"] is not None and r["echo_during_p50_s"] >= 0.4,
              "test_echo took %r s at the median while delayed" % r["echo_during_p50_s"])


class Flapping(Fault):
    def hold(self, link, g, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            link.set_link(False)
            time.sleep(min(5, max(0, end - time.monotonic())))
            link.set_link(True)
            time.sleep(min(5, max(0, end - time.monotonic())))

    def undo(self, link, g):
        link.set_link(True)


class Hub_restart(Fault):
    """Both brokers stopped, then started with their stored sessions."""

    def apply(self, link, g):
        for which in ("hub", "dps"):
            control.request(g.emu_dir, command="stop_broker", which=which)

    def undo(self, link, g):
        for which in ("dps", "hub"):
            control.request(g.emu_dir, command="start_broker", which=which)


class Refusal(Fault):
    """The hub answers every connection with CONNACK 3 (server unavailable)."""

    def apply(self, link, g):
        control.request(g.emu_dir, command="refuse_connections", which="hub", code=3)

    def undo(self, link, g):
        control.request(g.emu_dir, command="refuse_connections", which="hub", code=None)

    def verify(self, g, mark, r):
        refused = [c for c in g.records("connections")
                   if c.get("problem") == "refused with CONNACK 3" and c["clientId"] == g.device_id]
        r["refused"] = len(refused) - getattr(self, "_refused_before", 0)
        self._refused_before = len(refused)
        check(r["refused"] >= 1, "no connection attempt reached the refusing hub")
        check(line_after(g, mark, "[agent] Error: MQTT connection error: code: 3"),
              "the agent did not log the refusing CONNACK")


FAULTS = {f.name: f for f in (
    Fault("none", "no fault (reference)", 10, 10),
    Drop("partition", "silent partition (all packets dropped both ways)", 100, 30, 30),
    Drop("partition_long", "silent partition longer than the 240 s keep-alive", 100, 540, 540),
    Drop("loss10", "10 % packet loss each way", 10, 20, 60),
    Drop("loss30", "30 % packet loss each way", 30, 20, 60),
    Delay("delay", "delay 300 ms +- 100 ms each way (vde_switch + wirefilter)", 20, 60),
    Hub_restart("hub_restart", "hub restart: both brokers stopped, then started", 5, 5),
    Flapping("flapping", "link flapping: down 5 s / up 5 s", 20, 60),
    Refusal("refusal", "hub refuses connections (CONNACK 3), then accepts", 20, 60))}

NOTICED = ("[agent] reconnecting MQTT client", "[agent] Error: MQTT connection error",
           "[agent] Error: failed to")
CONNECTED = "[agent] connected to IoT Hub"


class Echo_caller:
    """test_echo once a second while a fault lasts; the answered ones and their times."""

    def __init__(self, g):
        self.g, self.calls = g, []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._call, daemon=True)
        self.thread.start()

    def _call(self):
        n = 0
        while not self.stopped.is_set():
            started = time.monotonic()
            try:
                ok, _ = echo(self.g, "during %d" % n, timeout=10)
            except RuntimeError:
                ok = False
            self.calls.append((ok, time.monotonic() - started, started))
            n += 1
            self.stopped.wait(max(0.0, 1 - (time.monotonic() - started)))

    def stop(self, r):
        self.stopped.set()
        self.thread.join(30)
        answered = sorted(t for ok, t, _ in self.calls if ok)
        r["echo_during"] = "%d/%d" % (len(answered), len(self.calls))
        r["echo_during_p50_s"] = round(answered[len(answered) // 2], 2) if answered else None
        r["echo_during_max_s"] = round(answered[-1], 2) if answered else None


class Applied_watcher:
    """When desired_document(tag) is applied, watched from now on."""

    def __init__(self, g, tag):
        self.g, self.tag, self.at = g, tag, None
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.stopped.is_set():
            if desired_applied(self.g, self.tag):
                self.at = time.monotonic()
                return
            time.sleep(0.05)

    def wait(self, timeout):
        self.thread.join(timeout)
        self.stopped.set()
        return self.at


CONNECT_SYSCALL = {"x86_64": 42, "aarch64": 203}.get(os.uname().machine)


class Connect_sampler:
    """
    The longest stretch the agent's only thread spent inside connect(2),
    sampled from /proc every 0.1 s: while it blocks there, nothing else of
    the agent runs.
    """

    def __init__(self, pid):
        self.pid, self.longest, self._since = pid, 0.0, None
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.stopped.wait(0.1):
            try:
                with open("/proc/%d/syscall" % self.pid) as f:
                    number = f.read().split()[0]
            except (OSError, IndexError):
                continue
            now = time.monotonic()
            if number == str(CONNECT_SYSCALL):
                self._since = self._since or now
                self.longest = max(self.longest, now - self._since)
            else:
                self._since = None

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        return round(self.longest, 1) if CONNECT_SYSCALL else None


# Of the agent's own memory (RssAnon): library pages a path maps when it
# first runs (64 KB around each page touched) are no allocation
FIRST_GROWTH_KB = 256    # allowed once: what the first reconnection allocates for good
GROWTH_KB = 100          # allowed over every later round


def measure_fault(fault, seconds, rounds=1):
    """
    Applies the fault for 'seconds', 'rounds' times on one gateway, and checks
    each recovery; the figures of each round.
    """
    row = {"fault": fault.name, "what": fault.what, "seconds": seconds, "rounds": []}
    with Namespace_link(fault.link) as link, Gateway(network=link) as g:
        baseline = synced(g)
        pid = g.pid_of("cloud_agent")
        ok, answer = echo(g, "before")
        check(ok, "test_echo before the fault answered %r" % answer)
        row["rss_kb"], row["rss_anon_kb"] = [settled_rss_kb(pid)], [settled_rss_kb(pid, field="RssAnon")]
        for n in range(rounds):
            row["rounds"].append(_fault_round(fault, seconds, link, g, baseline, n))
            check(g.pid_of("cloud_agent") == pid, "cloud_agent was restarted (crashed?)")
            check(g.init.poll() is None, "init ended")
            row["rss_kb"].append(settled_rss_kb(pid))
            row["rss_anon_kb"].append(settled_rss_kb(pid, field="RssAnon"))
        anon = row["rss_anon_kb"]
        if sanitized():
            return row
        check(anon[1] - anon[0] <= FIRST_GROWTH_KB,
              "the agent's own memory (RssAnon) grew from %d kB to %d kB in the first round"
              % (anon[0], anon[1]))
        check(anon[-1] - anon[1] <= GROWTH_KB,
              "the agent's own memory (RssAnon) grew from %d kB to %d kB over rounds 2 to %d"
              % (anon[1], anon[-1], rounds))
    return row


def _fault_round(fault, seconds, link, g, baseline, n):
    r = {}
    mark = len(g.lines)
    connects = len(g.telemetry("connect"))
    tag = "%s-%d-%d" % (fault.name, n, random.randrange(10**6))

    sampler = Connect_sampler(g.pid_of("cloud_agent"))
    start = time.monotonic()
    fault.apply(link, g)
    # what changes while the gateway is cut off
    g.set_desired(desired_document(tag))
    changed = time.monotonic()
    watcher = Applied_watcher(g, tag)
    set_version(g, tag)
    caller = Echo_caller(g)
    fault.hold(link, g, max(0.0, seconds - (time.monotonic() - start)))
    end = time.monotonic()          # undoing is part of the recovery (a broker starting)
    fault.undo(link, g)
    r["fault_s"] = round(end - start, 1)
    caller.stop(r)

    applied = watcher.wait(240 + seconds)
    check(applied, "the desired properties changed during the fault were not applied")
    r["applied_during"] = applied < end
    r["desired_applied_s"] = round(applied - (changed if applied < end else end), 1)
    wait_until(lambda: reported_matches(g, baseline), 60,
               "the reported properties equal to the device's documents")
    r["reported_equal_s"] = round(time.monotonic() - end, 1)
    r["longest_in_connect_s"] = sampler.stop()

    noticed = line_after(g, mark, *NOTICED)
    r["noticed_s"] = round(noticed[1] - start, 1) if noticed else None
    reconnected = noticed and line_after(g, noticed[0], CONNECTED)
    r["connected_after_end_s"] = round(reconnected[1] - end, 1) if reconnected else None
    if noticed:
        check(reconnected, "the agent noticed the fault but never connected again")

    ok, answer = echo(g, "after " + tag)
    check(ok, "test_echo after the fault answered %r" % answer)
    fault.verify(g, mark, r)

    telemetry = g.telemetry("connect")[connects:]
    r["connect_retries"] = [t["value"]["retries"] for t in telemetry]
    if reconnected:
        check(telemetry, "no connect telemetry after the reconnection")
        # the count sent is the attempts since the connection before
        with g.lock:
            connected = [i for i, line in enumerate(g.lines) if CONNECTED in line]
        attempts = lines_between(g, connected[-2], connected[-1], "[agent] reconnecting MQTT client")
        check(telemetry[-1]["value"]["retries"] == attempts,
              "connect telemetry says %d attempts, the log shows %d"
              % (telemetry[-1]["value"]["retries"], attempts))
        check(attempts >= 1, "a reconnection with no attempt counted")
    else:
        check(not telemetry, "connect telemetry %r without a reconnection" % telemetry)
    return r


# --- load without loss

def measure_load(patches, calls, rom_changes):
    row = {"fault": "load", "what": "%d desired patches, %d test_echo calls, %d ROM changes"
           % (patches, calls, rom_changes)}
    with Gateway() as g:
        baseline = synced(g)
        pid = g.pid_of("cloud_agent")
        # warm-up: every path once, so that buffers are at their working size
        for i in range(20):
            g.set_desired(desired_document("warm-%d" % i))
            check(echo(g, "warm %d" % i)[0], "test_echo during the warm-up")
        for i in range(100):
            set_version(g, "warm-%d" % i)
        wait_until(lambda: desired_applied(g, "warm-19"), 30, "the warm-up patches applied")
        wait_until(lambda: reported_matches(g, baseline), 30, "the warm-up reported")
        rss_before = settled_rss_kb(pid)

        started = time.monotonic()
        for i in range(patches):
            g.set_desired(desired_document("load-%d" % i))
        row["patches_sent_s"] = round(time.monotonic() - started, 1)
        last = "load-%d" % (patches - 1)
        wait_until(lambda: desired_applied(g, last), 120, "the last patch applied")
        row["patches_applied_s"] = round(time.monotonic() - started, 1)

        started = time.monotonic()
        failed = []
        for i in range(calls):
            ok, answer = echo(g, "call %d" % i)
            if not ok:
                failed.append((i, answer))
        row["calls_s"] = round(time.monotonic() - started, 1)
        row["calls_answered"] = calls - len(failed)
        check(not failed, "%d of %d test_echo calls not answered right, first: %r"
              % (len(failed), calls, failed[:1]))

        started = time.monotonic()
        for i in range(rom_changes):
            set_version(g, "rom-%d" % i)
        row["rom_changes_written_s"] = round(time.monotonic() - started, 1)
        wait_until(lambda: reported_matches(g, baseline) and
                   reported(g)["version"][0]["release"] == "rom-%d" % (rom_changes - 1), 60,
                   "the reported properties equal to the last state")
        row["rom_reported_s"] = round(time.monotonic() - started, 1)
        check(desired_applied(g, last), "the last patch no longer applied at the end")

        check(g.pid_of("cloud_agent") == pid, "cloud_agent was restarted (crashed?)")
        row["rss_before_kb"] = rss_before
        row["rss_after_kb"] = settled_rss_kb(pid, 5)
        check(sanitized() or abs(row["rss_after_kb"] - rss_before) <= 100,
              "resident memory %d kB before, %d kB after" % (rss_before, row["rss_after_kb"]))
    return row


# --- a slow link from the start

class Slow_link:
    """The link slow before the gateway starts: each way 'delay_ms' late, 'band' bytes/s."""

    def __init__(self, name, what, delay_ms=0, band=0, restart=False, loop_timeout_s=180):
        self.name, self.what, self.delay_ms, self.band, self.restart = name, what, delay_ms, band, restart
        self.loop_timeout_s = loop_timeout_s


SLOW_LINKS = {s.name: s for s in (
    Slow_link("slow_200ms", "delay 200 ms each way", 200),
    Slow_link("slow_1500ms", "delay 1.5 s each way", 1500),
    Slow_link("slow_3s", "delay 3 s each way", 3000),
    Slow_link("slow_5s", "delay 5 s each way", 5000, loop_timeout_s=400),
    Slow_link("narrow_20kbit", "20 kbit/s each way (wirefilter bandwidth 2500)", band=2500),
    Slow_link("slow_3s_hub_restart", "delay 3 s each way, hub restart (brokers stopped 5 s)", 3000,
              restart=True))}

ATTEMPT_FAILED = ("[agent] Error: failed to connect MQTT client", "[agent] Error: failed to reconnect")


def _caught_up(g, r, case, key=""):
    """
    A desired change and a test_echo call, timed; the call shows the link
    in effect: it crosses it twice, and with a bandwidth limit it carries
    its message (twice a second's worth of the link) both ways.
    """
    tag = "%s-%d" % (r["fault"], random.randrange(10**6))
    changed = time.monotonic()
    g.set_desired(desired_document(tag))
    wait_until(lambda: desired_applied(g, tag), 300, "the desired change applied")
    r[key + "desired_applied_s"] = round(time.monotonic() - changed, 1)
    message = ("slow " + tag).ljust(2 * case.band, "x")
    called = time.monotonic()
    ok, answer = echo(g, message, timeout=120)
    check(ok, "test_echo answered %r" % answer)
    r[key + "echo_s"] = round(time.monotonic() - called, 1)
    least = 2 * case.delay_ms / 1000 + (4 if case.band else 0)
    check(r[key + "echo_s"] >= 0.9 * least, "test_echo took %g s over a link that needs %g s"
          % (r[key + "echo_s"], least))


def _attempts(g, first, last):
    """Attempts made, attempts failed, and the failures' distinct lines."""
    with g.lock:
        failures = sorted({line for line in g.lines[first:last] if any(t in line for t in ATTEMPT_FAILED)})
    return (lines_between(g, first, last, "[agent] reconnecting MQTT client"),
            sum(lines_between(g, first, last, t) for t in ATTEMPT_FAILED), failures)


def measure_slow_link(case):
    """
    From init's start to the loop state over the slow link, the attempts it
    took, then a desired change and a call; with 'restart', the same after
    the hub's brokers were stopped and started again.
    """
    r = {"fault": case.name, "what": case.what}
    with Namespace_link("vde") as link:
        if case.delay_ms:
            link.set_delay(case.delay_ms, 0)
        if case.band:
            link.set_bandwidth(case.band)
        with Gateway(network=link) as g:
            g.in_loop(case.loop_timeout_s)
            loop = line_after(g, 0, "[agent] entering loop state")
            r["loop_s"] = round(loop[1] - g.started, 1)
            r["attempts"], r["failed_attempts"], r["failures"] = _attempts(g, 0, loop[0])
            wait_until(lambda: g.telemetry("connect"), 120, "connect telemetry")
            r["connect_retries"] = [t["value"]["retries"] for t in g.telemetry("connect")]
            _caught_up(g, r, case)
            if not case.restart:
                return r

            mark = len(g.lines)
            connects = len(g.telemetry("connect"))
            for which in ("hub", "dps"):
                control.request(g.emu_dir, command="stop_broker", which=which)
            time.sleep(5)
            for which in ("dps", "hub"):
                control.request(g.emu_dir, command="start_broker", which=which)
            back = time.monotonic()
            wait_until(lambda: line_after(g, mark, CONNECTED), 600, "connected to IoT Hub again")
            connected = line_after(g, mark, CONNECTED)
            r["reconnected_s"] = round(connected[1] - back, 1)
            r["re_attempts"], r["re_failed_attempts"], r["re_failures"] = _attempts(g, mark, connected[0])
            wait_until(lambda: len(g.telemetry("connect")) > connects, 120, "connect telemetry")
            retries = g.telemetry("connect")[-1]["value"]["retries"]
            check(retries == r["re_attempts"], "connect telemetry says %d attempts, the log shows %d"
                  % (retries, r["re_attempts"]))
            r["re_connect_retries"] = retries
            _caught_up(g, r, case, "re_")
            check(g.init.poll() is None, "init ended")
    return r


def markdown_slow(rows):
    out = ["| link | start to \"entering loop state\" | attempts (failed) | connect telemetry (retries)"
           " | desired change applied after | test_echo answered after |",
           "|---|---|---|---|---|---|"]
    for r in rows:
        if "error" in r:
            out.append("| %s | FAILED: %s |||||" % (r["what"], r["error"].replace("|", "/")))
            continue
        out.append("| %s | %s | %d (%d) | %s | %s | %s |" % (
            r["what"], figure(r["loop_s"]), r["attempts"], r["failed_attempts"],
            ", ".join(map(str, r["connect_retries"])), figure(r["desired_applied_s"]),
            figure(r["echo_s"])))
        if "reconnected_s" in r:
            out.append("| ... after the hub restart | %s after the brokers were back (connected again)"
                       " | %d (%d) | %d | %s | %s |" % (
                           figure(r["reconnected_s"]), r["re_attempts"], r["re_failed_attempts"],
                           r["re_connect_retries"], figure(r["re_desired_applied_s"]), figure(r["re_echo_s"])))
    return out


# --- a long upload over a narrow link

UPLOAD_FILES = 10
ECHO_BOUND_S = 1.0       # every test_echo answered within, the upload's queue included


def measure_upload(megabytes, band, delay_ms=0):
    """
    'megabytes' of logs in UPLOAD_FILES files uploaded over a link of 'band'
    bytes/s each way: test_echo once a second and a desired patch while it
    runs, every file at the blob storage after it, the connection kept,
    memory back to its level.
    """
    row = {"fault": "upload", "what": "%d MB upload over %s" % (
        megabytes, "%d kbit/s" % (band * 8 // 1000) if band else "an unlimited link")
        + (", %d ms each way" % delay_ms if delay_ms else "")}
    with Namespace_link("vde") as link, Gateway(network=link) as g:
        synced(g)
        pid = g.pid_of("cloud_agent")
        check(echo(g, "before")[0], "test_echo before the upload")
        row["rss_idle_kb"] = settled_rss_kb(pid)

        # a first small upload: what OpenSSL, shared with the MQTT client, keeps for good
        log_dir = os.path.join(g.root, "etc", "log")
        with open(os.path.join(log_dir, "warm-up.log"), "w") as f:
            f.write("warm up\n")
        check(g.hub.invoke("upload_log_files", {}, timeout=60)["status"] == 204, "the warm-up upload")
        os.unlink(os.path.join(log_dir, "warm-up.log"))
        shutil.rmtree(os.path.join(g.emu_dir, "blobs", "uploads", g.device_id), ignore_errors=True)
        row["rss_before_kb"] = settled_rss_kb(pid)

        size = megabytes * 1000 * 1000 // UPLOAD_FILES
        for i in range(UPLOAD_FILES):
            with open(os.path.join(log_dir, "big-%02d.log" % i), "wb") as f:
                f.write(os.urandom(size))

        link.set_bandwidth(band)
        if delay_ms:
            link.set_delay(delay_ms, 0)
        mark = len(g.lines)
        answer = {}
        started = time.monotonic()

        def upload():
            answer.update(g.hub.invoke("upload_log_files", {}, timeout=megabytes * 40 + 600))
            answer["s"] = time.monotonic() - started
        uploader = threading.Thread(target=upload, daemon=True)
        uploader.start()
        caller = Echo_caller(g)

        # a desired patch once the upload is well under way
        time.sleep(min(60, megabytes * 2))
        tag = "upload-%d" % random.randrange(10**6)
        changed = time.monotonic()
        g.set_desired(desired_document(tag))
        watcher = Applied_watcher(g, tag)
        applied = watcher.wait(120)
        row["desired_applied_s"] = round(applied - changed, 2) if applied else None
        row["applied_during"] = bool(applied) and uploader.is_alive()

        uploader.join(megabytes * 40 + 700)
        caller.stop(row)
        answered = sorted(t for ok, t, _ in caller.calls if ok)
        row["echo_over_1s_at"] = [(round(at - started), round(t, 2)) for ok, t, at in caller.calls
                                  if t > ECHO_BOUND_S]
        row["upload_s"] = round(answer.get("s", 0), 1)
        row["upload_kbit_s"] = round(megabytes * 8000 / answer["s"]) if answer.get("s") else None
        row["answer"] = answer.get("status")

        blob_root = os.path.join(g.emu_dir, "blobs", "uploads", g.device_id)
        blobs = os.listdir(blob_root) if os.path.isdir(blob_root) else []
        row["files_uploaded"] = "%d/%d" % (sum(os.path.getsize(os.path.join(blob_root, b)) == size
                                               for b in blobs), UPLOAD_FILES)
        noticed = line_after(g, mark, *NOTICED)
        row["reconnections"] = lines_between(g, mark, len(g.lines), CONNECTED)
        row["rss_after_kb"] = settled_rss_kb(pid, 5)
        check(g.pid_of("cloud_agent") == pid, "cloud_agent was restarted (crashed?)")
        check(answer.get("status") == 204, "upload_log_files answered %r" % answer)
        check(row["files_uploaded"] == "%d/%d" % (UPLOAD_FILES, UPLOAD_FILES),
              "files uploaded: %s" % row["files_uploaded"])
        check(applied, "the desired patch during the upload was not applied")
        check(answered and len(answered) == len(caller.calls) and answered[-1] <= ECHO_BOUND_S,
              "test_echo during the upload: %s answered, beyond %g s (s into it, s taken): %r" % (
                  row["echo_during"], ECHO_BOUND_S, row["echo_over_1s_at"]))
        check(not noticed and row["reconnections"] == 0,
              "the connection was lost during the upload: %r" % (noticed,))
    return row


# --- the command line

# what one run measures, in the order of the table
PARAGRAPHS = ("load", "upload")      # told in a paragraph each, not in the fault table
NAMES = list(FAULTS) + list(PARAGRAPHS) + list(SLOW_LINKS)


def figure(value, unit="s"):
    return "-" if value is None else "%g %s" % (value, unit)


def markdown(rows):
    """Figures of several rounds are joined by ' / ', in round order."""
    out = ["| fault | held | noticed after | connected again after the end | desired change applied"
           " | reported = documents after the end | connect telemetry (retries) | longest stall in connect()"
           " | test_echo during: answered, median | VmRSS before, after each round |",
           "|---|---|---|---|---|---|---|---|---|---|"]

    def each(r, key, show):
        return " / ".join(show(x[key]) for x in r["rounds"])

    slow = [r for r in rows if r.get("fault") in SLOW_LINKS]
    rows = [r for r in rows if r.get("fault") not in SLOW_LINKS]
    if all(r.get("fault") in PARAGRAPHS for r in rows):
        out = []
    for r in rows:
        if r.get("fault") in PARAGRAPHS:
            continue
        if "error" in r:
            out.append("| %s | %s | FAILED: %s ||||||||" % (r["what"], figure(r.get("seconds")),
                                                         r["error"].replace("|", "/")))
            continue
        applied = " / ".join("%s after the change, during the fault" % figure(x["desired_applied_s"])
                             if x["applied_during"] else figure(x["desired_applied_s"])
                             for x in r["rounds"])
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s kB |" % (
            r["what"], each(r, "fault_s", figure),
            each(r, "noticed_s", lambda v: "not noticed" if v is None else figure(v)),
            each(r, "connected_after_end_s", lambda v: "connection kept" if v is None else figure(v)),
            applied, each(r, "reported_equal_s", figure),
            each(r, "connect_retries", lambda v: ", ".join(map(str, v)) or "none"),
            each(r, "longest_in_connect_s", figure),
            " / ".join("%s, %s" % (x["echo_during"], figure(x["echo_during_p50_s"])) for x in r["rounds"]),
            ", ".join(map(str, r["rss_kb"]))))
    def summaries(kind, label, line):
        """A paragraph for each row of 'kind', or the error it ended with."""
        for r in (r for r in rows if r.get("fault") == kind):
            out.extend(["", "%s (%s): FAILED: %s" % (label, r["what"], r["error"]) if "error" in r
                        else line(r)])

    summaries("upload", "Upload", lambda r:
              "Upload (%s, %d files): answered %s after %g s (%s kbit/s), %s files at the blob storage; "
              "test_echo during it %s answered, median %s, longest %s; a desired patch applied "
              "%s after it was set%s; %d reconnections; VmRSS %d kB idle, %d kB after a first small "
              "upload, %d kB after this one." % (
                  r["what"], UPLOAD_FILES, r["answer"], r["upload_s"], r["upload_kbit_s"],
                  r["files_uploaded"],
                  r["echo_during"], figure(r["echo_during_p50_s"]),
                  figure(r["echo_during_max_s"]), figure(r["desired_applied_s"]),
                  " (during the upload)" if r["applied_during"] else "",
                  r["reconnections"], r["rss_idle_kb"], r["rss_before_kb"], r["rss_after_kb"]))
    summaries("load", "Load", lambda r:
              "Load (%s): patches sent in %g s, last applied after %g s; %d of the calls answered "
              "200 with their payload in %g s; ROM changes written in %g s, last reported after "
              "%g s; VmRSS %d kB before, %d kB after (%+d kB)." % (
                  r["what"], r["patches_sent_s"], r["patches_applied_s"], r["calls_answered"],
                  r["calls_s"], r["rom_changes_written_s"], r["rom_reported_s"],
                  r["rss_before_kb"], r["rss_after_kb"], r["rss_after_kb"] - r["rss_before_kb"]))
    if slow:
        out += ([""] if out else []) + markdown_slow(slow)
    return "\n".join(out) + "\n"


def run_one(name, long, short, rounds, megabytes=None, band=125000, delay_ms=0):
    if name in SLOW_LINKS:
        return measure_slow_link(SLOW_LINKS[name])
    if name == "load":
        return measure_load(*((100, 100, 1000) if short else (1000, 1000, 10000)))
    if name == "upload":
        return measure_upload(megabytes or (2 if short else 100), band, delay_ms)
    fault = FAULTS[name]
    return measure_fault(fault, fault.long_s if long else fault.short_s, rounds)


def table(args):
    """Each run in a process of its own, 'jobs' at a time; their rows in one table."""
    names = args.names or NAMES
    running = []
    tmp = tempfile.mkdtemp(prefix="gw_netfaults_")
    try:
        return _table(args, names, tmp, running)
    except (Terminated, KeyboardInterrupt):
        # each run stops what it started; nothing was measured to keep
        for _, _, log, process in running:
            stop_process(process, 60)
            log.close()
        shutil.rmtree(tmp, ignore_errors=True)
        raise


def _table(args, names, tmp, running):
    """The runs of 'names', each in 'running' while it runs, and their table."""
    rows, pending = {}, list(names)
    while pending or running:
        while pending and len(running) < args.jobs:
            name = pending.pop(0)
            out = os.path.join(tmp, name + ".json")
            argv = [sys.executable, os.path.abspath(__file__), name, "--json", out]
            argv += ["--long"] if args.long else ["--short"]
            argv += ["--rounds", str(args.rounds if name != "partition_long" else 1)]
            log = open(os.path.join(tmp, name + ".log"), "w")
            running.append((name, out, log, subprocess.Popen(argv, stdout=log, stderr=log)))
            print("started", name, flush=True)
        time.sleep(1)
        for item in list(running):
            name, out, log, process = item
            if process.poll() is None:
                continue
            running.remove(item)
            log.close()
            try:
                with open(out) as f:
                    rows[name] = json.load(f)
            except (OSError, ValueError):
                rows[name] = {"fault": name, "what": name, "error": "no result (see %s.log)" % name}
            print("finished", name, "exit", process.returncode, flush=True)
    text = markdown([rows[n] for n in names])
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    if any("error" in r for r in rows.values()):
        print("logs of each run in " + tmp)
        return 1
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("names", nargs="*", help="table | load | upload | " + " | ".join(list(FAULTS) + list(SLOW_LINKS)))
    p.add_argument("--long", action="store_true", help="the full durations")
    p.add_argument("--short", action="store_true",
                   help="load: a tenth of the counts; upload: 2 MB instead of 100 MB")
    p.add_argument("--megabytes", type=int, help="upload: so many MB")
    p.add_argument("--band", type=int, default=125000,
                   help="upload: the link's bytes/s each way (0: no limit)")
    p.add_argument("--delay", type=int, default=0, help="upload: the link's delay each way (ms)")
    p.add_argument("--rounds", type=int, default=1, help="a fault: so many times on one gateway")
    p.add_argument("--json", help="write the figures there")
    p.add_argument("--jobs", type=int, default=4, help="table: runs at once")
    p.add_argument("--markdown", help="table: write it there")
    args = p.parse_intermixed_args()
    if not args.names:
        p.error("name a fault, load or table")

    if args.names[0] == "table":
        args.names = args.names[1:]
        # a stop from outside (SIGTERM, a hang-up) still removes what we made
        stop_on_signals()
        try:
            sys.exit(table(args))
        except Terminated as e:
            sys.exit(128 + e.args[0])
    if len(args.names) != 1 or args.names[0] not in NAMES:
        p.error("one of: table, " + ", ".join(NAMES))
    name = args.names[0]
    failed = (Failure, OSError, RuntimeError, subprocess.TimeoutExpired)

    def write(row):
        if args.json:
            with open(args.json, "w") as f:
                json.dump(row, f, indent=1)

    def measured():
        try:
            if name != "load":
                reason = namespaces_possible()
                if reason:
                    raise Skip("no network namespaces: " + reason)
            row = run_one(name, args.long, args.short, args.rounds, args.megabytes, args.band,
                          args.delay)
        except failed as e:
            cases = dict(FAULTS, **SLOW_LINKS)
            write({"fault": name, "what": cases[name].what if name in cases else name,
                   "error": str(e)})
            raise
        write(row)
        print(json.dumps(row))

    test_main(measured, Skip, failed)


if __name__ == "__main__":
    main()
