"""
What the emulator remembers, as plain files in its directory, so that the
command-line interface and tests can read them while it runs:

  twin.json         the device twin: deviceId, desired, reported (with $version)
  twins/<id>.json   the twin of each device with a listener of its own
  telemetry.jsonl   one record per device-to-cloud message
  reported.jsonl    every reported-properties patch as the device sent it
  dps.jsonl         provisioning requests and answers
  methods.jsonl     direct-method invocations and answers
  uploads.jsonl     file-upload notifications
  closed.jsonl      device connections the hub closed (a message over its size limit)
  blobs/<container>/<device>/<name>   uploaded bytes
"""

import json
import os
import re
import threading
import time

from .limits import check_twin_size


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def merge_patch(target, patch):
    """JSON merge patch (RFC 7386): null removes a member."""
    if not isinstance(patch, dict):
        return patch
    result = dict(target) if isinstance(target, dict) else {}
    for key, value in patch.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = merge_patch(result.get(key), value)
    return result


class Store:
    def __init__(self, dir, own_devices=()):
        """'own_devices': those with listeners of their own, whose twin files are made now."""
        self.dir = dir
        self.lock = threading.Lock()
        self.blob_dir = os.path.join(dir, "blobs")
        self.twin_path = os.path.join(dir, "twin.json")
        os.makedirs(self.blob_dir, exist_ok=True)
        self.twins = {}
        self.twin = self._twin(None)
        # the command line reads a twin from its file before the device comes
        for device in own_devices:
            self._twin(device)

    def _path(self, device):
        return self.twin_path if device is None else os.path.join(self.dir, "twins",
                                                                   device + ".json")

    def _twin(self, device):
        """The twin of 'device' (None: the shared listener's device), read once."""
        if device not in self.twins:
            try:
                with open(self._path(device)) as f:
                    self.twins[device] = json.load(f)
            except (OSError, ValueError):
                self.twins[device] = {"deviceId": device, "desired": {"$version": 1},
                                      "reported": {"$version": 1}}
                self._save_twin(device)
        return self.twins[device]

    def _save_twin(self, device=None):
        path = self._path(device)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_atomically(path, json.dumps(self.twins[device], indent=2) + "\n")

    def record(self, name, **fields):
        fields = {"time": time.time(), **fields}
        with self.lock, open(os.path.join(self.dir, name + ".jsonl"), "a") as f:
            f.write(json.dumps(fields) + "\n")

    def set_device(self, device_id):
        with self.lock:
            if self.twin["deviceId"] != device_id:
                self.twin["deviceId"] = device_id
                self._save_twin()

    def twin_document(self, device=None):
        with self.lock:
            twin = self._twin(device)
            return {"desired": twin["desired"], "reported": twin["reported"]}

    def patch_reported(self, patch, device=None, limit=0):
        """The new $version; Over_limit (nothing changed) if the result exceeds 'limit'."""
        with self.lock:
            twin = self._twin(device)
            version = twin["reported"].get("$version", 1) + 1
            patch = {k: v for k, v in patch.items() if not k.startswith("$")}
            reported = merge_patch(twin["reported"], patch)
            check_twin_size("reported properties", twin["reported"], reported, limit)
            twin["reported"] = reported
            twin["reported"]["$version"] = version
            self._save_twin(device)
            return version

    def change_desired(self, document, replace, device=None, limit=0):
        """
        Returns the patch to send to the device, with the new $version;
        Over_limit (nothing changed) if the result exceeds 'limit'.
        """
        with self.lock:
            twin = self._twin(device)
            version = twin["desired"].get("$version", 1) + 1
            document = {k: v for k, v in document.items() if not k.startswith("$")}
            desired = document if replace else merge_patch(twin["desired"], document)
            check_twin_size("desired properties", twin["desired"], desired, limit)
            desired["$version"] = version
            twin["desired"] = desired
            self._save_twin(device)
            return {**document, "$version": version}

    def blob_path(self, container, name):
        path = os.path.normpath(os.path.join(self.blob_dir, container, name))
        if not path.startswith(self.blob_dir + os.sep):
            raise ValueError("blob name leaves the store")
        return path

    def blobs(self):
        result = []
        for root, _, files in os.walk(self.blob_dir):
            for name in sorted(files):
                path = os.path.join(root, name)
                result.append((os.path.relpath(path, self.blob_dir), os.path.getsize(path)))
        return sorted(result)


class Devices:
    """
    The enrolment ('devices.json'): thumbprints of trusted device
    certificates, their common names and the device ID each one stands for;
    a renewed certificate keeps the device ID of the first one. Group
    enrolments ('groups.json'): trusted CA certificates and the devices
    that registered with a certificate they issued.

    'registration_id' says where a device's ID comes from: "thumbprint"
    (the demo: the ID given at enrolment, by default the thumbprint) or
    "common-name" (as the real service does for X.509 enrolments: the
    certificate's common name). Devices of a group always go by their
    common name.
    """

    REGISTRATION_ID = re.compile(r"[A-Za-z0-9._:-]{0,127}[A-Za-z0-9-]")

    def __init__(self, dir, registration_id="thumbprint"):
        if registration_id not in ("thumbprint", "common-name"):
            raise ValueError("unknown registration ID source '%s'" % registration_id)
        self.path = os.path.join(dir, "devices.json")
        self.groups_path = os.path.join(dir, "groups.json")
        self.registration_id = registration_id
        self.lock = threading.Lock()

    @staticmethod
    def _read(path, empty):
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return empty

    @staticmethod
    def _write(path, value):
        write_atomically(path, json.dumps(value, indent=2) + "\n")

    def _load(self):
        return self._read(self.path, [])

    def _groups(self):
        return self._read(self.groups_path, {"cas": [], "members": []})

    def _id(self, entry):
        if self.registration_id == "common-name":
            return entry.get("commonName")
        return entry["deviceId"]

    def add(self, thumbprint, device_id, common_name=None):
        entries = [e for e in self._load() if e["thumbprint"] != thumbprint]
        entries.append({"thumbprint": thumbprint, "deviceId": device_id,
                        "commonName": common_name})
        self._write(self.path, entries)

    def add_group(self, thumbprint, subject):
        groups = self._groups()
        groups["cas"] = [c for c in groups["cas"] if c["thumbprint"] != thumbprint]
        groups["cas"].append({"thumbprint": thumbprint, "subject": subject})
        self._write(self.groups_path, groups)

    def admit(self, client_id):
        """
        A client that is no individual device registers through a group
        enrolment: its registration ID must be one the service accepts. The
        broker does not show the emulator the client's certificate, so only
        its chain to a trusted CA is checked there (by the TLS handshake).
        """
        with self.lock:
            groups = self._groups()
            if not groups["cas"] or not self.REGISTRATION_ID.fullmatch(client_id or ""):
                return False
            if client_id not in groups["members"]:
                groups["members"].append(client_id)
                self._write(self.groups_path, groups)
            return True

    def device_of(self, thumbprint, common_name=None):
        """Device of a client certificate: enrolled itself, or a group member by its name."""
        for e in self._load():
            if e["thumbprint"] == thumbprint:
                return self._id(e)
        if common_name and common_name in self._groups()["members"]:
            return common_name
        return None

    def individual_all(self):
        """[(device ID, thumbprint)] of the individual enrolments, in enrolment order."""
        return [(self._id(e), e["thumbprint"]) for e in self._load() if self._id(e)]

    def ids(self):
        return [device for device, _ in self.individual_all()] + self._groups()["members"]

    def enrolled(self):
        """The device of the shared brokers: the first enrolled one."""
        ids = self.ids()
        return ids[0] if ids else None
