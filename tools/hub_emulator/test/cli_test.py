#!/usr/bin/python3
"""
The hub emulator's command line without a running emulator: what a user
sees for a bad 'invoke' payload, the wait and the quiet end of
'telemetry --follow', enrolment by common name, and device addresses
that serve refuses.
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from emulator_cli import EMULATOR, certificate, run               # noqa: E402


class Emulator_cli(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hub_emulator_cli_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_invoke_names_the_payload_that_is_no_json(self):
        for payload in ("{message: hi}", "hi", "{\"message\": ", "{\"message\": NaN}",
                        "{\"n\": 1e999999}", "[" * 5000 + "]" * 5000):
            with self.subTest(payload=payload):
                result = run(self.dir, "invoke", "test_echo", payload)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn("the payload argument %r is not JSON" % payload, lines[0])

    def test_desired_properties_that_are_no_json(self):
        for text, error in (('{"a": NaN}', "NaN is not JSON"),
                            ('{"a": -Infinity}', "-Infinity is not JSON"),
                            ('{"a": 1e400}', "number 1e400 is out of range"),
                            ("[" * 5000 + "]" * 5000, "nested too deeply")):
            with self.subTest(text=text[:20]):
                path = os.path.join(self.dir, "desired.json")
                with open(path, "w") as f:
                    f.write(text)
                result = run(self.dir, "set-desired", path)
                self.assertEqual(result.returncode, 1)
                self.assertIn(error, result.stderr)

    def test_help_shows_the_defaults(self):
        cases = [((), ["--dir DIR", "(default: %s" % os.path.normpath(os.path.join(
                      os.path.dirname(EMULATOR), "..", "..", "build"))]),
                 (("serve",), ["(default: 127.0.0.1)", "(default: 127.0.0.2)",
                               "global.azure-devices-", "gateway-demo.azure-devices.net",
                               "hubemulator.blob.core.windows.net", "(default: 8883)",
                               "(default: 8443)", "(default: assigned)", "(default: 0)",
                               "(default: 1)", "(default 127.0.0.1)"]),
                 (("invoke",), ["(default: 30", "(default {})"])]
        environment = {k: v for k, v in os.environ.items() if k != "HUB_EMULATOR_DIR"}
        for command, texts in cases:
            with self.subTest(command=command):
                result = subprocess.run([EMULATOR, *command, "--help"], capture_output=True,
                                        text=True, timeout=30, env=dict(environment, COLUMNS="200"))
                self.assertEqual(result.returncode, 0, result.stderr)
                for text in texts:
                    self.assertIn(text, result.stdout)

    def test_status_without_emulator(self):
        result = run(self.dir, "status")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no emulator serves", result.stdout)

    def test_follow_says_what_it_waits_for_and_ends_quietly_on_sigint(self):
        follow = subprocess.Popen([EMULATOR, "--dir", self.dir, "telemetry", "--follow"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: follow.poll() is None and follow.kill())
        path = os.path.join(self.dir, "telemetry.jsonl")
        waiting = follow.stderr.readline()
        self.assertEqual(waiting, "hub_emulator: waiting for telemetry in %s (Ctrl-C ends)\n"
                         % path)

        # a record written in two pieces is printed once it is complete
        record = json.dumps({"time": time.time(), "deviceId": "dev-1",
                             "payload": {"type": "lte", "value": 1}}) + "\n"
        with open(path, "w") as f:
            f.write(record[:20])
            f.flush()
            time.sleep(1.2)
            f.write(record[20:])
        line = follow.stdout.readline()
        self.assertTrue(line.endswith(' dev-1 {"type": "lte", "value": 1}\n'), line)

        follow.send_signal(signal.SIGINT)
        out, err = follow.communicate(timeout=10)
        self.assertEqual(follow.returncode, 130)
        self.assertEqual((out, err), ("", ""))

    def test_enrolment_by_common_name(self):
        with open(os.path.join(self.dir, "emulator.json"), "w") as f:
            json.dump({"registration_id": "common-name"}, f)
        named, _ = certificate(self.dir, "named", "/CN=gateway-7")
        cases = [
            (("trust", named), 0, "trusting device 'gateway-7'"),
            (("trust", named, "--device", "other"), 1, "--device cannot change it"),
            (("trust", certificate(self.dir, "unnamed", "/O=no name")[0]), 1,
             "the certificate has no common name"),
            (("trust", certificate(self.dir, "bad", "/CN=gate way")[0]), 1,
             "common name 'gate way' is no valid registration ID"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args[-1]):
                result = run(self.dir, *args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stdout + result.stderr)
        with open(os.path.join(self.dir, "devices.json")) as f:
            self.assertEqual([e["commonName"] for e in json.load(f)], ["gateway-7"])

    def test_trust_after_an_emulator_that_was_killed(self):
        # a killed emulator leaves its control socket behind, which nobody answers
        with socket.socket(socket.AF_UNIX) as stale:
            stale.bind(os.path.join(self.dir, "control.sock"))
        cert, _ = certificate(self.dir, "dev-1")
        for args in (("trust", cert, "--device", "dev-1"), ("untrust", cert),
                     ("trust-ca", cert)):
            with self.subTest(command=args[0]):
                result = run(self.dir, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")

    def test_serve_refuses_device_addresses_it_cannot_use(self):
        for n in range(3):
            cert, _ = certificate(self.dir, "dev-%d" % n)
            self.assertEqual(run(self.dir, "trust", cert, "--device", "dev-%d" % n).returncode, 0)
        cases = [(["127.0.0.9"], "takes HUB,DPS pairs, not '127.0.0.9'"),
                 (["127.0.0.9,"], "takes HUB,DPS pairs"),
                 (["127.0.0.9,127.0.0.1", "127.0.0.10,127.0.0.11"],
                  "must be one of its own, not shared (127.0.0.1)"),
                 (["127.0.0.9,127.0.0.10", "127.0.0.9,127.0.0.11"],
                  "must be one of its own, not shared (127.0.0.9)"),
                 (["127.0.0.9,127.0.0.10"], "names 1 pairs, but 2 further devices are enrolled")]
        for addresses, text in cases:
            with self.subTest(addresses=addresses):
                result = run(self.dir, "serve", "--address", "127.0.0.1", "--dps-address",
                             "127.0.0.2", "--device-addresses", *addresses)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(text, result.stderr)
                # refused before it writes its files or issues certificates
                for name in ("emulator.json", os.path.join("pki", "server.pem")):
                    self.assertFalse(os.path.exists(os.path.join(self.dir, name)), name)


if __name__ == "__main__":
    unittest.main()
