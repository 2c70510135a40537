#!/usr/bin/python3
"""
The device's file-upload endpoints (SAS URI request, upload notification)
take JSON as the console does and as the device's parser would: NaN,
Infinity, numbers beyond a double and too deep nesting are answered 400,
and the emulator goes on serving.
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import http.client
import json
import os
import shutil
import ssl
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "run", "test"))

from emulator_cli import certificate, run, serve_for              # noqa: E402
from gateway_harness import Loopback_address, stop_process        # noqa: E402

HUB_HOST = "gateway-demo.azure-devices.net"
SAS = "/devices/dev-a/files?api-version=2020-03-13"
NOTIFY = "/devices/dev-a/files/notifications?api-version=2020-03-13"


class Upload_endpoints(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="hub_emulator_uploads_")
        cls.dir = os.path.join(cls.tmp, "emu")
        cls.hub_address = Loopback_address(ports=(8883, 8884, 8443))
        cls.dps_address = Loopback_address(ports=(8883, 8884))
        cls.cert = certificate(cls.tmp, "dev-a")
        result = run(cls.dir, "trust", cls.cert[0], "--device", "dev-a")
        assert result.returncode == 0, result.stderr
        serve_for(cls, cls.hub_address.address, cls.dps_address.address)

    @classmethod
    def tearDownClass(cls):
        stop_process(cls.serve, 10)
        cls.hub_address.release()
        cls.dps_address.release()
        shutil.rmtree(cls.tmp, True)

    def post(self, path, body):
        """(status, answer) of a POST with the device's certificate."""
        context = ssl.create_default_context(cafile=os.path.join(self.dir, "pki", "ca.pem"))
        context.check_hostname = False
        context.load_cert_chain(*self.cert)
        connection = http.client.HTTPSConnection(self.hub_address.address, 8443,
                                                 context=context, timeout=20)
        try:
            connection.request("POST", path, body, {"Host": HUB_HOST,
                                                    "Content-Type": "application/json"})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def correlation_id(self):
        status, answer = self.post(SAS, json.dumps({"blobName": "log.txt"}))
        self.assertEqual(status, 200, answer)
        return json.loads(answer)["correlationId"]

    def test_what_is_no_json_is_answered_400(self):
        # each body would be taken but for the value that is no JSON
        deep = "[" * 20000 + "]" * 20000
        cases = [
            ("NaN", SAS, '{"blobName": "a.log", "size": NaN}'),
            ("Infinity", SAS, '{"blobName": "a.log", "size": Infinity}'),
            ("-Infinity", SAS, '{"blobName": "a.log", "size": -Infinity}'),
            ("number beyond a double", SAS, '{"blobName": "a.log", "size": 1e400}'),
            ("nested 20,000 deep", SAS, '{"blobName": "a.log", "extra": %s}' % deep),
            ("NaN in a notification", NOTIFY, None),
            ("nesting in a notification", NOTIFY, None),
        ]
        for what, path, body in cases:
            with self.subTest(what):
                if path == NOTIFY:
                    extra = "NaN" if "NaN" in what else deep
                    body = ('{"correlationId": "%s", "isSuccess": true, "statusCode": 200, '
                            '"statusDescription": "ok", "extra": %s}'
                            % (self.correlation_id(), extra))
                status, answer = self.post(path, body)
                self.assertEqual(status, 400, answer)
                self.assertEqual(json.loads(answer), {"Message": "body is not JSON"})

        # served on, and the same bodies without the bad value are taken
        self.assertEqual(self.post(SAS, '{"blobName": "a.log", "size": 1e300}')[0], 200)
        status, answer = self.post(NOTIFY, json.dumps({
            "correlationId": self.correlation_id(), "isSuccess": True, "statusCode": 200,
            "statusDescription": "ok", "extra": [[[]]]}))
        self.assertEqual(status, 204, answer)
        with open(os.path.join(self.tmp, "serve.log")) as f:
            self.assertNotIn("Traceback", f.read())


if __name__ == "__main__":
    unittest.main()
