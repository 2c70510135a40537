#!/usr/bin/python3
"""
Two devices at one emulator, as two MQTT clients with their own
certificates: what one is sent never reaches the other, and neither can
act for the other (provisioning, twin, methods, telemetry, blobs).
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import http.client
import json
import os
import shutil
import ssl
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "run", "test"))

import paho.mqtt.client as mqtt                                   # noqa: E402
from emulator_cli import certificate, run, serve_for              # noqa: E402
from gateway_harness import Loopback_address, stop_process        # noqa: E402

HUB_HOST = "gateway-demo.azure-devices.net"
BLOB_HOST = "hubemulator.blob.core.windows.net"
QUIET = 1.0     # how long a message that must not arrive is waited for


class Device:
    """A device's MQTT client that keeps every message it receives."""

    def __init__(self, name, cert, key, ca, address, port, client_id, user_name):
        kwargs = {"client_id": client_id, "clean_session": True}
        if hasattr(mqtt, "CallbackAPIVersion"):
            kwargs["callback_api_version"] = mqtt.CallbackAPIVersion.VERSION1
        self.name, self.messages, self.cond = name, [], threading.Condition()
        self.client = mqtt.Client(**kwargs)
        self.client.tls_set(ca_certs=ca, certfile=cert, keyfile=key,
                            tls_version=ssl.PROTOCOL_TLSv1_2)
        self.client.tls_insecure_set(True)     # the server certificate names hosts, not IPs
        self.client.username_pw_set(user_name)
        self.client.on_message = self._on_message
        self.subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.connect(address, port, keepalive=30)
        self.client.loop_start()

    def _on_message(self, client, userdata, message):
        with self.cond:
            self.messages.append((message.topic, message.payload))
            self.cond.notify_all()

    def subscribe(self, *topics):
        for topic in topics:
            self.subscribed.clear()
            self.client.subscribe(topic, 1)
            assert self.subscribed.wait(5), "no SUBACK for " + topic

    def publish(self, topic, document):
        self.client.publish(topic, json.dumps(document), 1).wait_for_publish(5)

    def wait_for(self, prefix, timeout=5):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [m for m in self.messages if m[0].startswith(prefix)]
                if found or time.monotonic() > deadline:
                    return found
                self.cond.wait(0.1)

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


