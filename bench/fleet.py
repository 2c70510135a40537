#!/usr/bin/python3
"""
A fleet of gateways on one machine against one hub emulator. Each gateway
(init with run/gateway.config, as the scenarios start it) runs in a network
namespace of its own with its own address, state, ROMs, reports and
identity; the emulator runs in another, every further device at brokers of
its own on addresses of its own (run/test/scenarios.py Hub_and_gateways).
Measured: the first start, a desired change for every device, a hub
restart, and the emulator's CPU and memory. Everything made here
(namespaces, veths, processes, folders) is removed at the end, also on
failure or Ctrl-C.

  fleet.py [--count N] [--json FILE] [--markdown FILE]
      exit 0 passed, 1 failed, 77 skipped (no network namespaces here)
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "run", "test"))

import netfaults                                                    # noqa: E402
import scenarios                                                    # noqa: E402
from scenarios import Failure, Hub_and_gateways, Skip, check, wait_until  # noqa: E402
from gateway_harness import test_main                               # noqa: E402
from benchlib import smaps_rollup                                   # noqa: E402

HUB_ADDRESS, DPS_ADDRESS = "10.212.0.1", "10.212.0.2"
MOST = 500      # gateways the address plan has room for


def _address(first_octet, n):
    """The n-th address (from 0) of a block of 10.212.x.y, 250 to an x."""
    return "10.212.%d.%d" % (first_octet + n // 250, 1 + n % 250)


class Fleet_network(netfaults.Namespaces):
    """
    The emulator's namespace and one per gateway, each gateway's linked to
    the emulator's by a veth pair of its own. Routed, not bridged: the
    emulator's addresses live on its namespace's loopback device, with a
    route to each gateway through that gateway's veth.
    """

    def __init__(self, count):
        if count > MOST:
            raise ValueError("at most %d gateways" % MOST)
        super().__init__()
        tag = "%04x" % random.randrange(0x10000)
        base = "%s%d-%s-" % (netfaults.PREFIX, os.getpid(), tag)
        self.hub_ns = base + "hub"
        self.gateway_ns = [base + "g%d" % i for i in range(count)]
        self.gateway_addresses = [_address(100, i) for i in range(count)]
        # the n-th further device's hub and provisioning addresses
        self.own = [(_address(1, n), _address(3, n)) for n in range(count - 1)]

    def _batch(self, ns, lines):
        netfaults.run(["ip", "-n", ns, "-batch", "-"], stdin="\n".join(lines) + "\n", timeout=120)

    def _make(self):
        for ns in [self.hub_ns, *self.gateway_ns]:
            self._add(ns)
        hub = ["link set lo up"] + ["addr add %s/32 dev lo" % a for a in
                                    [HUB_ADDRESS, DPS_ADDRESS, *(a for p in self.own for a in p)]]
        for i, (ns, address) in enumerate(zip(self.gateway_ns, self.gateway_addresses)):
            hub += ["link add fl%d type veth peer name fleet0 netns %s" % (i, ns),
                    "link set fl%d up" % i, "route add %s/32 dev fl%d" % (address, i)]
        self._batch(self.hub_ns, hub)
        for ns, address in zip(self.gateway_ns, self.gateway_addresses):
            self._batch(ns, ["link set lo up", "addr add %s/16 dev fleet0" % address,
                             "link set fleet0 up"])
        for ns in {self.gateway_ns[0], self.gateway_ns[-1]}:
            self._wait_reachable(ns, [HUB_ADDRESS])

    def pids(self, ns):
        return [int(p) for p in netfaults.run(["ip", "netns", "pids", ns],
                                              check_result=False).split()]

    # --- what scenarios.Hub_and_gateways asks of its network

    def addresses(self):
        return netfaults.Address(HUB_ADDRESS), netfaults.Address(DPS_ADDRESS)

    def device_addresses(self, count):
        return [(netfaults.Address(h), netfaults.Address(d)) for h, d in self.own[:count]]

    def on_hub(self, argv):
        return self.inside(self.hub_ns, argv)

    def gateway(self, index):
        return lambda argv: self.inside(self.gateway_ns[index], argv)


# --- what processes use

TICK = os.sysconf("SC_CLK_TCK")


def memory_kb(pid):
    """{'Pss': kB, 'Rss': kB, 'Private': kB} of a process (smaps_rollup), None if gone."""
    try:
        fields = smaps_rollup(pid)
    except OSError:
        return None
    return {"Pss": fields.get("Pss", 0), "Rss": fields.get("Rss", 0),
            "Private": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)}


def program(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def cpu_s(pids, children=True):
    """CPU seconds of the processes, with the children they have waited for."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        total += sum(int(x) for x in fields[11:15 if children else 13])  # utime stime cutime cstime
    return total / TICK


