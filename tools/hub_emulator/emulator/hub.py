"""
The service side of the provisioning service and the IoT Hub: MQTT clients
of the emulator's two brokers that answer what the device publishes.
"""

import json
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid

import paho.mqtt.client as mqtt

from . import json_text
from .broker import mount_point, split_mount_point
from .limits import MAX_TWIN_SIZE, Over_limit

QOS = 1
SERVICE_PREFIX = "hub-emulator-"      # client IDs of the emulator's own clients
KICK_USER = "hub-emulator-kick"       # user name of the client that ends a refused session
DPS_API_VERSION = "2019-03-31"
HUB_API_VERSION = "2020-09-30"

_CONNECTED = re.compile(r"^(\d+): New client connected from \S+ as (\S+) "
                        r"\(p\d+, c\d+, k\d+(?:, u'(.*)')?\)\.$")
_GONE = re.compile(r"^\d+: (?:Client (\S+) (?:disconnected|closed its connection"
                   r"|has exceeded timeout|already connected)|Socket error on client (\S+),)")
# mosquitto's max_packet_size: the hub's answer to a message over its limit
_OVERSIZE = re.compile(r"^\d+: Client (\S+) disconnected due to oversize packet\.$")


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
        return json_text.loads(payload)
    except ValueError:
        return payload.decode(errors="replace")


def service_mqtt_client(client_id, clean_session, pki):
    """A paho client with the emulator's service certificate."""
    kwargs = {"client_id": client_id, "clean_session": clean_session}
    if hasattr(mqtt, "CallbackAPIVersion"):     # paho 2
        kwargs["callback_api_version"] = mqtt.CallbackAPIVersion.VERSION1
    client = mqtt.Client(**kwargs)
    client.tls_set(ca_certs=pki.ca, certfile=pki.service_cert, keyfile=pki.service_key,
                   tls_version=ssl.PROTOCOL_TLSv1_2)
    return client


class Service_client:
    """One MQTT connection of the service; reconnects on its own."""

    def __init__(self, name, broker, pki, subscriptions, on_message, loop, device=None):
        # a persistent session: what devices publish while the service
        # reconnects (after a broker restart) is queued for it by the broker
        self.client = service_mqtt_client(SERVICE_PREFIX + name, False, pki)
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
        # a device broker's topics reach the handlers under its prefix
        prefix = mount_point(device) if device else ""

        def guarded(client, userdata, message):
            # a handler's fault drops its message, logged with its topic
            try:
                on_message(prefix + message.topic, message.payload)
            except Exception as e:
                log("%s: dropped message on '%s': %r" % (name, message.topic, e))

        self.client.on_message = guarded
        self.loop = loop        # emulator/service_loop.py
        loop.add(self.client, broker.address, broker.service_port, keepalive=30)

    def publish(self, topic, document=None):
        payload = b"" if document is None else json.dumps(document)
        self.client.publish(topic, payload, QOS)

    def stop(self):
        self.loop.remove(self.client)


class Router:
    """
    The service's clients of one role as one: a topic under a device's
    prefix goes to that device's broker, without the prefix.
    """

    def __init__(self, shared, devices):
        self.shared, self.devices = shared, devices     # client, {device: client}

    def publish(self, topic, document=None):
        device, rest = split_mount_point(topic)
        if device is None:
            self.shared.publish(topic, document)
        elif device in self.devices:
            self.devices[device].publish(rest, document)

    def clients(self):
        return [self.shared, *self.devices.values()]

    def stop(self):
        for c in self.clients():
            c.stop()


def dps_user_name_problem(client_id, user_name):
    """What is wrong with a device's provisioning user name, None if nothing."""
    pattern = r"[^/]+/registrations/%s/api-version=%s(&ClientVersion=[^&]+)?" % (
        re.escape(client_id), DPS_API_VERSION)
    if not re.fullmatch(pattern, user_name or ""):
        return ("user name is not '<id scope>/registrations/%s/api-version=%s'"
                % (client_id, DPS_API_VERSION))
    return None


def hub_user_name_problem(hub_host, client_id, user_name):
    """What is wrong with a device's hub user name, None if nothing."""
    pattern = r"%s/%s/\?api-version=%s(&[^&=]+=[^&]*)*" % (
        re.escape(hub_host), re.escape(client_id), HUB_API_VERSION)
    if not re.fullmatch(pattern, user_name or ""):
        return "user name is not '%s/%s/?api-version=%s[&DeviceClientType=...]'" % (
            hub_host, client_id, HUB_API_VERSION)
    return None


