#!/usr/bin/python3
"""
The provisioning service's answers on their own, with a recording client in
place of the broker connection: a group member whose connection the
emulator learns of only after its register request is still assigned.
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import os
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from emulator.hub import Provisioning   # noqa: E402


class Recorder:
    """What the service published, and the store's record and device calls."""

    def __init__(self):
        self.published, self.device = [], None

    def publish(self, topic, document=None):
        self.published.append((topic, document))

    def record(self, name, **fields):
        pass

    def set_device(self, device_id):
        self.device = device_id


class Provisioning_answers(unittest.TestCase):

    def setUp(self):
        self.known = None     # the device the emulator has learnt of so far
        self.recorder = Recorder()
        self.service = Provisioning(self.recorder, lambda: self.known, "hub.example.net")
        self.service.client = self.recorder

    def register(self):
        self.service.on_message("$dps/registrations/PUT/iotdps-register/?$rid=1", b"")
        topic, document = self.recorder.published[-1]
        self.assertIn("/res/202/", topic)
        return document["operationId"]

    def poll(self, operation):
        self.service.on_message("$dps/registrations/GET/iotdps-get-operationstatus/?$rid=2"
                                "&operationId=" + operation, b"")
        return self.recorder.published[-1]

    def test_a_member_learnt_of_after_its_register_request_is_assigned(self):
        operation = self.register()       # its connection's log line not read yet
        self.known = "gateway-tpm-1"
        topic, document = self.poll(operation)
        self.assertIn("/res/200/", topic)
        self.assertEqual(document["registrationState"]["deviceId"], "gateway-tpm-1")
        self.assertEqual(self.recorder.device, "gateway-tpm-1")

    def test_another_devices_operation_stays_unknown(self):
        self.known = "gateway-1"
        operation = self.register()
        self.known = "gateway-2"
        topic, _ = self.poll(operation)
        self.assertIn("/res/404/", topic)


if __name__ == "__main__":
    unittest.main()