class Emulator_usage:
    """CPU of all the emulator's processes over a stretch, and their memory at its end."""

    def __init__(self, net):
        self.net = net
        self.started, self.cpu = time.monotonic(), self._cpu()

    def _cpu(self):
        """CPU s of the service alone, and of all (with the brokers it reaped)."""
        pids = self.net.pids(self.net.hub_ns)
        brokers = [p for p in pids if program(p) == "mosquitto"]
        return cpu_s(set(pids) - set(brokers), children=False), cpu_s(pids)

    def end(self):
        pids = self.net.pids(self.net.hub_ns)
        seconds = time.monotonic() - self.started
        cpu = self._cpu()
        used = cpu[1] - self.cpu[1]
        memory = {"service": [0, 0], "brokers": [0, 0]}
        brokers = 0
        for pid in pids:
            m = memory_kb(pid)
            if not m:
                continue
            part = "brokers" if program(pid) == "mosquitto" else "service"
            brokers += part == "brokers"
            memory[part][0] += m["Pss"]
            memory[part][1] += m["Rss"]
        service = [p for p in pids if program(p) != "mosquitto"]
        fds = len(os.listdir("/proc/%d/fd" % service[0])) if service else None
        return {"seconds": round(seconds, 1), "cpu_s": round(used, 1),
                "service_cpu_s": round(cpu[0] - self.cpu[0], 1),
                "cpu_percent_of_a_core": round(100 * used / seconds, 1) if seconds else None,
                "brokers": brokers, "service_fds": fds,
                "service_pss_mb": round(memory["service"][0] / 1024, 1),
                "brokers_pss_mb": round(memory["brokers"][0] / 1024, 1),
                "pss_mb": round((memory["service"][0] + memory["brokers"][0]) / 1024, 1),
                "rss_mb": round((memory["service"][1] + memory["brokers"][1]) / 1024, 1)}


def spread(values, digits=1):
    """The smallest, median and largest of a list of figures."""
    values = sorted(values)
    return {"min": round(values[0], digits), "median": round(statistics.median(values), digits),
            "max": round(values[-1], digits)}


# --- the measurements

def first_start(fleet, net, r):
    """All provisioned and in the loop state; when; each gateway's memory."""
    usage = Emulator_usage(net)
    devices = fleet.devices
    limit = 60 + len(devices) * 0.5
    for d in devices:
        d.in_loop(max(5, limit - (time.monotonic() - fleet.started)))
        check(d.log_count("[agent] provisioning successful") == 1, "%s not provisioned once"
              % d.device_id)
    loop = [d.line_time("[agent] entering loop state") - fleet.started for d in devices]
    provisioned = [d.line_time("[agent] provisioning successful") - fleet.started for d in devices]
    r["start"] = {"provisioned_s": spread(provisioned), "loop_s": spread(loop),
                  "emulator": usage.end()}

    # each device's own telemetry and an answer of its own
    hub = fleet.hub
    wait_until(lambda: {t["deviceId"] for t in hub.records("telemetry")
                        if isinstance(t["payload"], dict) and t["payload"].get("type") == "connect"}
               >= {d.device_id for d in devices}, 30, "connect telemetry of every device")
    echoes = "[agent] received direct method request for 'test_echo'"
    for d in devices:
        answer = hub.invoke("test_echo", {"message": d.device_id}, device=d.device_id)
        check(answer == {"status": 200, "payload": {"message": d.device_id}},
              "test_echo of %s answered %r" % (d.device_id, answer))
    # the log lines come through each init, possibly after the answers reached the hub
    for d in devices:
        d.wait_log(echoes, timeout=5)
    check(all(d.log_count(echoes) == 1 for d in devices),
          "test_echo calls per gateway: %r" % [d.log_count(echoes) for d in devices])

    time.sleep(2)       # the first reports are through
    pss, private, agent_pss = [], [], []
    for ns in net.gateway_ns:
        total = {"Pss": 0, "Private": 0}
        for pid in net.pids(ns):
            m = memory_kb(pid)
            if m:
                total["Pss"] += m["Pss"]
                total["Private"] += m["Private"]
                if program(pid) == "cloud_agent":
                    agent_pss.append(m["Pss"] / 1024)
        pss.append(total["Pss"] / 1024)
        private.append(total["Private"] / 1024)
    r["gateway_memory_mb"] = {"pss": spread(pss, 2), "private": spread(private, 2),
                              "agent_pss": spread(agent_pss, 2)}


