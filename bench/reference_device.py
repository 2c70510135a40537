"""
Reference devices for the direct-method and desired-patch figures: the
gateway's identity on a paho client without poll that answers every method
at once, at QoS 0 (as the hub's own device libraries do) or at QoS 1. Given
a path, it also takes desired patches: it rewrites the file at that path
(a new file renamed over it, as the agent its deploy file) and reports the
patch's version at the same QoS.
"""

import os
import socket
import ssl
import threading

from benchlib import Not_available


DESIRED = "$iothub/twin/PATCH/properties/desired/"


def connect(gw, host, qos, patch_path=None):
    """A connected, subscribed client answering at 'qos'; loop_stop() and disconnect() end it."""
    import paho.mqtt.client as mqtt
    azure = os.path.join(gw.root, "etc", "azure")
    with open(os.path.join(azure, "identity"), "rb") as f:
        device = f.read().rstrip(b"\0").decode()
    kwargs = {"client_id": device, "clean_session": False}
    if hasattr(mqtt, "CallbackAPIVersion"):     # paho 2
        kwargs["callback_api_version"] = mqtt.CallbackAPIVersion.VERSION1
    client = mqtt.Client(**kwargs)
    client.tls_set(ca_certs=os.path.join(gw.emu_dir, "pki", "ca.pem"),
                   certfile=os.path.join(azure, "certificate"),
                   keyfile=os.path.join(azure, "private_key"), tls_version=ssl.PROTOCOL_TLSv1_2)
    client.username_pw_set("%s/%s/?api-version=2020-09-30" % (host, device))
    subscribed, topics = threading.Event(), ["$iothub/methods/POST/#"]
    if patch_path:
        topics.append(DESIRED + "#")
    reported = [0]

    def on_connect(c, userdata, flags, rc):
        c.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.subscribe([(t, 1) for t in topics])

    def on_message(c, userdata, message):
        if message.topic.startswith(DESIRED):
            with open(patch_path + ".new", "wb") as f:
                f.write(message.payload)
            os.replace(patch_path + ".new", patch_path)
            reported[0] += 1
            version = message.topic.partition("$version=")[2]
            c.publish("$iothub/twin/PATCH/properties/reported/?$rid=ref_%d" % reported[0],
                      '{"desired_version":"%s"}' % version, qos)
            return
        rid = message.topic.partition("$rid=")[2]
        c.publish("$iothub/methods/res/200/?$rid=" + rid, message.payload, qos)

    client.on_connect, client.on_message = on_connect, on_message
    client.on_subscribe = lambda *a: subscribed.set()
    client.connect(gw.address, gw.ports["hub"])
    client.loop_start()
    if not subscribed.wait(10):
        client.loop_stop()
        raise Not_available("reference device did not connect")
    return client
