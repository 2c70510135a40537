"""
What the console shows and does, taken from the running emulator's parts:
the enrolled devices and their hub connections, twins, telemetry, blobs,
and the same method calls and desired changes as the control socket.
"""

import json
import os
import threading

MAX_RECORDS = 200                  # telemetry records in one answer
MAX_READ = 1024 * 1024             # bytes of telemetry.jsonl read for one answer
TAIL = 256 * 1024                  # a first look reads from this far before the end


def read_records(path, since=None, device=None, limit=MAX_RECORDS):
    """
    Records of a .jsonl file after byte offset 'since' (None: the last ones)
    and the offset to ask from next time. A line still being written is
    left for then. An offset beyond the end (a new file) starts at its tail.
    Returns (records, next offset, more to read).
    """
    try:
        f = open(path, "rb")
    except FileNotFoundError:
        return [], 0, False
    with f:
        size = os.fstat(f.fileno()).st_size
        tail = since is None or since > size
        start = max(0, size - TAIL) if tail else since
        f.seek(max(0, start - 1))
        if start > 0 and f.read(1) != b"\n":
            f.readline()              # into the middle of a record: from the next one
        position, read, records, more = f.tell(), 0, [], False
        while True:
            line = f.readline()
            if not line.endswith(b"\n"):
                break
            if (not tail and len(records) >= limit) or read >= MAX_READ:
                more = True
                break
            position += len(line)
            read += len(line)
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if device is None or (isinstance(record, dict) and record.get("deviceId") == device):
                records.append(record)
        if tail:
            records, more = records[-limit:], False
        return records, position, more


class Last_connections:
    """The last hub connection record of each client, read on from connections.jsonl."""

    def __init__(self, path):
        self.path, self.offset, self.last = path, None, {}
        self.lock = threading.Lock()

    def all(self):
        """{client ID: its last hub connection record}"""
        with self.lock:
            while True:
                # from the start the first time: the whole history is wanted
                records, self.offset, more = read_records(
                    self.path, 0 if self.offset is None else self.offset, limit=10000)
                for r in records:
                    if str(r.get("broker", "")).split(" ")[0] == "hub":
                        self.last[r.get("clientId")] = r
                if not more:
                    break
            return dict(self.last)


class Emulator_view:
    """
    'connected(device)': is the device connected to its hub broker;
    'twin_key(device)': the store's key of its twin; 'dispatch': the
    control socket's request handler.
    """

    def __init__(self, dir, store, devices, dispatch, connected, twin_key, emulator):
        self.dir, self.store, self.devices, self.dispatch = dir, store, devices, dispatch
        self.connected, self.twin_key = connected, twin_key
        self.emulator = emulator        # what the page's header shows
        self.connections = Last_connections(os.path.join(dir, "connections.jsonl"))

    def is_device(self, device):
        return device in self.devices.ids()

    def device_list(self):
        result, connections = [], self.connections.all()
        for device in self.devices.ids():
            last = connections.get(device)
            result.append({
                "id": device, "connected": bool(self.connected(device)),
                "lastConnection": last and {"time": last.get("time"),
                                            "accepted": last.get("accepted"),
                                            "problem": last.get("problem")}})
        return result

    def twin(self, device):
        twin = self.store.twin_document(self.twin_key(device))
        # serialised here, under no lock: the store replaces, never changes, a side
        return {"deviceId": device, "desired": twin["desired"], "reported": twin["reported"]}

    def telemetry(self, since, device):
        records, position, more = read_records(os.path.join(self.dir, "telemetry.jsonl"),
                                               since, device)
        return {"records": records, "next": position, "more": more}

    def blobs(self, device=None):
        result = []
        for name, size in self.store.blobs():
            # '<container>/<device>/<blob>'
            parts = name.split(os.sep, 2)
            if len(parts) < 3 or (device is not None and parts[1] != device):
                continue
            try:
                mtime = os.path.getmtime(os.path.join(self.store.blob_dir, name))
            except OSError:
                continue            # just removed
            result.append({"device": parts[1], "name": parts[2], "size": size, "time": mtime})
        return result

    def invoke(self, device, method, payload, timeout):
        return self.dispatch({"command": "invoke", "method": method, "payload": payload,
                              "timeout": timeout, "device": device})

    def change_desired(self, device, properties, replace):
        return self.dispatch({"command": "set_desired", "document": properties,
                              "replace": replace, "device": device})