def idle(net, r, seconds):
    usage = Emulator_usage(net)
    time.sleep(seconds)
    r["idle"] = {"emulator": usage.end()}


def reported_all(twin, tag):
    """The reported properties after desired_document(tag): its router configuration, its package done."""
    downloads = (twin.get("download_state") or [{}])[0].get("@content", [])
    return ("uplink-" + tag in json.dumps(twin.get("nic_router_config")) and
            any(e.get("path") == "demo/pkg/app/" + tag and e.get("state") == "done"
                for e in downloads if isinstance(e, dict)))


def desired_change(fleet, net, r):
    """A desired document of its own for every device: deploy files and reported properties."""
    usage = Emulator_usage(net)
    hub, devices = fleet.hub, fleet.devices
    run = "%06d" % random.randrange(10**6)
    tags = {d.device_id: "fleet-%s-%d" % (run, i) for i, d in enumerate(devices)}
    started = time.monotonic()
    for d in devices:
        hub.set_desired(netfaults.desired_document(tags[d.device_id]), device=d.device_id)
    sent = time.monotonic() - started
    deployed, reported = {}, {}

    def done():
        for d in devices:
            tag = tags[d.device_id]
            if d.device_id not in deployed and netfaults.desired_applied(d, tag):
                deployed[d.device_id] = time.monotonic() - started
            if d.device_id not in reported:
                try:
                    twin = hub.twin(d.device_id)["reported"]
                except (OSError, ValueError):   # being replaced
                    continue
                if reported_all(twin, tag):
                    reported[d.device_id] = time.monotonic() - started
        return len(deployed) == len(reported) == len(devices)

    wait_until(done, 60 + len(devices) * 0.5, "every deploy file and reported property")
    for d in devices:       # another device's document reached none
        deploy = d.report("agent", "dynamic_deploy")
        others = [t for i, t in tags.items()
                  if i != d.device_id and 'pkg="demo/pkg/app/%s"' % t in deploy]
        check(not others, "%s applied the desired document of another device" % d.device_id)
    r["desired"] = {"sent_s": round(sent, 1), "deploy_file_s": spread(deployed.values()),
                    "reported_s": spread(reported.values()), "emulator": usage.end()}


def hub_restart(fleet, net, r):
    """The hub's brokers restarted: when the fleet comes back, per second at the emulator."""
    hub, devices = fleet.hub, fleet.devices
    connected = "[agent] connected to IoT Hub"
    before = [d.log_count(connected) for d in devices]
    usage = Emulator_usage(net)
    wall, started = time.time(), time.monotonic()
    scenarios.control.request(hub.dir, socket_timeout=300, command="restart_broker", which="hub")
    back = time.monotonic() - started
    for d, count in zip(devices, before):
        d.wait_log(connected, max(5, 60 + len(devices) * 0.3 - (time.monotonic() - started)),
                   count + 1)
    again = [d.line_time(connected, count) - started for d, count in zip(devices, before)]

    def recorded():
        found = [c for c in hub.records("connections") if c["time"] >= wall and c["accepted"]
                 and c["broker"].startswith("hub")]
        return found if len(found) >= len(devices) else None
    records = wait_until(recorded, 30, "a hub connection of every device at the emulator")
    # how far the emulator's records lag behind the agents' connections
    lag = time.monotonic() - started - max(again)
    per_second = {}
    for c in records:       # by the broker's clock: whole seconds
        second = c["brokerTime"] - int(wall)
        per_second[second] = per_second.get(second, 0) + 1
    for d in devices:
        answer = hub.invoke("test_echo", {"message": "back"}, device=d.device_id)
        check(answer["status"] == 200, "test_echo of %s after the restart: %r" % (d.device_id, answer))
    r["restart"] = {"brokers_back_s": round(back, 1), "reconnected_s": spread(again),
                    "recorded_lag_s": round(max(0.0, lag), 1),
                    "connections_per_second": [[s, per_second[s]] for s in sorted(per_second)],
                    "most_in_one_second": max(per_second.values()),
                    "emulator": usage.end()}


