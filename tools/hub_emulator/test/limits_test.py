#!/usr/bin/python3
"""
The hub's size limits at the emulator: how twin properties are counted,
reported patches and desired changes at and over 32 KB, and device-to-cloud
messages at and over 256 KB, with a device's MQTT client on loopback.
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import http.client
import json
import os
import shutil
import socket
import ssl
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "run", "test"))

import paho.mqtt.client as mqtt                                   # noqa: E402
from emulator import control                                      # noqa: E402
from emulator.limits import (MAX_MESSAGE_SIZE, MAX_TWIN_SIZE, Over_limit,  # noqa: E402
                             check_twin_size, twin_size)
from emulator.store import Store                                  # noqa: E402
from emulator_cli import certificate, run, serve_for              # noqa: E402
from gateway_harness import Loopback_address, read_jsonl, stop_process  # noqa: E402

HUB_HOST = "gateway-demo.azure-devices.net"
DEVICE = "dev-a"
CONSOLE_PORT = 8480
TELEMETRY = "devices/%s/messages/events/" % DEVICE


def padded(size, key="p"):
    """Reported or desired properties that count exactly 'size' bytes."""
    return {key: "x" * (size - len(key))}


class Twin_size(unittest.TestCase):

    def test_what_counts(self):
        cases = [
            ({}, 0),
            ({"a": "bc"}, 3),
            ({"$version": 7, "$metadata": {"a": "b"}, "a": "b"}, 2),
            ({"n": 1, "f": 2.5, "t": True, "z": None}, 1 + 8 + 1 + 8 + 1 + 4 + 1),
            ({"a": {"$version": "x", "b": ["cd", {"e": "f"}]}}, 1 + 8 + 1 + 1 + 2 + 1 + 1),
            ({"\u00e9": "\u20ac"}, 2 + 3),                  # UTF-8 bytes, not characters
            ({"a": "b\n\x00\x1f\x85c"}, 1 + 2),             # C0 and C1 controls left out
        ]
        for value, size in cases:
            with self.subTest(value=value):
                self.assertEqual(twin_size(value), size)

    def test_only_a_growing_operation_over_the_limit_is_refused(self):
        check_twin_size("reported", {}, padded(100), 100)
        check_twin_size("reported", padded(200), padded(150), 100)    # shrinks: allowed
        check_twin_size("reported", {}, padded(10 ** 6), 0)          # no limit
        with self.assertRaisesRegex(Over_limit, "reported would be 101 bytes, more than the "
                                                "hub's limit of 100"):
            check_twin_size("reported", {}, padded(101), 100)

    def test_a_refused_patch_leaves_the_store_as_it_was(self):
        tmp = tempfile.mkdtemp(prefix="hub_emulator_limits_")
        self.addCleanup(shutil.rmtree, tmp, True)
        store = Store(tmp)
        self.assertEqual(store.patch_reported({"a": "x" * 49}, limit=100), 2)
        with self.assertRaises(Over_limit):
            store.patch_reported({"b": "y" * 50}, limit=100)       # 50 + 51
        with self.assertRaises(Over_limit):
            store.change_desired(padded(101), replace=True, limit=100)
        # a null takes its member's size off
        self.assertEqual(store.patch_reported({"a": None, "b": "y" * 99}, limit=100), 3)
        with open(os.path.join(tmp, "twin.json")) as f:
            twin = json.load(f)
        self.assertEqual(twin["reported"], {"b": "y" * 99, "$version": 3})
        self.assertEqual(twin["desired"], {"$version": 1})


class Device:
    """A device's hub connection; keeps what it receives, counts its connections."""

    def __init__(self, cert, key, ca, address):
        kwargs = {"client_id": DEVICE, "clean_session": False,
                  "protocol": mqtt.MQTTv311}
        if hasattr(mqtt, "CallbackAPIVersion"):
            kwargs["callback_api_version"] = mqtt.CallbackAPIVersion.VERSION1
        self.messages, self.cond = [], threading.Condition()
        self.connections = self.disconnections = 0
        self.acked = set()
        self.client = mqtt.Client(**kwargs)
        self.client.tls_set(ca_certs=ca, certfile=cert, keyfile=key,
                            tls_version=ssl.PROTOCOL_TLSv1_2)
        self.client.tls_insecure_set(True)     # the server certificate names hosts, not IPs
        self.client.username_pw_set("%s/%s/?api-version=2020-09-30" % (HUB_HOST, DEVICE))
        self.client.reconnect_delay_set(1, 1)
        self.client.on_connect = self._on_connect
        self.client.on_disconnect = self._on_disconnect
        self.client.on_message = self._on_message
        self.client.on_publish = self._on_publish
        self.client.connect(address, 8883, keepalive=30)
        self.client.loop_start()
        self.wait(lambda: self.connections == 1, 10)
        self.client.subscribe("$iothub/twin/res/#", 1)
        time.sleep(0.3)    # the connection is seen in the broker's log

    def _on_connect(self, client, userdata, flags, rc):
        with self.cond:
            self.connections += rc == 0
            self.cond.notify_all()

    def _on_disconnect(self, client, userdata, rc):
        with self.cond:
            self.disconnections += 1
            self.cond.notify_all()

    def _on_message(self, client, userdata, message):
        with self.cond:
            self.messages.append((message.topic, message.payload))
            self.cond.notify_all()

    def _on_publish(self, client, userdata, mid):
        with self.cond:
            self.acked.add(mid)
            self.cond.notify_all()

    def wait(self, condition, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not condition() and time.monotonic() < deadline:
                self.cond.wait(0.1)
            return condition()

    def publish(self, topic, payload):
        return self.client.publish(topic, payload, 1).mid

    def answer(self, rid, timeout=5):
        """The status of the twin answer to request 'rid'."""
        def found():
            return [t for t, _ in self.messages if t.endswith("?$rid=%s" % rid)
                    or "?$rid=%s&" % rid in t]
        self.wait(found, timeout)
        topics = found()
        return int(topics[0].split("/")[3]) if topics else None

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


def _length(n):
    """MQTT's remaining length."""
    out = b""
    while True:
        n, digit = n >> 7, n & 0x7f
        out += bytes([digit | (0x80 if n else 0)])
        if not n:
            return out


def _text(s):
    return len(s).to_bytes(2, "big") + s.encode()


class Raw_device:
    """
    A device's hub connection in plain MQTT 3.1.1 packets, for what a client
    library hides: an answer that never comes, a connection that ends
    mid-write, the same message sent again.
    """

    def __init__(self, cert, key, address):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE     # the server certificate names hosts, not IPs
        context.load_cert_chain(cert, key)
        self.sock = context.wrap_socket(socket.create_connection((address, 8883), timeout=10))
        user = "%s/%s/?api-version=2020-09-30" % (HUB_HOST, DEVICE)
        # MQTT level 4, user name, persistent session, keep-alive 30 s
        body = _text("MQTT") + bytes([4, 0x80]) + (30).to_bytes(2, "big") \
            + _text(DEVICE) + _text(user)
        self.sock.sendall(b"\x10" + _length(len(body)) + body)
        connack = self._read(4)
        # session present or not, return code 0
        if connack not in (b"\x20\x02\x00\x00", b"\x20\x02\x01\x00"):
            self.close()
            raise AssertionError("connection not accepted: %r" % connack)
        time.sleep(0.3)    # the connection is seen in the broker's log

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def publish(self, topic, payload, packet_id, dup=False):
        """'PUBACK', or 'closed' if the connection ended without one."""
        body = _text(topic) + packet_id.to_bytes(2, "big") + payload
        try:
            self.sock.sendall(bytes([0x32 | (0x08 if dup else 0)]) + _length(len(body)) + body)
            answer = self._read(4)
        except (ssl.SSLError, OSError):
            answer = b""
        if answer == b"\x40\x02" + packet_id.to_bytes(2, "big"):
            return "PUBACK"
        self.close()
        return "closed" if not answer else repr(answer)

    def close(self):
        self.sock.close()


class Limits_served(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="hub_emulator_limits_")
        cls.dir = os.path.join(cls.tmp, "emu")
        cls.hub_address = Loopback_address(ports=(8883, 8884, 8443, CONSOLE_PORT))
        cls.dps_address = Loopback_address(ports=(8883, 8884))
        cls.address = cls.hub_address.address
        cls.cert, cls.key = certificate(cls.tmp, DEVICE)
        result = run(cls.dir, "trust", cls.cert, "--device", DEVICE)
        assert result.returncode == 0, result.stderr
        # the hub's limits are the defaults
        serve_for(cls, cls.address, cls.dps_address.address,
                  "--console-address", cls.address, "--console-port", str(CONSOLE_PORT))

    @classmethod
    def tearDownClass(cls):
        stop_process(cls.serve, 10)
        cls.hub_address.release()
        cls.dps_address.release()
        shutil.rmtree(cls.tmp, True)

    def device(self):
        d = Device(self.cert, self.key, os.path.join(self.dir, "pki", "ca.pem"), self.address)
        self.addCleanup(d.stop)
        return d

    def raw_device(self):
        d = Raw_device(self.cert, self.key, self.address)
        self.addCleanup(d.close)
        return d

    @staticmethod
    def until(condition, timeout=5):
        deadline = time.monotonic() + timeout
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.05)
        return condition()

    def twin(self):
        with open(os.path.join(self.dir, "twin.json")) as f:
            return json.load(f)

    def records(self, name):
        return read_jsonl(os.path.join(self.dir, name + ".jsonl"))

    def test_reported_patches_at_and_over_the_limit(self):
        d = self.device()
        # a patch that replaces a member counts its new value only
        cases = [("r1", padded(MAX_TWIN_SIZE - 1), 204),
                 ("r2", padded(MAX_TWIN_SIZE), 204),
                 ("r3", padded(MAX_TWIN_SIZE + 1), 400),
                 # beside what is there: 'q' and 'p' together are one byte over
                 ("r4", {"p": "x" * (MAX_TWIN_SIZE - 11)}, 204),
                 ("r5", {"q": "y" * 10}, 400),
                 ("r6", {"q": "y" * 9}, 204)]
        for rid, patch, status in cases:
            with self.subTest(rid=rid):
                before = self.twin()["reported"]
                d.publish("$iothub/twin/PATCH/properties/reported/?$rid=" + rid, json.dumps(patch))
                self.assertEqual(d.answer(rid), status)
                reported = self.twin()["reported"]
                if status == 400:
                    self.assertEqual(reported, before)
                    answer = [p for t, p in d.messages if t.endswith("$rid=" + rid)][0]
                    self.assertIn("more than the hub's limit of %d" % MAX_TWIN_SIZE,
                                  json.loads(answer)["message"])
                else:
                    self.assertEqual(reported["$version"], before["$version"] + 1)
        self.assertEqual(twin_size(self.twin()["reported"]), MAX_TWIN_SIZE)
        recorded = [r["rid"] for r in self.records("reported")]
        self.assertEqual([r for r in recorded if r.startswith("r")], ["r1", "r2", "r4", "r6"])
        # the device stays connected through refusals
        self.assertEqual(d.disconnections, 0)

    def test_desired_properties_over_the_limit_are_refused_everywhere(self):
        at_limit = padded(MAX_TWIN_SIZE, key="d")
        control.request(self.dir, command="set_desired", document=at_limit, replace=True)
        self.assertEqual(twin_size(self.twin()["desired"]), MAX_TWIN_SIZE)
        before = self.twin()["desired"]
        error = "desired properties would be %d bytes, more than the hub's limit of %d" % (
            MAX_TWIN_SIZE + 2, MAX_TWIN_SIZE)

        # a patch beside what is there, and a whole document, by each way in
        with self.assertRaisesRegex(RuntimeError, error):
            control.request(self.dir, command="set_desired", document={"e": "f"}, replace=False)

        path = os.path.join(self.tmp, "desired.json")
        with open(path, "w") as f:
            json.dump(padded(MAX_TWIN_SIZE + 2), f)
        result = run(self.dir, "set-desired", path)
        self.assertEqual(result.returncode, 1)
        self.assertIn(error, result.stderr)

        connection = http.client.HTTPConnection(self.address, CONSOLE_PORT, timeout=20)
        self.addCleanup(connection.close)
        origin = "http://%s:%d" % (self.address, CONSOLE_PORT)
        connection.request("POST", "/api/devices/%s/desired" % DEVICE,
                           json.dumps({"properties": {"e": "f"}}),
                           {"Content-Type": "application/json", "Origin": origin})
        response = connection.getresponse()
        self.assertEqual(response.status, 400)
        self.assertIn(error, json.loads(response.read())["error"])

        self.assertEqual(self.twin()["desired"], before)

    def test_a_message_over_the_limit_closes_the_connection_each_time(self):
        overhead = len(TELEMETRY)
        d = self.raw_device()
        # topic and payload at the limit: taken and acknowledged
        self.assertEqual(d.publish(TELEMETRY, b"x" * (MAX_MESSAGE_SIZE - overhead), 1), "PUBACK")
        self.assertTrue(self.until(lambda: len(self.records("telemetry")) == 1))

        # one byte more: no acknowledgement, the connection is closed; sent
        # again at the next connection (a QoS 1 message not acknowledged),
        # it closes that one too
        over = b"x" * (MAX_MESSAGE_SIZE - overhead + 1)
        self.assertEqual(d.publish(TELEMETRY, over, 2), "closed")
        d = self.raw_device()
        self.assertEqual(d.publish(TELEMETRY, over, 2, dup=True), "closed")
        # the broker's log is read as it comes
        self.assertTrue(self.until(lambda: len(self.records("closed")) == 2))
        self.assertEqual(len(self.records("telemetry")), 1)
        closed = self.records("closed")
        self.assertEqual([c["clientId"] for c in closed], [DEVICE, DEVICE])
        self.assertEqual(closed[0]["reason"], "a message over the limit of %d bytes"
                         % MAX_MESSAGE_SIZE)


class Limit_settings(unittest.TestCase):

    def test_a_negative_limit_is_refused_before_anything_starts(self):
        tmp = tempfile.mkdtemp(prefix="hub_emulator_limits_")
        self.addCleanup(shutil.rmtree, tmp, True)
        for option in ("--max-message-size", "--max-reported-size", "--max-desired-size"):
            with self.subTest(option=option):
                result = run(tmp, "serve", option, "-1")
                self.assertEqual(result.returncode, 1)
                self.assertIn("%s must be 0 (no limit) or a size in bytes" % option,
                              result.stderr)
        self.assertFalse(os.path.exists(os.path.join(tmp, "emulator.json")))


if __name__ == "__main__":
    unittest.main()
