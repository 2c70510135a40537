"""
Bytes on a metered link: the agent and the QoS 0 reference device side by
side, each connected to the emulator's brokers through a loopback relay that
counts the TCP payload each way (the TLS records), and IP bytes (headers and
pure ACKs included) with an nftables counter where nft can be used.
"""

import json
import os
import socket
import ssl
import subprocess
import threading
import time

from benchlib import Not_available, Row
import gateway

KEEP_ALIVE_S = 240          # the agent's, and the reference device's here
QUIET_S = 1.5               # no byte for this long: what a step caused has passed


class Relay:
    """Forwards every connection to 'target'; counts bytes each way; can cut them all."""

    def __init__(self, address, target):
        self.target = target
        self.lock = threading.Lock()
        self.up = self.down = self.connections = 0
        self.last = time.monotonic()
        self.socks = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, 8883))
        self.listener.listen(8)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
                self.socks += [client, server]
            threading.Thread(target=self._pump, args=(client, server, "up"), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, "down"), daemon=True).start()

    def _pump(self, src, dst, way):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    setattr(self, way, getattr(self, way) + len(data))
                    self.last = time.monotonic()
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def counts(self):
        with self.lock:
            return self.up, self.down

    def cut(self):
        """A link that drops: both ends get a reset."""
        with self.lock:
            socks, self.socks = self.socks, []
        # a close would wait for the pumps' recv; shutdown wakes them
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def wait_quiet(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if time.monotonic() - self.last >= QUIET_S:
                    return True
            time.sleep(0.05)
        return False

    def close(self):
        self.listener.close()
        self.cut()


class Ip_counter:
    """nftables counters of the IP bytes to and from a relay's port 8883."""

    def __init__(self, address):
        self.table = "gw_metered_%d" % os.getpid()
        rules = ("table ip %(t)s {\n chain out { type filter hook output priority 0;\n"
                 "  ip daddr %(a)s tcp dport 8883 counter\n"
                 "  ip saddr %(a)s tcp sport 8883 counter\n }\n}\n") % {"t": self.table, "a": address}
        try:
            subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True,
                           capture_output=True, timeout=10)
            self.ok = True
        except (OSError, subprocess.SubprocessError):
            self.ok = False

    def counts(self):
        if not self.ok:
            return None
        out = subprocess.run(["nft", "-j", "list", "table", "ip", self.table], text=True,
                             capture_output=True, timeout=10).stdout
        found = [e["rule"]["expr"] for e in json.loads(out)["nftables"] if "rule" in e]
        bytes_ = [next(x["counter"]["bytes"] for x in expr if "counter" in x) for expr in found]
        return bytes_[0], bytes_[1]

    def close(self):
        if self.ok:
            subprocess.run(["nft", "delete", "table", "ip", self.table], capture_output=True)


class Meter:
    """The TLS and IP counts of one relay, as differences over a step."""

    def __init__(self, relay, ip):
        self.relay, self.ip = relay, ip

    def snapshot(self):
        return self.relay.counts(), self.ip.counts()

    def since(self, before):
        now = self.snapshot()
        tls = (now[0][0] - before[0][0], now[0][1] - before[0][1])
        ip = None if now[1] is None else (now[1][0] - before[1][0], now[1][1] - before[1][1])
        return tls, ip


# ---------------------------------------------------------------- reference device

def reference_client(gw, relay_address, on_message, clean=False):
    """paho at QoS 0 with the gateway's identity, through the relay, SNI and checks as the agent."""
    import paho.mqtt.client as mqtt
    azure = os.path.join(gw.root, "etc", "azure")
    with open(os.path.join(azure, "identity"), "rb") as f:
        device = f.read().rstrip(b"\0").decode()

    class Client(mqtt.Client):
        def _create_socket_connection(self):
            return socket.create_connection((relay_address, 8883), timeout=10)

    kwargs = {"client_id": device, "clean_session": clean}
    if hasattr(mqtt, "CallbackAPIVersion"):     # paho 2
        kwargs["callback_api_version"] = mqtt.CallbackAPIVersion.VERSION1
    client = Client(**kwargs)
    client.tls_set(ca_certs=os.path.join(gw.emu_dir, "pki", "ca.pem"),
                   certfile=os.path.join(azure, "certificate"),
                   keyfile=os.path.join(azure, "private_key"), tls_version=ssl.PROTOCOL_TLSv1_2)
    client.username_pw_set("%s/%s/?api-version=2020-09-30" % (gateway.HUB_HOST, device))
    client.reconnect_delay_set(0.1, 1)
    state = {"connected": threading.Event(), "twin": threading.Event(), "rid": 0, "pings": 0}

    def on_log(c, userdata, level, buf):
        if "Sending PINGREQ" in buf:
            state["pings"] += 1

    def get_twin(c):
        state["rid"] += 1
        c.publish("$iothub/twin/GET/?$rid=%d" % state["rid"], b"", 0)

    def on_connect(c, userdata, flags, rc):
        if not flags.get("session present"):
            c.subscribe([("$iothub/methods/POST/#", 0), ("$iothub/twin/res/#", 0),
                         ("$iothub/twin/PATCH/properties/desired/#", 0)])
        get_twin(c)   # the hub keeps no notification for a device that was away
        state["connected"].set()

    def message(c, userdata, m):
        if m.topic.startswith("$iothub/twin/res/200/"):
            state["twin"].set()
        on_message(c, m)

    client.on_connect, client.on_message, client.on_log = on_connect, message, on_log
    client.connect(gateway.HUB_HOST, 8883, keepalive=KEEP_ALIVE_S)
    return client, state