CONNECTED, RECONNECTING = "[agent] connected to IoT Hub", "[agent] reconnecting MQTT client"
LASTED_S = 11       # a connection this long makes the client's next loss start its waits over


def _hub_records(fleet, wall):
    return [c for c in fleet.hub.records("connections")
            if c["time"] >= wall and c["broker"].startswith("hub")]


def _per_second(records, wall):
    counts = {}
    for c in records:       # by the broker's (or the throttle's) clock: whole seconds
        second = c.get("brokerTime", int(c["time"])) - int(wall)
        counts[second] = counts.get(second, 0) + 1
    return counts


def outage(fleet, r, seconds):
    """The hub away for 'seconds': attempts per gateway, and when each is back."""
    devices = fleet.devices
    time.sleep(LASTED_S)
    before = [(d.log_count(CONNECTED), d.log_count(RECONNECTING)) for d in devices]
    scenarios.control.request(fleet.hub.dir, socket_timeout=60, command="stop_broker", which="hub")
    time.sleep(seconds)
    scenarios.control.request(fleet.hub.dir, socket_timeout=300, command="start_broker", which="hub")
    back = time.monotonic()
    for d, (count, _) in zip(devices, before):
        d.wait_log(CONNECTED, max(5, 300 - (time.monotonic() - back)), count + 1)
    again = [d.line_time(CONNECTED, count) - back for d, (count, _) in zip(devices, before)]
    attempts = [d.log_count(RECONNECTING) - n for d, (_, n) in zip(devices, before)]
    r["outage"] = {"seconds": seconds, "attempts_per_gateway": spread(attempts, 0),
                   "back_after_return_s": spread(again)}


def blip(fleet, r, seconds, runs):
    """The hub away for 'seconds', 'runs' times: when the gateways are back after its return."""
    devices, delays = fleet.devices, []
    for _ in range(runs):
        time.sleep(LASTED_S)
        before = [d.log_count(CONNECTED) for d in devices]
        scenarios.control.request(fleet.hub.dir, socket_timeout=60, command="stop_broker",
                                  which="hub")
        time.sleep(seconds)
        scenarios.control.request(fleet.hub.dir, socket_timeout=60, command="start_broker",
                                  which="hub")
        back = time.monotonic()
        for d, count in zip(devices, before):
            d.wait_log(CONNECTED, 240, count + 1)
        delays += [d.line_time(CONNECTED, count) - back for d, count in zip(devices, before)]
    r["blip"] = {"seconds": seconds, "runs": runs, "back_after_return_s": spread(delays),
                 "each_s": [round(x, 1) for x in delays]}


def throttled_restart(fleet, r, rate):
    """A hub restart while the hub admits 'rate' connections a second: attempts per second."""
    hub, devices = fleet.hub, fleet.devices
    time.sleep(LASTED_S)
    scenarios.control.request(hub.dir, command="throttle", rate=rate)
    before = [d.log_count(CONNECTED) for d in devices]
    tried = [d.log_count(RECONNECTING) for d in devices]
    wall, started = time.time(), time.monotonic()
    scenarios.control.request(hub.dir, socket_timeout=300, command="restart_broker", which="hub")
    back = time.monotonic() - started
    for d, count in zip(devices, before):
        d.wait_log(CONNECTED, max(5, 600 - (time.monotonic() - started)), count + 1)
    again = [d.line_time(CONNECTED, count) - started for d, count in zip(devices, before)]
    time.sleep(2)       # the last records
    records = _hub_records(fleet, wall)
    attempts = _per_second(records, wall)
    refused = _per_second([c for c in records if not c["accepted"]], wall)
    accepted = _per_second([c for c in records if c["accepted"]], wall)
    # the wave has spread once the first attempts after the return are through
    spread_from = int(back) + 10
    # the agents' own count: also the attempts the front closed while a broker was away
    tries = {}
    for d, n in zip(devices, tried):
        for i in range(n, d.log_count(RECONNECTING)):
            second = int(d.line_time(RECONNECTING, i) - started)
            tries[second] = tries.get(second, 0) + 1
    later = [n for s, n in tries.items() if s >= spread_from]
    scenarios.control.request(hub.dir, command="throttle", rate=0)
    r["throttle"] = {"rate": rate, "brokers_back_s": round(back, 1),
                     "reconnected_s": spread(again),
                     "attempts_per_second": [[s, tries[s]] for s in sorted(tries)],
                     "at_the_hub_per_second": [[s, attempts[s]] for s in sorted(attempts)],
                     "most_attempts_in_one_second": max(tries.values() or [0]),
                     "most_attempts_in_one_second_from_%d_s" % spread_from: max(later or [0]),
                     "most_accepted_in_one_second": max(accepted.values() or [0]),
                     "refused": sum(refused.values()),
                     "attempts_per_gateway": round(sum(tries.values()) / len(devices), 1)}


