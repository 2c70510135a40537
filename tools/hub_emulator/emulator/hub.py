"""
The service side of the provisioning service and the IoT Hub: MQTT clients
of the emulator's two brokers that answer what the device publishes.
"""

import json
import socket
import ssl
import sys
import threading
import urllib.parse
import uuid

import paho.mqtt.client as mqtt

QOS = 1


def log(*parts):
    print("[hub_emulator]", *parts, file=sys.stderr, flush=True)


def _query(topic):
    """The query parameters of '...?$rid=1&x=y' as a dict."""
    _, _, query = topic.partition("?")
    return dict(urllib.parse.parse_qsl(query, keep_blank_values=True))


def _parse(payload):
    if not payload:
        return None
    try:
        return json.loads(payload)
    except ValueError:
        return payload.decode(errors="replace")


class Service_client:
    """One MQTT connection of the service; reconnects on its own."""

    def __init__(self, name, broker, pki, subscriptions, on_message):
        # a persistent session: what devices publish while the service
        # reconnects (after a broker restart) is queued for it by the broker
        kwargs = {"client_id": "hub-emulator-" + name, "clean_session": False}
        if hasattr(mqtt, "CallbackAPIVersion"):     # paho 2
            kwargs["callback_api_version"] = mqtt.CallbackAPIVersion.VERSION1
        self.client = mqtt.Client(**kwargs)
        self.client.tls_set(ca_certs=pki.ca, certfile=pki.service_cert,
                            keyfile=pki.service_key, tls_version=ssl.PROTOCOL_TLSv1_2)
        self.client.reconnect_delay_set(min_delay=1, max_delay=2)
        self.connected = threading.Event()

        def on_connect(client, userdata, flags, rc):
            if rc != 0:
                return
            # requests and answers are small: no Nagle delay behind the
            # broker's delayed acknowledgements (paho does not set it)
            sock = client.socket()
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for topic in subscriptions:
                client.subscribe(topic, QOS)
            self.connected.set()

        def on_disconnect(client, userdata, rc):
            self.connected.clear()

        self.client.on_connect = on_connect
        self.client.on_disconnect = on_disconnect
        self.client.on_message = lambda c, u, m: on_message(m.topic, m.payload)
        self.client.connect_async(broker.address, broker.port, keepalive=30)
        self.client.loop_start()

    def publish(self, topic, document=None):
        payload = b"" if document is None else json.dumps(document)
        self.client.publish(topic, payload, QOS)

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


class Provisioning:
    """
    Answers register requests "assigning" with a retry-after time, then each
    status query "assigning" until 'assigning_polls' queries are through,
    then by 'mode': "assigned", "failed", "disabled", or "error:<status>"
    (the register request itself is refused with that status).
    """

    def __init__(self, store, devices, hub_host, mode="assigned", assigning_polls=0,
                 retry_after=1):
        self.store, self.devices, self.hub_host = store, devices, hub_host
        self.mode, self.assigning_polls, self.retry_after = mode, assigning_polls, retry_after
        self.operations = {}
        self.client = None

    def configure(self, mode=None, assigning_polls=None, retry_after=None):
        if mode is not None:
            if mode not in ("assigned", "failed", "disabled") and not mode.startswith("error:"):
                raise ValueError("unknown provisioning mode '%s'" % mode)
            self.mode = mode
        if assigning_polls is not None:
            self.assigning_polls = int(assigning_polls)
        if retry_after is not None:
            self.retry_after = int(retry_after)

    def _answer(self, status, rid, document, retry=False):
        topic = "$dps/registrations/res/%d/?$rid=%s" % (status, rid)
        if retry:
            topic += "&retry-after=%d" % self.retry_after
        self.client.publish(topic, document)
        self.store.record("dps", topic=topic, payload=document)
        log("provisioning: answered", status, document.get("status", document.get("errorCode")))

    def on_message(self, topic, payload):
        rid = _query(topic).get("$rid", "")
        self.store.record("dps", topic=topic, payload=_parse(payload))

        if topic.startswith("$dps/registrations/PUT/iotdps-register/"):
            log("provisioning: register request")
            if self.mode.startswith("error:"):
                status = int(self.mode.split(":", 1)[1])
                self._answer(status, rid, {"errorCode": status * 1000 + 1,
                                           "trackingId": str(uuid.uuid4()),
                                           "message": "refused by the emulator",
                                           "timestampUtc": "2024-01-01T00:00:00Z"})
                return
            operation = "4.%s" % uuid.uuid4().hex
            self.operations[operation] = self.assigning_polls
            self._answer(202, rid, {"operationId": operation, "status": "assigning"}, retry=True)
            return

        if topic.startswith("$dps/registrations/GET/iotdps-get-operationstatus/"):
            operation = _query(topic).get("operationId", "")
            if operation not in self.operations:
                self._answer(404, rid, {"errorCode": 404201, "trackingId": str(uuid.uuid4()),
                                        "message": "operation not found",
                                        "timestampUtc": "2024-01-01T00:00:00Z"})
                return
            if self.operations[operation] > 0:
                self.operations[operation] -= 1
                self._answer(202, rid, {"operationId": operation, "status": "assigning"},
                             retry=True)
                return
            del self.operations[operation]
            device = self.devices()
            state = {"registrationId": device, "status": self.mode}
            if self.mode == "assigned":
                state.update({"assignedHub": self.hub_host, "deviceId": device,
                              "substatus": "initialAssignment"})
                self.store.set_device(device)
            elif self.mode == "failed":
                state.update({"errorCode": 400207, "errorMessage": "allocation failed"})
            self._answer(200, rid, {"operationId": operation, "status": self.mode,
                                    "registrationState": state})