class Two_devices(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="hub_emulator_isolation_")
        cls.dir = os.path.join(cls.tmp, "emu")
        # shared listener, service listener, dev-b's listener; uploads
        cls.hub_address = Loopback_address(ports=(8883, 8884, 8885, 8443))
        cls.dps_address = Loopback_address(ports=(8883, 8884, 8885))
        cls.certs = {d: certificate(cls.tmp, d) for d in ("dev-a", "dev-b")}
        for device, (cert, _) in cls.certs.items():
            result = run(cls.dir, "trust", cert, "--device", device)
            assert result.returncode == 0, result.stderr
        serve_for(cls, cls.hub_address.address, cls.dps_address.address)
        # before any device has asked for its twin or reported
        cls.twins_at_start = {d: run(cls.dir, "twin", "--device", d) for d in cls.certs}
        with open(os.path.join(cls.dir, "emulator.json")) as f:
            cls.listeners = json.load(f)["device_ports"]

    @classmethod
    def tearDownClass(cls):
        stop_process(cls.serve, 10)
        cls.hub_address.release()
        cls.dps_address.release()
        shutil.rmtree(cls.tmp, True)

    def connect(self, device, broker="hub", cert_of=None, port=None):
        """Device 'device' at its broker, with the certificate of 'cert_of' (itself)."""
        address = (self.hub_address if broker == "hub" else self.dps_address).address
        port = port or self.listeners[broker].get(device, 8883)
        cert, key = self.certs[cert_of or device]
        user = ("%s/%s/?api-version=2020-09-30" % (HUB_HOST, device) if broker == "hub"
                else "scope/registrations/%s/api-version=2019-03-31" % device)
        client = Device(device, cert, key, os.path.join(self.dir, "pki", "ca.pem"),
                        address, port, device, user)
        self.addCleanup(client.stop)
        return client

    def hub_pair(self):
        a, b = self.connect("dev-a"), self.connect("dev-b")
        for d in (a, b):
            # everything each one may see, and the other's topics
            d.subscribe("$iothub/#", "#", "devices/dev-a/#", "devices/dev-b/#", "fleet/#")
        time.sleep(0.3)    # the connection is seen in the broker's log
        return a, b

    def test_ports_of_the_second_device(self):
        self.assertEqual(self.listeners, {"hub": {"dev-b": 8885}, "dps": {"dev-b": 8885}})

    def test_twins_from_the_start(self):
        for device, result in self.twins_at_start.items():
            with self.subTest(device=device):
                self.assertEqual(result.returncode, 0, result.stderr)
                twin = json.loads(result.stdout)
                self.assertEqual((twin["desired"], twin["reported"]),
                                 ({"$version": 1}, {"$version": 1}))

    def test_host_tables(self):
        # the agent always connects to 8883: a device at ports of its own has no table
        result = run(self.dir, "hosts", "--device", "dev-b")
        self.assertEqual(result.returncode, 1)
        self.assertIn("device 'dev-b' has brokers at ports 8885 and 8885 of its own", result.stderr)
        self.assertIn("serve with --device-addresses", result.stderr)
        for args in ((), ("--device", "dev-a")):
            with self.subTest(args=args):
                result = run(self.dir, "hosts", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("%s:8883 %s:8883" % (self.hub_address.address, HUB_HOST),
                              result.stdout)
        result = run(self.dir, "hosts", "--device", "dev-c")
        self.assertIn("no device 'dev-c' is enrolled", result.stderr)

    def test_a_certificate_fits_only_its_own_listener(self):
        for device, cert_of in (("dev-a", "dev-b"), ("dev-b", "dev-a")):
            with self.subTest(listener=device, certificate=cert_of):
                with self.assertRaises((ssl.SSLError, OSError)):
                    self.connect(device, cert_of=cert_of)

    def test_desired_changes_and_methods_reach_only_their_device(self):
        a, b = self.hub_pair()
        for target, other in ((a, b), (b, a)):
            with self.subTest(device=target.name):
                with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
                    json.dump({"only": target.name}, f)
                    f.flush()
                    result = run(self.dir, "set-desired", f.name, "--device", target.name)
                self.assertEqual(result.returncode, 0, result.stderr)
                patch = target.wait_for("$iothub/twin/PATCH/properties/desired/")
                self.assertEqual(len(patch), 1)
                self.assertEqual(json.loads(patch[0][1])["only"], target.name)

                # the device answers its method call; the other one never sees it
                def answer(client=target):
                    request = client.wait_for("$iothub/methods/POST/test_echo/")
                    if request:
                        rid = request[0][0].split("$rid=")[1]
                        client.publish("$iothub/methods/res/200/?$rid=" + rid,
                                       {"from": client.name})
                responder = threading.Thread(target=answer)
                responder.start()
                result = run(self.dir, "invoke", "test_echo", "{}", "--timeout", "5",
                             "--device", target.name)
                responder.join()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout.splitlines()[1]),
                                 {"from": target.name})
                time.sleep(QUIET)
                self.assertEqual(other.messages, [])
                with target.cond:
                    target.messages.clear()

    def test_no_device_answers_for_another(self):
        a, b = self.hub_pair()
        # dev-b answers every request ID that dev-a's call could carry
        stop = threading.Event()

        def impostor():
            while not stop.is_set():
                for rid in range(1, 40):
                    b.publish("$iothub/methods/res/200/?$rid=%x" % rid, {"from": "dev-b"})
                    b.publish("fleet/dev-a/$iothub/methods/res/200/?$rid=%x" % rid, {})
        thread = threading.Thread(target=impostor)
        thread.start()
        try:
            result = run(self.dir, "invoke", "test_echo", "{}", "--timeout", "2",
                         "--device", "dev-a")
        finally:
            stop.set()
            thread.join()
        self.assertEqual(result.stdout.splitlines()[0], "504", result.stdout)
        self.assertTrue(a.wait_for("$iothub/methods/POST/test_echo/"))

    def test_twins_are_apart(self):
        a, b = self.hub_pair()
        cases = [(a, b, {"side": "a"}), (b, a, {"side": "b"})]
        for device, other, patch in cases:
            with self.subTest(device=device.name):
                device.publish("$iothub/twin/PATCH/properties/reported/?$rid=r1", patch)
                self.assertTrue(device.wait_for("$iothub/twin/res/204/"))
                device.publish("$iothub/twin/GET/?$rid=g1", {})
                answer = device.wait_for("$iothub/twin/res/200/")
                self.assertEqual(json.loads(answer[0][1])["reported"]["side"], patch["side"])
                twin = json.loads(run(self.dir, "twin", "--device", device.name).stdout)
                self.assertEqual(twin["reported"]["side"], patch["side"])
                time.sleep(QUIET)
                self.assertEqual(other.messages, [])
                with device.cond:
                    device.messages.clear()

    def test_no_device_takes_the_name_of_another_at_the_shared_broker(self):
        # dev-a's certificate, dev-b's client ID and user name
        impostor = self.connect("dev-b", cert_of="dev-a", port=8883)
        impostor.publish("devices/dev-b/messages/events/", {"by": "impostor"})
        time.sleep(QUIET)
        path = os.path.join(self.dir, "telemetry.jsonl")
        if os.path.exists(path):        # else nothing was recorded at all
            with open(path) as f:
                self.assertNotIn('"impostor"', f.read())
        with open(os.path.join(self.dir, "connections.jsonl")) as f:
            refused = [json.loads(line) for line in f]
        self.assertIn(("dev-b", False), [(r["clientId"], r["accepted"]) for r in refused
                                         if r["broker"] == "hub"])

    def test_telemetry_only_under_its_own_id(self):
        a, b = self.hub_pair()
        sent = [(a, "dev-a", True), (a, "dev-b", False), (b, "dev-b", True),
                (b, "dev-a", False)]
        for client, under, _ in sent:
            client.publish("devices/%s/messages/events/" % under,
                           {"by": client.name, "under": under})
        time.sleep(QUIET)
        with open(os.path.join(self.dir, "telemetry.jsonl")) as f:
            records = [json.loads(line) for line in f]
        got = {(r["payload"]["by"], r["deviceId"]) for r in records}
        for client, under, recorded in sent:
            with self.subTest(by=client.name, under=under):
                self.assertEqual((client.name, under) in got, recorded)
        # a device may hear its own topics, never the other's
        for d in (a, b):
            self.assertEqual([m for m in d.messages if json.loads(m[1])["by"] != d.name], [])
        result = run(self.dir, "telemetry", "--device", "dev-b")
        self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)
        self.assertIn('"by": "dev-b"', result.stdout)

    def test_provisioning_answers_only_the_registering_device(self):
        a, b = self.connect("dev-a", "dps"), self.connect("dev-b", "dps")
        for d in (a, b):
            d.subscribe("$dps/registrations/res/#", "#")
        time.sleep(0.3)
        b.publish("$dps/registrations/PUT/iotdps-register/?$rid=1", {"registrationId": "dev-b"})
        accepted = b.wait_for("$dps/registrations/res/202/")
        self.assertTrue(accepted)
        operation = json.loads(accepted[0][1])["operationId"]
        # dev-a cannot ask for dev-b's operation
        a.publish("$dps/registrations/GET/iotdps-get-operationstatus/?$rid=2&operationId="
                  + operation, {})
        self.assertTrue(a.wait_for("$dps/registrations/res/404/"))
        b.publish("$dps/registrations/GET/iotdps-get-operationstatus/?$rid=3&operationId="
                  + operation, {})
        done = b.wait_for("$dps/registrations/res/200/")
        self.assertEqual(json.loads(done[0][1])["registrationState"]["deviceId"], "dev-b")
        self.assertEqual([t for t, _ in a.messages], ["$dps/registrations/res/404/?$rid=2"])

    def test_a_device_that_is_not_enrolled_is_an_error(self):
        document = os.path.join(self.tmp, "desired.json")
        with open(document, "w") as f:
            json.dump({"x": 1}, f)
        for args in (("twin",), ("set-desired", document), ("patch-desired", document),
                     ("invoke", "test_echo")):
            with self.subTest(command=args[0]):
                result = run(self.dir, *args, "--device", "dev-c")
                self.assertEqual(result.returncode, 1)
                self.assertIn("no device 'dev-c' is enrolled", result.stderr)

    def https(self, device, method, path, body, host):
        cert, key = self.certs[device]
        context = ssl.create_default_context(cafile=os.path.join(self.dir, "pki", "ca.pem"))
        context.check_hostname = False
        context.load_cert_chain(cert, key)
        connection = http.client.HTTPSConnection(self.hub_address.address, 8443,
                                                 context=context, timeout=10)
        try:
            connection.request(method, path, body, {"Host": host,
                                                    "Content-Type": "application/json",
                                                    "x-ms-blob-type": "BlockBlob"})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def test_blobs_under_their_own_device(self):
        cases = [("dev-b", "dev-a", 404), ("dev-b", "dev-b", 200), ("dev-a", "dev-a", 200)]
        for device, path_device, status in cases:
            with self.subTest(device=device, path=path_device):
                got, body = self.https(device, "POST", "/devices/%s/files?api-version=2020-03-13"
                                       % path_device, json.dumps({"blobName": "log.txt"}),
                                       HUB_HOST)
                self.assertEqual(got, status, body)
                if status != 200:
                    continue
                sas = json.loads(body)
                got, body = self.https(device, "PUT", "/%s/%s%s" % (
                    sas["containerName"], sas["blobName"], sas["sasToken"]),
                    device.encode(), BLOB_HOST)
                self.assertEqual(got, 201, body)
        result = run(self.dir, "blobs", "--device", "dev-b")
        self.assertEqual([line.split()[1] for line in result.stdout.splitlines()],
                         [os.path.join("uploads", "dev-b", "log.txt")])


if __name__ == "__main__":
    unittest.main()