def service_faults(fleet):
    """What the emulator's service logged of its own trouble."""
    with open(fleet.hub.log_path, errors="replace") as f:
        return [line.rstrip() for line in f if "dropped message" in line or "Traceback" in line
                or "log watcher" in line]


def measure(count, idle_s, args):
    r = {"count": count}
    started = time.monotonic()
    phases = args.phases.split(",")
    serve = ["--throttle", "0"] if "throttle" in phases else []
    with Fleet_network(count) as net:
        set_up = time.monotonic()
        with Hub_and_gateways(count, net, prefix="gw_fleet_", jobs=12, serve_args=serve) as fleet:
            r["set_up_s"] = round(fleet.started - started, 1)
            r["network_s"] = round(set_up - started, 1)
            first_start(fleet, net, r)
            if "idle" in phases:
                idle(net, r, idle_s)
            if "desired" in phases:
                desired_change(fleet, net, r)
            if "restart" in phases:
                hub_restart(fleet, net, r)
            if "blip" in phases:
                blip(fleet, r, args.blip, args.runs)
            if "outage" in phases:
                outage(fleet, r, args.outage)
            if "throttle" in phases:
                throttled_restart(fleet, r, args.throttle)
            faults = service_faults(fleet)
            check(not faults, "the emulator's service: %s" % faults[:5])
            check(all(d.init.poll() is None for d in fleet.devices), "an init ended")
    r["total_s"] = round(time.monotonic() - started, 1)
    return r


def within_bounds(r):
    """What the reconnection waits promise a fleet, for the phases measured."""
    if "restart" in r:
        check(r["restart"]["reconnected_s"]["max"] <= 60, "not all back within 60 s of a "
              "restart: %r" % r["restart"]["reconnected_s"])
    if "blip" in r:
        check(r["blip"]["back_after_return_s"]["median"] <= 5, "a blip's median return over "
              "5 s: %r" % r["blip"]["each_s"])
    if "throttle" in r:
        t = r["throttle"]
        late = [v for k, v in t.items() if k.startswith("most_attempts_in_one_second_from_")][0]
        check(late < 2 * t["rate"], "throttled to %d a second, %d attempts in one second once "
              "the wave had spread" % (t["rate"], late))


# --- the command line