class Connections:
    """
    Checks each device connection of a broker as the service would: the
    client ID must be an enrolled device and the user name the service's
    format for it. mosquitto cannot refuse by these rules, so the emulator
    watches the broker's log and ends a refused session at once by taking
    over its client ID. Also tracks which devices are connected.
    """

    def __init__(self, name, store, devices, user_name_problem, admit=None, max_message=0):
        self.name, self.store, self.devices = name, store, devices
        self.max_message = max_message      # the broker's limit, for the log
        self.user_name_problem = user_name_problem
        self.admit = admit or (lambda client_id: False)   # enrols through a group
        self.connected = set()
        self.broker = self.pki = None
        self.lock = threading.Lock()

    def on_log_line(self, line):
        m = _CONNECTED.match(line)
        if m:
            self._on_connect(m.group(2), m.group(3), int(m.group(1)))
            return
        m = _OVERSIZE.match(line)
        if m:
            reason = "a message over the limit of %d bytes" % self.max_message
            log("%s: closed the connection of '%s': %s" % (self.name, m.group(1), reason))
            self.store.record("closed", broker=self.name, clientId=m.group(1), reason=reason)
        m = _GONE.match(line)
        if m:
            with self.lock:
                self.connected.discard(m.group(1) or m.group(2))

    def _on_connect(self, client_id, user_name, at=None):
        if client_id.startswith(SERVICE_PREFIX) or user_name == KICK_USER:
            return
        if client_id not in self.devices() and not self.admit(client_id):
            problem = "client ID is no enrolled device"
        else:
            problem = self.user_name_problem(client_id, user_name)
        # the broker's own second of it: the record may be made later under load
        self.store.record("connections", broker=self.name, clientId=client_id,
                          userName=user_name, accepted=problem is None, problem=problem,
                          **({"brokerTime": at} if at is not None else {}))
        if problem is None:
            with self.lock:
                self.connected.add(client_id)
            return
        log("%s: refused client '%s' (user name '%s'): %s" % (
            self.name, client_id, user_name, problem))
        threading.Thread(target=self._kick, args=(client_id,), daemon=True).start()

    def forget(self):
        """The broker is gone, and with it every device connection."""
        with self.lock:
            self.connected.clear()

    def is_connected(self, client_id=None):
        with self.lock:
            return bool(self.connected) if client_id is None else client_id in self.connected

    def _kick(self, client_id):
        """A new session with the same client ID ends the old one."""
        client = service_mqtt_client(client_id, True, self.pki)
        client.username_pw_set(KICK_USER)
        try:
            client.connect(self.broker.address, self.broker.port, keepalive=10)
            client.loop_start()
            time.sleep(0.2)
            client.disconnect()
            client.loop_stop()
        except OSError as e:
            log("%s: cannot end the session of '%s': %s" % (self.name, client_id, e))