class Hub:
    """Device twin, direct methods and telemetry of the one device."""

    def __init__(self, store):
        self.store = store
        self.client = None
        self.pending = {}        # request ID -> [event, answer]
        self.next_rid = 1
        self.lock = threading.Lock()

    def on_message(self, topic, payload):
        rid = _query(topic).get("$rid", "")
        document = _parse(payload)

        if topic.startswith("$iothub/twin/GET/"):
            log("twin: document requested")
            self.client.publish("$iothub/twin/res/200/?$rid=" + rid, self.store.twin_document())
            return

        if topic.startswith("$iothub/twin/PATCH/properties/reported/"):
            if not isinstance(document, dict):
                self.client.publish("$iothub/twin/res/400/?$rid=" + rid)
                return
            version = self.store.patch_reported(document)
            self.store.record("reported", rid=rid, patch=document)
            log("twin: reported patch with", ", ".join(sorted(document)) or "nothing")
            self.client.publish("$iothub/twin/res/204/?$rid=%s&$version=%d" % (rid, version))
            return

        if topic.startswith("$iothub/methods/res/"):
            status = int(topic.split("/")[3])
            with self.lock:
                waiter = self.pending.get(rid)
            if waiter:
                waiter[1] = {"status": status, "payload": document}
                waiter[0].set()
            return

        if topic.startswith("devices/") and "/messages/events/" in topic:
            device = topic.split("/")[1]
            self.store.set_device(device)
            self.store.record("telemetry", deviceId=device, topic=topic, payload=document)
            kind = document.get("type") if isinstance(document, dict) else None
            log("telemetry:", kind or "message", "from", device)

    def set_desired(self, document, replace):
        patch = self.store.change_desired(document, replace)
        self.client.publish("$iothub/twin/PATCH/properties/desired/?$version=%d"
                            % patch["$version"], patch)
        log("twin: desired properties changed to version", patch["$version"])
        return patch

    def invoke(self, method, payload, timeout):
        with self.lock:
            rid = "%x" % self.next_rid
            self.next_rid += 1
            waiter = self.pending[rid] = [threading.Event(), None]
        log("method: invoking '%s'" % method)
        try:
            self.client.publish("$iothub/methods/POST/%s/?$rid=%s" % (method, rid), payload)
            if not waiter[0].wait(timeout):
                answer = {"status": 504, "payload": {"message": "no answer within %g s" % timeout}}
            else:
                answer = waiter[1]
        finally:
            with self.lock:
                del self.pending[rid]
        self.store.record("methods", method=method, request=payload, **answer)
        log("method: '%s' answered %d" % (method, answer["status"]))
        return answer
