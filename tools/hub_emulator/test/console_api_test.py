#!/usr/bin/python3
"""
The console's JSON API at a running emulator with two enrolled devices
that are not connected: what it refuses (another Host, another origin, no
JSON, too large a body, the wrong method) and that a refused request
changes nothing; twins, desired changes, methods, telemetry and blobs as
the page reads them; the console's address checks at start.
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import http.client
import json
import os
import shutil
import socket
import struct
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "run", "test"))

from emulator.console_view import read_records                    # noqa: E402
from emulator_cli import certificate, run, serve_for, start_emulator  # noqa: E402
from gateway_harness import Loopback_address, stop_process        # noqa: E402

CONSOLE_PORT = 8480
MAX_BODY = 64 * 1024


class Console_api(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="hub_emulator_console_")
        cls.dir = os.path.join(cls.tmp, "emu")
        # shared listener, service listener, dev-b's listener; uploads; the console
        cls.hub_address = Loopback_address(ports=(8883, 8884, 8885, 8443, CONSOLE_PORT))
        cls.dps_address = Loopback_address(ports=(8883, 8884, 8885))
        cls.address = cls.hub_address.address
        for device in ("dev-a", "dev-b"):
            result = run(cls.dir, "trust", certificate(cls.tmp, device)[0], "--device", device)
            assert result.returncode == 0, result.stderr
        serve_for(cls, cls.address, cls.dps_address.address,
                  "--console-address", cls.address, "--console-port", str(CONSOLE_PORT))
        cls.origin = "http://%s:%d" % (cls.address, CONSOLE_PORT)

    @classmethod
    def tearDownClass(cls):
        stop_process(cls.serve, 10)
        cls.hub_address.release()
        cls.dps_address.release()
        shutil.rmtree(cls.tmp, True)

    def request(self, method, path, body=None, headers=None):
        """
        (status, response, JSON answer or bytes) of one request to the
        console; a header None is left out (Host too).
        """
        connection = http.client.HTTPConnection(self.address, CONSOLE_PORT, timeout=40)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            headers = dict(headers or {})
            connection.putrequest(method, path, skip_host="Host" in headers,
                                  skip_accept_encoding=True)
            if body is not None and "Content-Length" not in headers:
                headers["Content-Length"] = str(len(body.encode() if isinstance(body, str)
                                                    else body))
            for name, value in headers.items():
                if value is not None:
                    connection.putheader(name, value)
            connection.endheaders(body.encode() if isinstance(body, str) else body)
            response = connection.getresponse()
            data = response.read()
            if response.getheader("Content-Type") == "application/json":
                data = json.loads(data)
            return response.status, response, data
        finally:
            connection.close()

    def post(self, path, document, **headers):
        return self.request("POST", path, document,
                            {"Content-Type": "application/json", "Origin": self.origin,
                             **headers})

    def desired(self, device):
        status, _, twin = self.request("GET", "/api/devices/%s/twin" % device)
        self.assertEqual(status, 200, twin)
        return twin["desired"]

    def methods(self):
        try:
            with open(os.path.join(self.dir, "methods.jsonl")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_refused_requests_change_nothing(self):
        too_large = json.dumps({"properties": {"x": "y" * MAX_BODY}})
        patch = {"properties": {"refused": True}}
        call = {"method": "test_echo", "payload": {}}
        desired, invoke = "/api/devices/dev-a/desired", "/api/devices/dev-a/invoke"
        json_type = {"Content-Type": "application/json"}
        cases = [
            # what, method, path, body, headers, status
            ("another Host (DNS rebinding)", "GET", "/api/devices", None,
             {"Host": "rebound.example:%d" % CONSOLE_PORT}, 403),
            ("another port in Host", "GET", "/", None,
             {"Host": "%s:%d" % (self.address, CONSOLE_PORT + 1)}, 403),
            ("a name for the address", "GET", "/api/devices", None,
             {"Host": "localhost:%d" % CONSOLE_PORT}, 403),
            ("no Host", "GET", "/api/devices", None, {"Host": None}, 400),
            ("another Host, desired change", "POST", desired, patch,
             {**json_type, "Host": "rebound.example:%d" % CONSOLE_PORT}, 403),
            ("cross-site origin, desired change", "POST", desired, patch,
             {**json_type, "Origin": "http://attacker.example"}, 403),
            ("cross-site origin, method", "POST", invoke, call,
             {**json_type, "Origin": "http://attacker.example"}, 403),
            ("opaque origin", "POST", invoke, call, {**json_type, "Origin": "null"}, 403),
            ("origin of another port", "POST", desired, patch,
             {**json_type, "Origin": "http://%s:%d" % (self.address, CONSOLE_PORT + 1)}, 403),
            ("a form's content type", "POST", desired, "properties=x",
             {"Content-Type": "application/x-www-form-urlencoded", "Origin": self.origin}, 415),
            ("text/plain JSON", "POST", invoke, call,
             {"Content-Type": "text/plain", "Origin": self.origin}, 415),
            ("no content type", "POST", invoke, call, {"Origin": self.origin}, 415),
            ("oversized body", "POST", desired, too_large, json_type, 413),
            ("no Content-Length", "POST", desired, None, json_type, 411),
            ("chunked body", "POST", desired, None,
             {**json_type, "Transfer-Encoding": "chunked"}, 411),
            ("body is no JSON", "POST", desired, "{properties: 1}", json_type, 400),
            ("body is no object", "POST", invoke, ["test_echo"], json_type, 400),
            ("nested 20,000 deep", "POST", desired,
             '{"properties": {"a": ' + "[" * 20000 + "]" * 20000 + "}}", json_type, 400),
            ("number beyond a double", "POST", desired, '{"properties": {"a": 1e999999}}',
             json_type, 400),
            ("NaN", "POST", desired, '{"properties": {"a": NaN}}', json_type, 400),
            ("Infinity", "POST", desired, '{"properties": {"a": Infinity}}', json_type, 400),
            ("-Infinity in a method payload", "POST", invoke,
             '{"method": "m", "payload": {"a": -Infinity}}', json_type, 400),
            ("desired name beginning with $", "POST", desired, {"properties": {"$x": 1}},
             json_type, 400),
            ("nested desired name beginning with $", "POST", desired,
             {"properties": {"a": {"b": {"$ref": 1}}}}, json_type, 400),
            ("desired properties no object", "POST", desired, {"properties": [1]}, json_type,
             400),
            ("replace no boolean", "POST", desired, {"properties": {}, "replace": "yes"},
             json_type, 400),
            ("method name with a topic level", "POST", invoke, {"method": "a/b"}, json_type,
             400),
            ("method name with a wildcard", "POST", invoke, {"method": "echo#"}, json_type,
             400),
            ("method timeout out of range", "POST", invoke, {"method": "m", "timeout": 0},
             json_type, 400),
            ("GET of a method call", "GET", invoke, None, {}, 405),
            ("PUT of desired properties", "PUT", desired, patch, json_type, 405),
            ("DELETE", "DELETE", "/api/devices/dev-a/twin", None, {}, 405),
            ("CORS preflight", "OPTIONS", invoke, None,
             {"Origin": "http://attacker.example", "Access-Control-Request-Method": "POST"},
             405),
            ("POST of a listing", "POST", "/api/devices", {}, json_type, 405),
            ("device that is not enrolled", "POST", "/api/devices/dev-c/desired", patch,
             json_type, 404),
            ("no such API", "GET", "/api/nothing", None, {}, 404),
            ("no such file", "GET", "/../README.md", None, {}, 404),
            ("offset no number", "GET", "/api/telemetry?since=-1", None, {}, 400),
        ]
        before = (self.desired("dev-a"), self.desired("dev-b"), self.methods())
        for what, method, path, body, headers, status in cases:
            with self.subTest(what):
                got, response, answer = self.request(method, path, body, headers)
                self.assertEqual(got, status, answer)
                self.assertIsInstance(answer, dict, "no JSON error")
                self.assertIsInstance(answer.get("error"), str)
                if status == 405:
                    self.assertIn(response.getheader("Allow"), ("GET", "POST"))
        self.assertEqual((self.desired("dev-a"), self.desired("dev-b"), self.methods()),
                         before)

    def test_a_client_that_leaves_before_its_answer(self):
        log_path = os.path.join(self.tmp, "serve.log")
        with open(log_path) as f:
            f.seek(0, os.SEEK_END)
            start = f.tell()
        request = ("POST /api/devices/dev-a/invoke HTTP/1.1\r\nHost: %s:%d\r\n"
                   "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"
                   % (self.address, CONSOLE_PORT)).encode()
        for _ in range(20):
            with socket.create_connection((self.address, CONSOLE_PORT), timeout=10) as s:
                s.sendall(request)
                # a reset, not a polite close: the server's read or answer fails
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # the console still answers, and the log took no traceback
        status, _, _ = self.request("GET", "/api/devices")
        self.assertEqual(status, 200)
        with open(log_path) as f:
            f.seek(start)
            self.assertNotIn("Traceback", f.read())

    def test_the_page_and_what_a_browser_is_told(self):
        for path, kind, text in (("/", "text/html", b"<title>Hub emulator console</title>"),
                                 ("/console.js", "text/javascript", b"/api/devices"),
                                 ("/console.css", "text/css", b".devices")):
            with self.subTest(path):
                status, response, body = self.request("GET", path)
                self.assertEqual(status, 200)
                self.assertTrue(response.getheader("Content-Type").startswith(kind))
                self.assertIn(text, body)
                # no framing (clickjacking of the forms), no sniffing, no CORS
                self.assertIn("frame-ancestors 'none'",
                              response.getheader("Content-Security-Policy"))
                self.assertEqual(response.getheader("X-Content-Type-Options"), "nosniff")
                self.assertIsNone(response.getheader("Access-Control-Allow-Origin"))

    def test_devices_and_their_twins(self):
        status, _, answer = self.request("GET", "/api/devices")
        self.assertEqual(status, 200)
        self.assertEqual([(d["id"], d["connected"], d["lastConnection"])
                          for d in answer["devices"]],
                         [("dev-a", False, None), ("dev-b", False, None)])
        # the last hub connection of each; provisioning connections are not the hub's
        with open(os.path.join(self.dir, "connections.jsonl"), "a") as f:
            for broker, client, accepted, problem in (
                    ("hub of dev-b", "dev-b", True, None),
                    ("hub of dev-b", "dev-b", False, "user name is not ..."),
                    ("dps", "dev-a", False, "client ID is no enrolled device")):
                f.write(json.dumps({"time": 1.0, "broker": broker, "clientId": client,
                                    "userName": "u", "accepted": accepted,
                                    "problem": problem}) + "\n")
        status, _, answer = self.request("GET", "/api/devices")
        self.assertEqual([d["lastConnection"] for d in answer["devices"]],
                         [None, {"time": 1.0, "accepted": False,
                                 "problem": "user name is not ..."}])
        status, _, answer = self.request("GET", "/api/emulator")
        self.assertEqual((answer["address"], answer["hubHost"]),
                         (self.address, "gateway-demo.azure-devices.net"))

    def test_desired_changes_reach_only_their_twin(self):
        # dev-a on the shared brokers (twin.json), dev-b with its own (twins/dev-b.json)
        for device, other in (("dev-a", "dev-b"), ("dev-b", "dev-a")):
            with self.subTest(device=device):
                untouched = self.desired(other)
                status, _, sent = self.post("/api/devices/%s/desired" % device,
                                            {"properties": {"a": {"b": 1}, "keep": device}})
                self.assertEqual(status, 200, sent)
                status, _, sent = self.post("/api/devices/%s/desired" % device,
                                            {"properties": {"a": {"c": 2}}})
                self.assertEqual(sent, {"a": {"c": 2}, "$version": sent["$version"]})
                desired = self.desired(device)
                self.assertEqual({k: v for k, v in desired.items() if k != "$version"},
                                 {"a": {"b": 1, "c": 2}, "keep": device})
                self.assertEqual(desired["$version"], sent["$version"])
                self.assertEqual(json.loads(run(self.dir, "twin", "--device", device).stdout)
                                 ["desired"], desired)
                # a whole document replaces, without the page's Origin (as curl sends it)
                status, _, sent = self.request(
                    "POST", "/api/devices/%s/desired" % device,
                    {"properties": {"only": 1}, "replace": True},
                    {"Content-Type": "application/json; charset=utf-8"})
                self.assertEqual(status, 200, sent)
                self.assertEqual(self.desired(device), {"only": 1, "$version": sent["$version"]})
                self.assertEqual(self.desired(other), untouched)

    def test_a_method_of_a_device_that_is_away(self):
        status, _, answer = self.post("/api/devices/dev-b/invoke",
                                      {"method": "test_echo", "payload": {"message": "hi"}})
        self.assertEqual(status, 200)
        self.assertEqual(answer["status"], 404)
        self.assertIn("not online", answer["payload"]["message"])

    def test_telemetry_after_an_offset_and_by_device(self):
        path = os.path.join(self.dir, "telemetry.jsonl")

        def record(device, n):
            return json.dumps({"time": time.time(), "deviceId": device, "topic": "t",
                               "properties": {}, "payload": {"type": "n", "value": n}}) + "\n"

        def get(query):
            status, _, answer = self.request("GET", "/api/telemetry" + query)
            self.assertEqual(status, 200, answer)
            return [r["payload"]["value"] for r in answer["records"]], answer["next"]

        with open(path, "a") as f:
            f.write(record("dev-a", 1) + record("dev-b", 2))
        values, next = get("")
        self.assertEqual(values[-2:], [1, 2])
        self.assertEqual(get("?since=%d" % next), ([], next))
        # a record still being written waits for its end
        third = record("dev-a", 3)
        with open(path, "a") as f:
            f.write(record("dev-b", 4) + third[:15])
        self.assertEqual(get("?since=%d" % next)[0], [4])
        self.assertEqual(get("?since=%d&device=dev-b" % next)[0], [4])
        values, after = get("?since=%d&device=dev-a" % next)
        self.assertEqual(values, [])
        with open(path, "a") as f:
            f.write(third[15:])
        self.assertEqual(get("?since=%d&device=dev-a" % after)[0], [3])
        status, _, answer = self.request("GET", "/api/telemetry?device=dev-c")
        self.assertEqual(status, 404)

    def test_blobs_of_each_device(self):
        folder = os.path.join(self.dir, "blobs", "uploads", "dev-b")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "gateway.log"), "wb") as f:
            f.write(b"x" * 1234)
        for query, names in (("?device=dev-b", [("dev-b", "gateway.log", 1234)]),
                             ("?device=dev-a", []), ("", [("dev-b", "gateway.log", 1234)])):
            with self.subTest(query=query):
                status, _, answer = self.request("GET", "/api/blobs" + query)
                self.assertEqual(status, 200)
                self.assertEqual([(b["device"], b["name"], b["size"]) for b in answer["blobs"]],
                                 names)

    def test_status_names_the_console(self):
        result = run(self.dir, "status")
        self.assertIn("console: %s/\n" % self.origin, result.stdout)


class Console_start(unittest.TestCase):
    """What serve says of a console it cannot have; it starts no emulator then."""

    def test_refused_console_addresses(self):
        tmp = tempfile.mkdtemp(prefix="hub_emulator_console_start_")
        self.addCleanup(shutil.rmtree, tmp, True)
        hub = Loopback_address(ports=(8883, 8884, 8443, CONSOLE_PORT))
        self.addCleanup(hub.release)
        dps = Loopback_address(ports=(8883, 8884))
        self.addCleanup(dps.release)
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind((hub.address, CONSOLE_PORT))
        taken.listen()
        cases = [(("--console-address", "192.0.2.1"), "is not a loopback address"),
                 (("--console-address", "localhost"), "is no IP address"),
                 ((), "the console cannot listen on %s port %d" % (hub.address, CONSOLE_PORT))]
        for extra, text in cases:
            with self.subTest(extra):
                serve = start_emulator(os.path.join(tmp, "emu"), hub.address, dps.address,
                                       "--console-address", hub.address,
                                       "--console-port", str(CONSOLE_PORT), *extra)
                try:
                    serve.wait(30)
                finally:
                    stop_process(serve, 5)
                self.assertEqual(serve.returncode, 1)
                with open(os.path.join(tmp, "serve.log")) as f:
                    self.assertIn(text, f.read())
                self.assertEqual(run(os.path.join(tmp, "emu"), "status").returncode, 1)


class Reading_records(unittest.TestCase):
    """read_records on a file as the emulator appends to it."""

    def test_offsets(self):
        tmp = tempfile.mkdtemp(prefix="hub_emulator_records_")
        self.addCleanup(shutil.rmtree, tmp, True)
        path = os.path.join(tmp, "t.jsonl")
        lines = [json.dumps({"n": n}) + "\n" for n in range(5)]
        with open(path, "w") as f:
            f.write("".join(lines) + "not json\n" + '{"n": 5}\n' + '{"n": 6')
        ends = [sum(len(line) for line in lines[:i + 1]) for i in range(5)]
        complete = ends[-1] + len("not json\n") + len('{"n": 5}\n')
        cases = [
            # since, limit, values, next, more
            (None, 200, [0, 1, 2, 3, 4, 5], complete, False),
            (None, 2, [4, 5], complete, False),
            (0, 2, [0, 1], ends[1], True),
            (ends[1], 200, [2, 3, 4, 5], complete, False),
            (ends[1] + 3, 200, [3, 4, 5], complete, False),     # in a record: from the next
            (complete, 200, [], complete, False),
            (complete + 100, 200, [0, 1, 2, 3, 4, 5], complete, False),   # a new file
        ]
        for since, limit, values, next, more in cases:
            with self.subTest(since=since, limit=limit):
                records, got_next, got_more = read_records(path, since, limit=limit)
                self.assertEqual(([r["n"] for r in records], got_next, got_more),
                                 (values, next, more))
        self.assertEqual(read_records(os.path.join(tmp, "none.jsonl"), 7), ([], 0, False))


if __name__ == "__main__":
    unittest.main()
