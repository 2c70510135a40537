"""
The hub's size limits (IoT Hub quotas) and how the emulator counts them.

Twin properties (desired or reported, each up to 32 KB): the sum, over
every member at every depth, of the key's size and, for a simple value, of
the value's size; the top-level "$version" and "$metadata" do not count.
A string (key or value) counts the bytes of its UTF-8 encoding without the
control characters (C0, U+0000-U+001F; C1, U+0080-U+009F); where the hub's
rule says "characters", the bytes are the larger figure, so what passes
here passes there. A number counts 8, a boolean 4, null nothing (a patch's
null removes its member). Objects and arrays count what they hold.

Device-to-cloud messages (up to 256 KB): the topic, which carries the
message's properties over MQTT, and the payload.
"""

MAX_MESSAGE_SIZE = 256 * 1024
MAX_TWIN_SIZE = 32 * 1024

# what a QoS 1 PUBLISH adds to topic and payload in mosquitto's count for
# max_packet_size: the fixed header's first byte, the topic's length, the
# packet ID
PUBLISH_OVERHEAD = 5


class Over_limit(ValueError):
    """An operation that would make twin properties larger than the hub allows."""


def _is_control(c):
    return c < "\x20" or "\x80" <= c <= "\x9f"


def text_size(text):
    return sum(len(c.encode("utf-8", "surrogatepass")) for c in text if not _is_control(c))


def twin_size(value, top=True):
    """The size the hub counts for twin properties 'value' (a JSON value)."""
    if isinstance(value, dict):
        return sum(text_size(k) + twin_size(v, False) for k, v in value.items()
                   if not (top and k in ("$version", "$metadata")))
    if isinstance(value, list):
        return sum(twin_size(v, False) for v in value)
    if isinstance(value, str):
        return text_size(value)
    if isinstance(value, bool):          # before int: a bool is an int in Python
        return 4
    if isinstance(value, (int, float)):
        return 8
    return 0


def check_twin_size(what, before, after, limit):
    """
    Raise Over_limit if 'after' is larger than 'limit' (0: no limit). As the
    hub, only an operation that makes the properties larger is refused, so
    a twin stored under a larger limit may still shrink.
    """
    if not limit:
        return
    size = twin_size(after)
    if size > limit and size > twin_size(before):
        raise Over_limit("%s would be %d bytes, more than the hub's limit of %d" %
                         (what, size, limit))