def _error(code, message):
    """The service's error body."""
    return {"errorCode": code, "trackingId": str(uuid.uuid4()), "message": message,
            "timestampUtc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}


def _register_payload_problem(payload, registration_id):
    """An empty body is fine; a body is a JSON object naming the device, if at all."""
    if not payload:
        return None
    document = _parse(payload)
    if not isinstance(document, dict):
        return "register request body is not a JSON object"
    if "registrationId" in document and document["registrationId"] != registration_id:
        return "registrationId of the body is not the device's"
    return None


def reported_patch_problem(patch, depth=1):
    """What the hub refuses in a reported patch: names with '.', '$', space or controls."""
    if not isinstance(patch, dict):
        return "reported properties are not a JSON object" if depth == 1 else None
    for key, value in patch.items():
        if depth == 1 and key == "$version":
            continue
        if re.search(r"[.$ \x00-\x1f\x7f-\x9f]", key):
            return "property name '%s' is not allowed" % key
        problem = reported_patch_problem(value, depth + 1) if isinstance(value, dict) else None
        if problem:
            return problem
    return None


class Refused(ValueError):
    """A request the hub answers with 400."""


def desired_patch_problem(document, depth=1):
    """What the hub refuses in desired properties: names beginning with '$' ($version aside)."""
    for key, value in document.items():
        if key.startswith("$") and not (depth == 1 and key == "$version"):
            return "property name '%s' is not allowed: names beginning with '$' are the hub's" \
                   % key
        problem = desired_patch_problem(value, depth + 1) if isinstance(value, dict) else None
        if problem:
            return problem
    return None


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

    def _answer(self, status, rid, document, retry=False, prefix=""):
        topic = prefix + "$dps/registrations/res/%d/?$rid=%s" % (status, rid)
        if retry:
            topic += "&retry-after=%d" % self.retry_after
        self.client.publish(topic, document)
        self.store.record("dps", topic=topic, payload=document)
        log("provisioning: answered", status, document.get("status", document.get("errorCode")))

    def on_message(self, full_topic, payload):
        # a device with brokers of its own is known by its prefix; on
        # the shared brokers MQTT 3.1.1 names no sender: the first device
        listener_device, topic = split_mount_point(full_topic)
        prefix = mount_point(listener_device) if listener_device else ""
        device = listener_device or self.devices()
        rid = _query(topic).get("$rid", "")
        self.store.record("dps", topic=full_topic, payload=_parse(payload))

        if topic.startswith("$dps/registrations/PUT/iotdps-register/"):
            log("provisioning: register request of", device)
            problem = _register_payload_problem(payload, device)
            if problem:
                self._answer(400, rid, _error(400004, problem), prefix=prefix)
                return
            if self.mode.startswith("error:"):
                status = int(self.mode.split(":", 1)[1])
                self._answer(status, rid, _error(status * 1000 + 1, "refused by the emulator"),
                             prefix=prefix)
                return
            operation = "4.%s" % uuid.uuid4().hex
            self.operations[operation] = [self.assigning_polls, device]
            self._answer(202, rid, {"operationId": operation, "status": "assigning"}, retry=True,
                         prefix=prefix)
            return

        if topic.startswith("$dps/registrations/GET/iotdps-get-operationstatus/"):
            operation = _query(topic).get("operationId", "")
            # a group member is known once the broker's log line of its
            # connection is read, which may come after its register request
            if operation in self.operations and self.operations[operation][1] is None \
                    and not listener_device:
                self.operations[operation][1] = device
            # another device's operation is as unknown as none
            if operation not in self.operations or self.operations[operation][1] != device:
                self._answer(404, rid, _error(404201, "operation not found"), prefix=prefix)
                return
            if self.operations[operation][0] > 0:
                self.operations[operation][0] -= 1
                self._answer(202, rid, {"operationId": operation, "status": "assigning"},
                             retry=True, prefix=prefix)
                return
            del self.operations[operation]
            state = {"registrationId": device, "status": self.mode}
            if self.mode == "assigned":
                state.update({"assignedHub": self.hub_host, "deviceId": device,
                              "substatus": "initialAssignment"})
                if not listener_device:
                    self.store.set_device(device)
            elif self.mode == "failed":
                state.update({"errorCode": 400207, "errorMessage": "allocation failed"})
            self._answer(200, rid, {"operationId": operation, "status": self.mode,
                                    "registrationState": state}, prefix=prefix)


# why the device answered a method so, for the emulator's log
_METHOD_STATUS = {400: " (the device refused the arguments)",
                  404: " (the device does not know the method)",
                  504: " (no answer from the device in time)"}


class Hub:
    """
    Device twins, direct methods and telemetry. A device with brokers of
    its own ('own_listener(id)') is served under its prefix; the shared
    brokers' device is the store's first twin (device None).
    """

    def __init__(self, store, connections_of, own_listener, max_reported=MAX_TWIN_SIZE,
                 max_desired=MAX_TWIN_SIZE):
        self.connections_of = connections_of    # the Connections of a device's hub broker
        self.own_listener = own_listener
        self.max_reported, self.max_desired = max_reported, max_desired   # 0: none
        self.store = store
        self.client = None
        self.pending = {}        # request ID -> [event, answer, device of its own listener]
        self.next_rid = 1
        self.lock = threading.Lock()

    def twin_key(self, device):
        """The store's key of the twin of 'device': None for the shared brokers' device."""
        return device if device and self.own_listener(device) else None

    def _prefix(self, device):
        key = self.twin_key(device)
        return mount_point(key) if key else ""

    def on_message(self, full_topic, payload):
        listener_device, topic = split_mount_point(full_topic)
        prefix = mount_point(listener_device) if listener_device else ""
        rid = _query(topic).get("$rid", "")
        document = _parse(payload)

        if topic.startswith("$iothub/twin/GET/"):
            log("twin: document requested", "by " + listener_device if listener_device else "")
            self.client.publish(prefix + "$iothub/twin/res/200/?$rid=" + rid,
                                self.store.twin_document(listener_device))
            return

        if topic.startswith("$iothub/twin/PATCH/properties/reported/"):
            problem = reported_patch_problem(document)
            if not problem:
                try:
                    version = self.store.patch_reported(document, listener_device,
                                                        self.max_reported)
                except Over_limit as e:
                    problem = str(e)
            if problem:
                log("twin: refused reported patch: " + problem)
                self.client.publish(prefix + "$iothub/twin/res/400/?$rid=" + rid,
                                    {"errorCode": 400004, "message": problem})
                return
            self.store.record("reported", rid=rid, patch=document,
                              **({"deviceId": listener_device} if listener_device else {}))
            log("twin: reported patch with", ", ".join(sorted(document)) or "nothing")
            self.client.publish(prefix + "$iothub/twin/res/204/?$rid=%s&$version=%d"
                                % (rid, version))
            return

        if topic.startswith("$iothub/methods/res/"):
            try:
                status = int(topic.split("/")[3])
            except (IndexError, ValueError):
                log("method: answer with a bad topic '%s' dropped" % topic)
                return
            with self.lock:
                waiter = self.pending.get(rid)
            # only the device that was asked answers
            if waiter and waiter[2] == listener_device:
                waiter[1] = {"status": status, "payload": document}
                waiter[0].set()
            elif waiter:
                log("method: answer to request %s from another device dropped" % rid)
            return

        if topic.startswith("devices/") and "/messages/events/" in topic:
            device = topic.split("/")[1]
            if listener_device and device != listener_device:
                log("telemetry: '%s' sent on behalf of '%s', dropped" % (listener_device, device))
                return
            if not listener_device and self.own_listener(device):
                log("telemetry: sent on behalf of '%s' at the shared broker, dropped" % device)
                return
            # 'devices/<id>/messages/events/<url-encoded property bag>'
            bag = topic.split("/messages/events/", 1)[1]
            properties = dict(urllib.parse.parse_qsl(bag, keep_blank_values=True))
            if not listener_device:
                self.store.set_device(device)
            self.store.record("telemetry", deviceId=device, topic=topic, properties=properties,
                              payload=document)
            kind = document.get("type") if isinstance(document, dict) else None
            log("telemetry:", kind or "message", "from", device)

    def _online(self, device):
        return self.connections_of(device).is_connected(self.twin_key(device))

    def connected(self, device):
        """Is 'device' itself connected to its hub broker (not just any device of it)?"""
        return self.connections_of(device).is_connected(device)

    def set_desired(self, document, replace, device=None):
        problem = desired_patch_problem(document)
        if problem:
            raise Refused(problem)
        try:
            patch = self.store.change_desired(document, replace, self.twin_key(device),
                                              self.max_desired)
        except Over_limit as e:
            raise Refused(str(e))
        # as the hub: a device that is away gets no notification, it reads
        # the twin when it is back
        if not self._online(device):
            log("twin: desired properties changed to version", patch["$version"],
                "(the device is not online, no notification)")
            return patch
        self.client.publish(self._prefix(device) + "$iothub/twin/PATCH/properties/desired/"
                            "?$version=%d" % patch["$version"], patch)
        log("twin: desired properties changed to version", patch["$version"])
        return patch

    def invoke(self, method, payload, timeout, device=None):
        record = {"deviceId": device} if device else {}
        if not self._online(device):
            answer = {"status": 404, "payload": {"errorCode": 404103,
                                                 "message": "the device is not online"}}
            self.store.record("methods", method=method, request=payload, **record, **answer)
            log("method: '%s' not invoked, the device is not online" % method)
            return answer
        with self.lock:
            rid = "%x" % self.next_rid
            self.next_rid += 1
            waiter = self.pending[rid] = [threading.Event(), None, self.twin_key(device)]
        log("method: invoking '%s'" % method)
        try:
            self.client.publish(self._prefix(device) + "$iothub/methods/POST/%s/?$rid=%s"
                                % (method, rid), payload)
            if not waiter[0].wait(timeout):
                answer = {"status": 504, "payload": {"message": "no answer within %g s" % timeout}}
            else:
                answer = waiter[1]
        finally:
            with self.lock:
                del self.pending[rid]
        self.store.record("methods", method=method, request=payload, **record, **answer)
        log("method: '%s' answered %d%s" % (method, answer["status"],
                                            _METHOD_STATUS.get(answer["status"], "")))
        return answer