def reference_answer(c, m):
    if m.topic.startswith("$iothub/methods/POST/"):
        rid = m.topic.partition("$rid=")[2]
        c.publish("$iothub/methods/res/200/?$rid=" + rid, m.payload, 0)
    elif m.topic.startswith("$iothub/twin/PATCH/properties/desired/"):
        # what the agent's handling changes, as a patch of that member
        c.publish("$iothub/twin/PATCH/properties/reported/?$rid=p",
                  b'{"download_state":[{"@type":"empty"}]}', 0)


# ---------------------------------------------------------------- the figures

class Setup:
    def __init__(self, ctx):
        self.gw = gateway.Gateway(ctx)
        self.relays, self.ip = [], None

    def start(self):
        gw = self.gw
        gw.start_emulator()
        gw.make_identity()
        gw.write_config()
        last = int(gw.dps_address.rsplit(".", 1)[1])
        self.hub_address = gateway.free_address([8883], last)
        self.dps_address = gateway.free_address([8883], int(self.hub_address.rsplit(".", 1)[1]))
        self.hub = Relay(self.hub_address, (gw.address, gw.ports["hub"]))
        self.dps = Relay(self.dps_address, (gw.dps_address, gw.ports["dps"]))
        self.relays = [self.hub, self.dps]
        self.ip = Ip_counter(self.hub_address)
        self.dps_ip = Ip_counter(self.dps_address)
        hosts = os.path.join(gw.dir, "hosts")
        with open(hosts) as f:
            lines = f.read().splitlines()
        lines[0] = "%s:8883 %s" % (self.dps_address, lines[0].split()[1])
        lines[1] = "%s:8883 %s" % (self.hub_address, lines[1].split()[1])
        with open(hosts, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.meter = Meter(self.hub, self.ip)
        self.dps_meter = Meter(self.dps, self.dps_ip)

    def close(self):
        for r in self.relays:
            r.close()
        for c in (self.ip, getattr(self, "dps_ip", None)):
            if c:
                c.close()
        self.gw.close()


def run_agent(s, figures):
    gw = s.gw
    before, dps_before = s.meter.snapshot(), s.dps_meter.snapshot()
    gw.start_agent()                      # returns at "entering loop state": the twin is read
    figures["start"] = s.meter.since(before)
    s.hub.wait_quiet()
    figures["dps"] = s.dps_meter.since(dps_before)

    before = s.meter.snapshot()
    s.hub.cut()
    deadline = time.monotonic() + 30
    while s.hub.connections < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    s.hub.wait_quiet()
    figures["reconnection"] = s.meter.since(before)

    s.hub.wait_quiet()
    before = s.meter.snapshot()
    answer = gw.invoke("test_echo", {"message": "metered"})
    if answer.get("status") != 200:
        raise RuntimeError("agent: test_echo answered %r" % answer)
    s.hub.wait_quiet()
    figures["echo"] = s.meter.since(before)

    before = s.meter.snapshot()
    gw.patch_desired({"nic_router_config": {"@type": "config", "domain": "metered"}})
    s.hub.wait_quiet()
    figures["patch"] = s.meter.since(before)
    gw.stop_agent()


def run_reference(s, figures, ping_window_s):
    gw = s.gw

    # the agent's session holds its QoS 1 subscriptions: a clean start first
    wipe, state = reference_client(gw, s.hub_address, lambda c, m: None, clean=True)
    wipe.loop_start()
    state["twin"].wait(15)
    wipe.disconnect()
    wipe.loop_stop()

    s.hub.wait_quiet()
    before = s.meter.snapshot()
    connections = s.hub.connections
    client, state = reference_client(gw, s.hub_address, reference_answer)
    client.loop_start()
    try:
        if not state["twin"].wait(15):
            raise Not_available("reference device read no twin")
        figures["start"] = s.meter.since(before)
        s.hub.wait_quiet()

        before = s.meter.snapshot()
        state["twin"].clear()
        s.hub.cut()
        deadline = time.monotonic() + 30
        while s.hub.connections < connections + 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        state["twin"].wait(15)
        s.hub.wait_quiet()
        figures["reconnection"] = s.meter.since(before)

        before = s.meter.snapshot()
        answer = gw.invoke("test_echo", {"message": "metered"})
        if answer.get("status") != 200:
            raise RuntimeError("reference: test_echo answered %r" % answer)
        s.hub.wait_quiet()
        figures["echo"] = s.meter.since(before)

        before = s.meter.snapshot()
        gw.patch_desired({"nic_router_config": {"@type": "config", "domain": "reference"}})
        s.hub.wait_quiet()
        figures["patch"] = s.meter.since(before)
    finally:
        client.disconnect()
        client.loop_stop()

    # one keep-alive exchange, the same for any MQTT 3.1.1 client on this TLS
    if ping_window_s:
        s.hub.wait_quiet()
        client, state = reference_client(gw, s.hub_address, lambda c, m: None)
        client._keepalive = 1
        client.loop_start()
        try:
            state["twin"].wait(15)
            s.hub.wait_quiet()
            before, pings = s.meter.snapshot(), state["pings"]
            time.sleep(ping_window_s)
            s.hub.wait_quiet(5)
            tls, ip = s.meter.since(before)
            pings = state["pings"] - pings
        finally:
            client.disconnect()
            client.loop_stop()
        if pings:
            per = lambda v: None if v is None else (v[0] / pings, v[1] / pings)
            figures["ping"] = (per(tls), per(ip))


def text(v):
    return "n/a" if v is None else "%d/%d B" % (round(v[0]), round(v[1]))


def ratio(a, b):
    if a is None or b is None or not (b[0] + b[1]):
        return None
    return (a[0] + a[1]) / (b[0] + b[1])


def figures(ctx):
    try:
        s = Setup(ctx)
    except Not_available as e:
        return [Row("metered link", "n/a (%s)" % e, "")]
    agent, reference = {}, {}
    try:
        s.start()
        run_agent(s, agent)
        run_reference(s, reference, 0 if ctx.quick else 6)
    finally:
        s.close()

    rows = []
    targets = {"start": 1.0, "reconnection": 0.6}
    names = {"start": "start to twin read", "reconnection": "reconnection",
             "echo": "one test_echo", "patch": "desired patch to reported"}
    ip_ok = s.ip.ok
    for key in ("start", "reconnection", "echo", "patch"):
        (a_tls, a_ip), (r_tls, r_ip) = agent[key], reference[key]
        r = ratio(a_ip, r_ip) if ip_ok else ratio(a_tls, r_tls)
        target = targets.get(key)
        rows.append(Row("bytes up/down, %s (agent)" % names[key],
                        "TLS %s, IP %s" % (text(a_tls), text(a_ip)),
                        "<= %.1f" % target if target else "",
                        baseline="TLS %s, IP %s" % (text(r_tls), text(r_ip)),
                        ratio="" if r is None else "%.2f" % r,
                        ok=None if (r is None or target is None) else r <= target,
                        note="baseline: the QoS 0 reference device (paho) through the same "
                             "relay; ratio of the sums up+down, IP level" if key == "start" else ""))
    if "ping" in reference:
        tls, ip = reference["ping"]
        per_hour = lambda v: None if v is None else (v[0] * 3600 / KEEP_ALIVE_S, v[1] * 3600 / KEEP_ALIVE_S)
        rows.append(Row("bytes up/down, idle per hour", "TLS %s, IP %s" % (text(per_hour(tls)), text(per_hour(ip))),
                        "", baseline="same", ratio="1.00",
                        note="one PINGREQ/PINGRESP exchange measured (reference at a 1 s keep-alive), "
                             "times 3600/240: both keep alive every 240 s and send nothing else"))
    a_tls, a_ip = agent["dps"]
    rows.append(Row("bytes up/down, provisioning (agent only)", "TLS %s, IP %s" % (text(a_tls), text(a_ip)), "",
                    note="the DPS connection from start to its end; the reference device connects "
                         "to the hub directly"))
    return rows