def markdown(r):
    def s(x, unit="s"):
        return "%g %s (median %g)" % (x["max"], unit, x["median"])

    def e(u):
        return ("%g %% of a core (%g CPU s in %g s, the service alone %g); Pss %g MB (service %g, "
                "%d brokers %g), RSS %g MB" % (
                    u["cpu_percent_of_a_core"], u["cpu_s"], u["seconds"], u["service_cpu_s"],
                    u["pss_mb"], u["service_pss_mb"], u["brokers"], u["brokers_pss_mb"],
                    u["rss_mb"]))
    m = r["gateway_memory_mb"]
    rows = [
        ("all provisioned, last after", s(r["start"]["provisioned_s"])),
        ("all in the loop state, last after", s(r["start"]["loop_s"])),
        ("Pss per gateway (init and its components)", s(m["pss"], "MB")),
        ("private memory per gateway", s(m["private"], "MB")),
        ("agent Pss", s(m["agent_pss"], "MB")),
        ("emulator during the start", e(r["start"]["emulator"])),
    ]
    if "idle" in r:
        rows += [("emulator idle (%g s)" % r["idle"]["emulator"]["seconds"], e(r["idle"]["emulator"]))]
    if "desired" in r:
        rows += [
        ("desired change for all: sent in", "%g s" % r["desired"]["sent_s"]),
        ("every deploy file rewritten after", s(r["desired"]["deploy_file_s"])),
        ("every reported property arrived after", s(r["desired"]["reported_s"])),
        ("emulator during the desired change", e(r["desired"]["emulator"]))]
    if "restart" in r:
        waves = ", ".join("%d s: %d" % (t, n) for t, n in r["restart"]["connections_per_second"])
        rows += [
        ("hub restart: brokers back after", "%g s" % r["restart"]["brokers_back_s"]),
        ("every agent connected again after", s(r["restart"]["reconnected_s"])),
        ("hub connections per second after the restart (s: count)", waves),
        ("most in one second", "%d" % r["restart"]["most_in_one_second"]),
        ("the emulator's connection records, last after the last agent's connection",
         "%g s" % r["restart"]["recorded_lag_s"]),
        ("emulator during the restart", e(r["restart"]["emulator"])),
        ("emulator service's open descriptors", "%s" % r["restart"]["emulator"]["service_fds"])]
    if "blip" in r:
        b = r["blip"]
        rows += [("hub away %g s, %d times: back after its return" % (b["seconds"], b["runs"]),
                  s(b["back_after_return_s"]))]
    if "outage" in r:
        o = r["outage"]
        rows += [("hub away %g s: attempts per gateway" % o["seconds"],
                  s(o["attempts_per_gateway"], "")),
                 ("hub away %g s: back after its return" % o["seconds"],
                  s(o["back_after_return_s"]))]
    if "throttle" in r:
        t = r["throttle"]
        waves = ", ".join("%d s: %d" % (x, n) for x, n in t["attempts_per_second"])
        late = [k for k in t if k.startswith("most_attempts_in_one_second_from_")][0]
        rows += [("hub restart, throttled to %d a second: every agent connected again after"
                  % t["rate"], s(t["reconnected_s"])),
                 ("throttled: attempts per second, the agents' (s: count)", waves),
                 ("throttled: most attempts in one second, all / %s s on"
                  % late.rsplit("_", 2)[1], "%d / %d" % (t["most_attempts_in_one_second"], t[late])),
                 ("throttled: most admitted in one second; refused; attempts per gateway",
                  "%d; %d; %g" % (t["most_accepted_in_one_second"], t["refused"],
                                  t["attempts_per_gateway"]))]
    out = ["| N = %d | |" % r["count"], "|---|---|"]
    out += ["| %s | %s |" % row for row in rows]
    return "\n".join(out) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--count", type=int, default=10, help="gateways (default 10)")
    p.add_argument("--idle", type=float, default=10, help="seconds of the idle measurement")
    p.add_argument("--json", help="write the figures there")
    p.add_argument("--markdown", help="write the table there")
    p.add_argument("--phases", default="idle,desired,restart",
                   help="after the first start, of idle, desired, restart, blip, outage, "
                        "throttle (default idle,desired,restart)")
    p.add_argument("--blip", type=float, default=3, help="seconds the hub is away in 'blip'")
    p.add_argument("--runs", type=int, default=10, help="blips in 'blip'")
    p.add_argument("--outage", type=float, default=600, help="seconds of 'outage'")
    p.add_argument("--bounds", action="store_true",
                   help="fail when a phase breaks what the reconnection waits promise")
    p.add_argument("--throttle", type=int, default=10,
                   help="hub connections a second in 'throttle' (the emulator's front)")
    args = p.parse_args()
    if not 1 <= args.count <= MOST:
        p.error("--count from 1 to %d" % MOST)

    # test_main: a stop from outside (ctest's timeout, a hang-up) still removes what we made
    signal.signal(signal.SIGINT, signal.default_int_handler)    # also when started in the background

    def measured():
        reason = netfaults.namespaces_possible(nftables=False, tap=False)
        if reason:
            raise Skip("no network namespaces: " + reason)
        r = measure(args.count, args.idle, args)
        if args.bounds:
            within_bounds(r)
        print(json.dumps(r))
        text = markdown(r)
        print(text)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(r, f, indent=1)
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(text)

    try:
        test_main(measured, Skip, (Failure, OSError, RuntimeError, subprocess.TimeoutExpired))
    except KeyboardInterrupt:
        print("interrupted; everything made is removed")
        sys.exit(130)


if __name__ == "__main__":
    main()
