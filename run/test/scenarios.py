#!/usr/bin/python3
"""
End-to-end scenarios of the demo gateway: the hub emulator and init with
run/gateway.config and the real binaries, on a loopback address of their
own. Usage: scenarios.py <scenario>. Exit status 0 passed, 1 failed,
77 skipped (the agent lacks the feature the scenario needs, named in the
message).
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import concurrent.futures
import copy
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import tty
import types
import xml.etree.ElementTree as ET

SOURCE = os.environ.get("GW_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BIN = os.environ.get("GW_BIN_DIR", os.path.join(SOURCE, "build", "bin"))
EMULATOR = os.path.join(SOURCE, "tools", "hub_emulator", "hub_emulator")
sys.path.insert(0, os.path.join(SOURCE, "tools", "hub_emulator"))
sys.path.insert(0, os.path.join(SOURCE, "run"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator import control, hub as emulator_hub, limits, pki   # noqa: E402
import gateway                      # noqa: E402
from gateway_harness import (Loopback_address, emulator_answers, read_jsonl,  # noqa: E402
                             Terminated, stop_process, test_main, write_atomically)

NINE_REPORTED = {"version", "nic_router_config", "kvo_installer_config", "download_state",
                 "platform_state", "management_deploy_config", "management_state",
                 "dynamic_state", "dynamic_certificates"}


class System:
    """A system configuration in 'dir' (default run/), its folders, and how the emulator
    enrols its device."""

    def __init__(self, config, folders, registration_id="thumbprint", tpm=False, root_ca=False,
                 dir=None):
        self.config, self.folders = config, folders
        self.registration_id, self.tpm, self.root_ca = registration_id, tpm, root_ca
        self.dir = dir or os.path.join(SOURCE, "run")


DEMO = System("gateway.config", ["gateway"])
# the guide docs/real-hub.md: registration ID = common name, as the real service has it
REAL_HUB = System("real_hub.config", ["gateway", "real_hub"], "common-name")
# certificate from the TPM-held CA; the emulator trusts the CA (a group enrolment)
TPM = System("tpm_gateway.config", ["gateway", "tpm_gateway"], "common-name", tpm=True)
# the same, trusted as docs/real-hub.md says: the root first, then the intermediate
TPM_CHAIN = System("tpm_gateway.config", ["gateway", "tpm_gateway"], "common-name", tpm=True,
                   root_ca=True)


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def agent_carries(text):
    """Whether the agent binary holds 'text' (a log line, a symbol)."""
    with open(os.path.join(BIN, "cloud_agent"), "rb") as f:
        return text.encode() in f.read()


def require_agent_feature(feature, text):
    """Skip unless the agent binary carries a log text of the feature."""
    if not agent_carries(text):
        raise Skip("cloud_agent does not implement %s yet (no log line '%s')" % (feature, text))


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(0.1)


class Swtpm:
    """A software TPM on a pseudo-terminal; the slave side stands for /dev/tpm0."""

    def __init__(self, dir, log):
        self.process = None
        self.master, self.slave = os.openpty()
        # the slave stays open here, so swtpm never sees a hang-up
        tty.setraw(self.slave)
        self.device = os.ttyname(self.slave)
        os.makedirs(dir)
        self.process = subprocess.Popen(
            ["swtpm", "chardev", "--tpm2", "--fd", str(self.master), "--tpmstate", "dir=" + dir,
             "--flags", "not-need-init,startup-clear"],
            pass_fds=(self.master,), stdin=subprocess.DEVNULL, stdout=log,
            stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(lambda: self._ready(dir), 10, "swtpm")

    def _ready(self, dir):
        if self.process.poll() is not None:
            raise Failure("swtpm exited with %d" % self.process.returncode)
        return os.path.exists(os.path.join(dir, "tpm2-00.permall"))

    def make_ca(self, work, key, certificate, subject):
        """
        An intermediate CA whose P-256 key the TPM holds, bound to PCR 16 as it
        is now (it signs only under that policy), issued by a root CA made in
        software (work/root.pem).
        """
        command = [os.path.join(SOURCE, "identity", "test_support", "make_tpm_ca.sh"),
                   "device:" + self.device, work, key, certificate, subject]
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise Failure("make_tpm_ca.sh failed:\n%s" % result.stderr)
        return os.path.join(work, "root.pem")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)


class Loopback:
    """The default path between gateways and emulator: this host's loopback."""

    @staticmethod
    def addresses():
        """The hub's and the provisioning service's address."""
        return Loopback_address(), Loopback_address()

    @staticmethod
    def device_addresses(count):
        """(hub, provisioning) addresses of 'count' further devices' brokers."""
        pairs = []
        try:
            for _ in range(count):
                pairs.append((Loopback_address(ports=(8883,)), Loopback_address(ports=(8883,))))
        except BaseException:
            for pair in pairs:
                for address in pair:
                    address.release()
            raise
        return pairs

    @staticmethod
    def on_hub(argv):
        return argv

    @staticmethod
    def on_gateway(argv):
        return argv

    @staticmethod
    def gateway(index):
        """How the index-th of several gateways runs a program."""
        return lambda argv: argv


def tail(path, n=60):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return ""


def processes_naming(text):
    """Processes whose command line holds 'text' (a harness's directory)."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def release_and_remove(addresses, tmp, left, kind):
    """The end of a harness: its addresses released, its directory removed (kept with
    GW_KEEP_TEST_DIRS), and processes it left behind a failure of a run that went well."""
    for address in addresses:
        if address:
            address.release()
    if os.environ.get("GW_KEEP_TEST_DIRS"):
        print("kept " + tmp, file=sys.stderr)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    if left and kind is None:
        raise Failure("processes left running: %s" % left)


def kill_left_over(text):
    """Waits a while for the processes naming 'text' to end, then kills them; those left."""
    try:
        wait_until(lambda: not processes_naming(text), 5, "")
        return []
    except Failure:
        left = processes_naming(text)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        return left


class Emulator:
    """A hub emulator of a harness: its directory, process, records and commands."""

    def __init__(self, dir, log_path):
        self.dir, self.log_path = dir, log_path
        self.process = self.log = None

    def start(self, on_hub, *serve_args):
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(on_hub([EMULATOR, "--dir", self.dir, "serve", *serve_args]),
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(self._ready, 30, "the emulator")

    def _ready(self):
        if self.process.poll() is not None:
            raise Failure("the emulator exited:\n" + tail(self.log_path))
        return emulator_answers(self.dir)

    def stop(self):
        stop_process(self.process, 20)
        if self.log:
            self.log.close()

    def emu(self, *args):
        result = subprocess.run([EMULATOR, "--dir", self.dir, *args],
                                capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise Failure("hub_emulator %s failed: %s" % (" ".join(args), result.stderr))
        return result.stdout

    def records(self, name):
        return read_jsonl(os.path.join(self.dir, name + ".jsonl"))

    def twin_path(self, device=None):
        """The twin file of 'device' (None: the first device's)."""
        if device is not None:
            with open(os.path.join(self.dir, "emulator.json")) as f:
                if device in json.load(f).get("device_ports", {}).get("hub", {}):
                    return os.path.join(self.dir, "twins", device + ".json")
        return os.path.join(self.dir, "twin.json")

    def twin(self, device=None):
        with open(self.twin_path(device)) as f:
            return json.load(f)

    def telemetry(self, kind=None, device=None):
        return [r["payload"] for r in self.records("telemetry")
                if (device is None or r["deviceId"] == device) and
                (kind is None or (isinstance(r["payload"], dict) and r["payload"].get("type") == kind))]

    def invoke(self, method, payload, device=None, timeout=20):
        return control.request(self.dir, socket_timeout=timeout + 10, command="invoke",
                               method=method, payload=payload, timeout=timeout, device=device)

    def set_desired(self, document, device=None):
        return control.request(self.dir, command="set_desired", document=document, replace=True,
                               device=device)

    def log_count(self, text):
        with open(self.log_path, errors="replace") as f:
            return sum(1 for line in f if text in line)


class Device:
    """
    One gateway: init running a copy of a system configuration with state,
    ROMs, reports and identity of its own, under a folder of its own.
    """

    def __init__(self, system=DEMO, on_gateway=Loopback.on_gateway):
        self.system, self.on_gateway = system, on_gateway
        self.lines, self.lock = [], threading.Lock()
        self.stamps = []        # time.monotonic() of each line as it arrived
        self.init = self.reader = self.device_id = None
        self.identity_log = ""
        self.bin = BIN
        self.renew_ms = None            # the identity's repeat interval, if not the file's
        self.identity_env = None        # the environment of the first identity run

    def prepare(self, tmp):
        """The configuration's copy in 'tmp'; the hub's host name it names."""
        self.tmp = tmp
        self.state = os.path.join(tmp, "state")
        self.run_dir = os.path.join(tmp, "run")
        self.root = os.path.join(self.state, "root", "device")
        # a copy of the configuration, so that a scenario may change its sample ROMs;
        # the agent reaches the emulator through a host table of its own
        os.makedirs(self.run_dir)
        for folder in self.system.folders:
            shutil.copytree(os.path.join(self.system.dir, folder), os.path.join(self.run_dir, folder))
        self.config = os.path.join(self.run_dir, self.system.config)
        tree = ET.parse(os.path.join(self.system.dir, self.system.config))
        agent = [s for s in tree.getroot().findall("start") if s.get("name") == "agent"][0]
        agent.set("hosts", "emulator.hosts")
        if self.renew_ms:
            for repeat in tree.getroot().findall("start[@name='identity']/repeat"):
                repeat.set("interval_ms", str(self.renew_ms))
        tree.write(self.config)
        self.routes = {r.get("label"): r for r in agent.findall("rom")}
        return ET.parse(os.path.join(self.run_dir, self.routes["agent_config"].get("file"))) \
                 .getroot().get("iot_hub_hostname")

    def make_identity(self):
        self.identity_log = gateway.make_identity(self.config, self.state, self.bin, quiet=True,
                                                  env=self.identity_env)
        self.read_identity()

    def read_identity(self):
        """The certificate's path and the device ID, once the identity is made."""
        self.certificate = os.path.join(self.root, "etc", "azure", "certificate")
        identity = self.routes["identity"]
        path = (os.path.join(self.run_dir, identity.get("file")) if identity.get("file")
                else os.path.join(self.state, identity.get("state")))
        with open(path) as f:
            self.device_id = f.read().split("\0")[0]

    def join(self, emu, hosts):
        """The emulator's host table and CA; 'emu' runs an emulator command."""
        write_atomically(os.path.join(self.run_dir, "emulator.hosts"), hosts)
        emu("ca-dir", os.path.join(self.root, "etc", "azure", "root_ca_certificates"))
        os.makedirs(os.path.join(self.root, "etc", "log"), exist_ok=True)

    def start(self, config=None):
        self.started = time.monotonic()
        self.init = subprocess.Popen(self.on_gateway(
            [os.path.join(self.bin, "init"), "--state", self.state, "--bin", self.bin,
             config or self.config]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, errors="replace", start_new_session=True)
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def stop(self, timeout=10):
        stop_process(self.init, timeout)
        if self.reader:
            self.reader.join(5)

    def _read_log(self):
        with open(os.path.join(self.tmp, "gateway.log"), "w") as f:
            for line in self.init.stderr:
                f.write(line)
                f.flush()
                with self.lock:
                    self.lines.append(line.rstrip("\n"))
                    self.stamps.append(time.monotonic())

    def _tail(self, name, n=60):
        return tail(os.path.join(self.tmp, name), n)

    # --- looking at the gateway ---

    def log_count(self, text):
        with self.lock:
            return sum(1 for line in self.lines if text in line)

    def line_time(self, text, skip=0):
        """time.monotonic() when the line holding 'text' after 'skip' such arrived, or None."""
        with self.lock:
            for line, stamp in zip(self.lines, self.stamps):
                if text in line:
                    if skip == 0:
                        return stamp
                    skip -= 1
        return None

    def wait_log(self, text, timeout=30, count=1):
        wait_until(lambda: self.log_count(text) >= count, timeout, "log line '%s'" % text)

    def in_loop(self, timeout=40):
        self.wait_log("[agent] entering loop state", timeout)

    def report(self, component, label):
        try:
            with open(os.path.join(self.state, "report", component, label), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def sample(self, name):
        return os.path.join(self.run_dir, "gateway", name)

    def pid_of(self, program):
        """The pid of a component of ours, by its program's name."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if os.path.basename(argv[0]) == program.encode() and self.tmp.encode() in b" ".join(argv):
                return int(pid)
        raise Failure("no process '%s'" % program)

    def tcp_peers(self, pid):
        """(remote address, port, state) of each TCP socket the process holds."""
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        states = {"01": "ESTABLISHED", "06": "TIME_WAIT", "08": "CLOSE_WAIT", "0A": "LISTEN"}
        peers = []
        with open("/proc/%d/net/tcp" % pid) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] not in inodes:
                    continue
                address, port = fields[2].split(":")
                ip = socket.inet_ntoa(bytes.fromhex(address)[::-1])
                peers.append((ip, int(port, 16), states.get(fields[3], fields[3])))
        return peers

    def run_identity(self):
        """soft_identity with the directories and routes init gives it; its log."""
        result = subprocess.run(
            [os.path.join(self.bin, "soft_identity"),
             "--rom-dir", os.path.join(self.state, "rom", "identity"),
             "--report-dir", os.path.join(self.state, "report", "identity"),
             "--root", self.root,
             "--report", "report=" + os.path.join(self.state, "session", "merger", "identity")],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise Failure("soft_identity exited with %d:\n%s" % (result.returncode, result.stderr))
        return result.stderr


class Gateway(Device):
    """Emulator and one gateway; everything started here is stopped on exit."""

    def __init__(self, provisioning="assigned", system=DEMO, registration_id=None,
                 network=Loopback, renew_ms=None, identity_env=None):
        super().__init__(system, network.on_gateway)
        self.renew_ms, self.identity_env = renew_ms, identity_env
        self.provisioning, self.network = provisioning, network
        self.registration_id = registration_id or system.registration_id
        self.hub = self.address = self.dps_address = self.tpm = None

    # --- set-up and tear-down ---

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_scenario_")
        try:
            self._start()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _start(self):
        # the provisioning service and the hub each need an address of their own
        self.address, self.dps_address = self.network.addresses()
        self.emu_dir = os.path.join(self.tmp, "emulator")
        hub = self.prepare(self.tmp)

        self.hub = Emulator(self.emu_dir, os.path.join(self.tmp, "emulator.log"))
        self.hub.start(self.network.on_hub, "--address", self.address.address,
                       "--dps-address", self.dps_address.address, "--hub-host", hub,
                       "--provisioning", self.provisioning,
                       "--registration-id", self.registration_id)

        azure = os.path.join(self.root, "etc", "azure")
        if self.system.tpm:
            self.tpm = Swtpm(os.path.join(self.tmp, "tpm"), self.hub.log)
            os.makedirs(os.path.join(self.root, "dev"))
            os.symlink(self.tpm.device, os.path.join(self.root, "dev", "tpm0"))
            self.ca_certificate = os.path.join(azure, "intermediate_ca", "certificate")
            self.root_ca_certificate = self.tpm.make_ca(
                os.path.join(self.tmp, "root_ca"),
                os.path.join(azure, "intermediate_ca", "private_key"),
                self.ca_certificate, "gateway-tpm-ca")

        self.make_identity()
        if self.system.tpm and self.system.root_ca:
            # the guide's way: the root first, an intermediate alone is refused
            try:
                self.emu("trust-ca", self.ca_certificate)
                self.intermediate_alone = "accepted"
            except Failure as e:
                self.intermediate_alone = str(e)
            self.emu("trust-ca", self.root_ca_certificate)
            self.emu("trust-ca", self.ca_certificate)
        elif self.system.tpm:
            # the group enrolment holds the root: the intermediate's policy-bound
            # key cannot sign the proof of possession with the usual tools
            self.emu("trust-ca", self.root_ca_certificate)
        else:
            self.emu("trust", self.certificate)
        self.join(self.emu, self.emu("hosts"))
        self.start()

    def __exit__(self, kind, value, tb):
        self.stop()
        if self.hub:
            self.hub.stop()
        if self.tpm:
            self.tpm.stop()
        left = kill_left_over(self.tmp)
        if kind is not None and not issubclass(kind, (Skip, KeyboardInterrupt, Terminated)):
            print("--- gateway log (tail) ---\n" + self._tail("gateway.log"), file=sys.stderr)
            print("--- emulator log (tail) ---\n" + self._tail("emulator.log"), file=sys.stderr)
        release_and_remove((self.address, self.dps_address), self.tmp, left, kind)
        return False

    # --- looking at the emulator ---

    def emu(self, *args):
        return self.hub.emu(*args)

    def twin(self):
        return self.hub.twin()

    def records(self, name):
        return self.hub.records(name)

    def telemetry(self, kind=None):
        return self.hub.telemetry(kind)

    def invoke(self, method, payload):
        return self.hub.invoke(method, payload)

    def set_desired(self, document):
        return self.hub.set_desired(document)

    def register_requests(self):
        return [r for r in self.records("dps")
                if r["topic"].startswith("$dps/registrations/PUT/iotdps-register/")]

    def emulator_log_count(self, text):
        return self.hub.log_count(text)


class Hub_and_gateways:
    """
    One emulator and 'count' gateways of the demo configuration, each a
    device of its own: the first at the shared brokers, every further one
    at brokers of its own on addresses of its own (serve --device-addresses),
    reached on port 8883 as the agent does. Everything started here is
    stopped on exit.
    """

    def __init__(self, count, network=Loopback, prefix="gw_devices_", jobs=8, serve_args=()):
        self.count, self.network, self.prefix, self.jobs = count, network, prefix, jobs
        self.serve_args = list(serve_args)     # further options of the emulator's serve
        self.devices, self.own, self.hub = [], [], None
        self.address = self.dps_address = None

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix=self.prefix)
        try:
            self._start()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _each(self, fn, items):
        """fn(item) for each item, 'jobs' at a time; the first error is raised."""
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            for future in [pool.submit(fn, i) for i in items]:
                future.result()

    def _start(self):
        self.address, self.dps_address = self.network.addresses()
        self.own = self.network.device_addresses(self.count - 1)
        self.devices = [Device(DEMO, self.network.gateway(i)) for i in range(self.count)]
        hubs = [d.prepare(os.path.join(self.tmp, "gw-%d" % i)) for i, d in enumerate(self.devices)]
        self._each(Device.make_identity, self.devices)

        # enrolled in order: the n-th further device gets the n-th address pair
        self.hub = Emulator(os.path.join(self.tmp, "emulator"), os.path.join(self.tmp, "emulator.log"))
        for d in self.devices:
            self.hub.emu("trust", d.certificate)
        serve = ["--address", self.address.address, "--dps-address", self.dps_address.address,
                 "--hub-host", hubs[0]]
        if self.own:
            serve += ["--device-addresses"] + ["%s,%s" % (h.address, p.address) for h, p in self.own]
        self.hub.start(self.network.on_hub, *serve, *self.serve_args)
        self._each(lambda d: d.join(self.hub.emu, self.hub.emu("hosts", "--device", d.device_id)),
                   self.devices)
        self.started = time.monotonic()
        for d in self.devices:
            d.start()

    def stop_gateways(self):
        for d in self.devices:
            if d.init and d.init.poll() is None:
                d.init.terminate()
        self._each(lambda d: d.stop(), self.devices)

    def __exit__(self, kind, value, tb):
        self.stop_gateways()
        if self.hub:
            self.hub.stop()
        left = kill_left_over(self.tmp)
        if kind is not None and not issubclass(kind, (Skip, KeyboardInterrupt, Terminated)):
            for d in self.devices[:2]:
                if d.init:
                    print("--- log of %s (tail) ---\n%s" % (d.tmp, d._tail("gateway.log")),
                          file=sys.stderr)
            print("--- emulator log (tail) ---\n" + tail(os.path.join(self.tmp, "emulator.log")),
                  file=sys.stderr)
        release_and_remove([self.address, self.dps_address, *(a for p in self.own for a in p)],
                           self.tmp, left, kind)
        return False


# --- the scenarios ---

def first_start():
    with Gateway() as g:
        g.in_loop()
        for text in ("[agent] connecting to IoT DPS", "[agent] provisioning device",
                     "[agent] provisioning not yet complete, retrying after timeout",
                     "[agent] provisioning successful", "[agent] connected to IoT Hub",
                     "[agent] receiving current device twin"):
            check(g.log_count(text) >= 1, "no log line '%s'" % text)
        check(g.log_count("[agent] registration ID is '%s'" % g.device_id) == 1,
              "the registration ID is not the certificate's thumbprint")

        dps = [r["topic"] for r in g.records("dps")]
        check(any(t.startswith("$dps/registrations/PUT/iotdps-register/") for t in dps),
              "no register request at the provisioning service")
        check(any(t.startswith("$dps/registrations/GET/iotdps-get-operationstatus/") for t in dps),
              "no status query at the provisioning service")

        connect = wait_until(lambda: g.telemetry("connect"), 10, "connect telemetry")
        check(connect[0]["value"]["retries"] == 0, "first connection needed retries")
        lastboot = wait_until(lambda: g.telemetry("lastboot"), 10, "lastboot telemetry")
        check(lastboot[0]["value"] == "2024-05-01T08:00:00Z power-on", "lastboot text %r" % lastboot)

        reported = wait_until(lambda: "version" in g.twin()["reported"] and g.twin()["reported"],
                              10, "reported properties at the hub")
        check(reported["version"] == [{"@type": "version", "release": "demo-1", "build": "20240501"}],
              "reported version %r" % reported["version"])
        platform = reported["platform_state"][0]
        check([c["name"] for c in platform["@content"]] == ["agent", "merger", "inventory"],
              "reported platform_state %r" % platform)
        check(g.twin()["deviceId"] == g.device_id, "telemetry not from the provisioned device")

        # provisioned: the agent holds its hub connection and nothing at the provisioning service
        peers = g.tcp_peers(g.pid_of("cloud_agent"))
        check((g.address.address, 8883, "ESTABLISHED") in peers, "no hub connection in %r" % peers)
        check(not [p for p in peers if p[0] == g.dps_address.address],
              "the provisioning connection is left open: %r" % peers)


def state_rom_change():
    with Gateway() as g:
        g.in_loop()
        wait_until(lambda: g.telemetry("resource_consumption"), 10, "resource telemetry")
        with open(g.sample("platform_state.xml")) as f:
            text = f.read()
        write_atomically(g.sample("platform_state.xml"), text.replace(
            "</state>", '\t<child name="depot" binary="depot_standin" version="2"/>\n</state>'))

        def names(state):
            return [c.get("name") for c in state.get("@content", [])]

        def telemetry_arrived():
            return [t for t in g.telemetry("resource_consumption")
                    if t["value"]["tag"] == "platform" and "depot" in names(t["value"]["rom"])]

        message = wait_until(telemetry_arrived, 10, "telemetry of the changed platform_state")
        check(message[-1]["value"]["rom"]["@content"][-1] ==
              {"@type": "child", "name": "depot", "binary": "depot_standin", "version": "2"},
              "telemetry %r" % message[-1])

        def reported():
            state = g.twin()["reported"].get("platform_state", [{}])[0]
            return names(state) == ["agent", "merger", "inventory", "depot"]

        wait_until(reported, 10, "the changed platform_state as reported property")

        write_atomically(g.sample("lte_state.xml"), '<lte_state connected="no"/>\n')
        wait_until(lambda: any(t["value"]["rom"] == {"@type": "lte_state", "connected": "no"}
                               for t in g.telemetry("lte")), 10, "lte telemetry")


def direct_methods():
    require_agent_feature("direct methods", "received direct method request for '")
    with Gateway() as g:
        g.in_loop()
        cases = [("test_echo", {"message": "hello", "n": 1}, 200, {"message": "hello", "n": 1}),
                 ("test_echo", {"text": "no message"}, 400, {}),
                 ("no_such_method", {}, 404, {}),
                 ("Test_echo", {"message": "x"}, 404, {})]
        for method, payload, status, answer in cases:
            result = g.invoke(method, payload)
            check(result == {"status": status, "payload": answer},
                  "%s(%r) answered %r" % (method, payload, result))
        # log lines come through init, possibly after the answer reached the hub
        for text in ("[agent] received direct method request for 'test_echo'",
                     "[agent] Error: unknown direct method"):
            g.wait_log(text, timeout=5, count=2)
            check(g.log_count(text) == 2, "'%s' logged %d times" % (text, g.log_count(text)))
        emulator_log = g._tail("emulator.log", 400)
        for text in ("method: 'test_echo' answered 400 (the device refused the arguments)",
                     "method: 'no_such_method' answered 404 (the device does not know the method)"):
            check(text in emulator_log, "the emulator did not log \"%s\"" % text)


def broker_restart():
    with Gateway() as g:
        g.in_loop()
        connects = g.log_count("[agent] connected to IoT Hub")
        wait_until(lambda: g.telemetry("connect"), 10, "connect telemetry")
        g.emu("restart-broker", "hub")
        g.wait_log("[agent] connected to IoT Hub", 40, count=connects + 1)

        retries = wait_until(lambda: [t for t in g.telemetry("connect")[1:]], 20,
                             "connect telemetry after the restart")
        check(retries[-1]["value"]["retries"] >= 1, "reconnection counted no retries")

        # back in business: state changes reach the hub again
        write_atomically(g.sample("version.xml"), '<version release="demo-2" build="20240601"/>\n')
        wait_until(lambda: g.twin()["reported"].get("version", [{}])[0].get("release") == "demo-2",
                   15, "reported version after the restart")
        if agent_carries("received direct method request for '"):
            check(g.invoke("test_echo", {"message": "again"})["status"] == 200,
                  "no method answer after the restart")


def _state_xml(children):
    """A platform_state of (name, binary, version, ram sub-nodes) children."""
    return "<state>\n" + "".join(
        '\t<child name="%s" binary="%s" version="%s">%s</child>\n'
        % (n, b, v, '<ram quota="16M" used="9M"/>' * ram) for n, b, v, ram in children) \
        + "</state>\n"


def _reported_state_size(children):
    """What the reported "platform_state" of 'children' counts at the hub."""
    return limits.text_size("platform_state") + limits.twin_size(
        [{"@type": "state", "@content": [{"@type": "child", "binary": b, "name": n, "version": v}
                                         for n, b, v, _ in children]}], top=False)


def hub_limits():
    """
    The emulator with the hub's size limits (its defaults): a platform
    document too large to report, the reported properties at the limit,
    and a state ROM too large to send. The rest of the state still
    reaches the hub, and the connection holds.
    """
    require_agent_feature("the hub's size limits", "reported properties exceed the hub's limit")
    with Gateway() as g:
        g.in_loop()
        wait_until(lambda: "platform_state" in g.twin()["reported"], 10, "reported platform_state")
        connects = g.log_count("[agent] connected to IoT Hub")
        held_back = "[agent] Error: reported properties exceed the hub's limit of 32768 bytes, " \
                    "not reporting 'platform_state' ("
        base = [("agent", "cloud_agent", "1", 1), ("merger", "report_merger", "1", 1),
                ("inventory", "board_inventory", "1", 0)]

        # a platform document of 34 KB reported, 100 KB sent: held back, the rest goes on
        large = [("component-%04d" % i, "binary-%04d" % i, "1.0.0", 1) for i in range(600)]
        write_atomically(g.sample("platform_state.xml"), _state_xml(large))
        write_atomically(g.sample("version.xml"), '<version release="demo-limits" build="2"/>\n')
        wait_until(lambda: g.twin()["reported"].get("version", [{}])[0].get("release")
                   == "demo-limits", 15, "the changed version at the hub beside a large document")
        check("platform_state" not in g.twin()["reported"], "the hub holds a stale platform_state")
        check(g.log_count(held_back) == 1, "platform_state held back without its error line")
        wait_until(lambda: [t for t in g.telemetry("resource_consumption")
                            if len(t["value"]["rom"].get("@content", [])) == 600],
                   10, "the large platform document's telemetry (under 256 KB)")

        # reported properties of exactly 32 KB reach the hub, one byte more does not
        others = limits.twin_size(g.twin()["reported"])
        pad = 32768 - others - _reported_state_size(base + [("pad", "b", "1", 0)])
        at_limit = base + [("pad" + "x" * pad, "b", "1", 0)]
        write_atomically(g.sample("platform_state.xml"), _state_xml(at_limit))
        wait_until(lambda: "platform_state" in g.twin()["reported"], 15,
                   "reported properties at the limit")
        check(limits.twin_size(g.twin()["reported"]) == 32768,
              "reported properties of %d bytes" % limits.twin_size(g.twin()["reported"]))
        g.wait_log("[agent] reported properties fit the hub's limit again", 5)
        write_atomically(g.sample("platform_state.xml"),
                         _state_xml(base + [("pad" + "x" * (pad + 1), "b", "1", 0)]))
        wait_until(lambda: "platform_state" not in g.twin()["reported"], 15,
                   "platform_state one byte over the limit held back")
        check(g.log_count(held_back) == 2, "no error line for the byte over the limit")
        check(g.emulator_log_count("twin: refused reported patch") == 0,
              "the hub refused a reported patch")

        # a state ROM whose telemetry is over 256 KB: not sent, the connection holds
        huge = [("c%04d" % i, "b", "1", 12) for i in range(1000)]
        write_atomically(g.sample("platform_state.xml"), _state_xml(huge))
        g.wait_log("[agent] Error: not sending 'resource_consumption' telemetry of ROM "
                   "'platform_state': ", 15)
        write_atomically(g.sample("lte_state.xml"), '<lte_state connected="no"/>\n')
        wait_until(lambda: any(t["value"]["rom"] == {"@type": "lte_state", "connected": "no"}
                               for t in g.telemetry("lte")), 10, "lte telemetry after it")
        time.sleep(2)
        check(not g.records("closed"), "the hub closed the connection: %r" % g.records("closed"))
        check(g.log_count("[agent] connected to IoT Hub") == connects,
              "the agent connected again")

        # small again: reported and sent
        write_atomically(g.sample("platform_state.xml"), _state_xml(base))
        wait_until(lambda: [c["name"] for c in g.twin()["reported"].get(
            "platform_state", [{}])[0].get("@content", [])] == ["agent", "merger", "inventory"],
            15, "the small platform_state at the hub again")


def component_pid(g, name):
    """The process of component 'name' under init, or None."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                parent = int(f.read().rpartition(")")[2].split()[1])
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except (OSError, ValueError, IndexError):
            continue
        if parent == g.init.pid and ("/rom/%s\0" % name).encode() in cmdline:
            return int(pid)
    return None


def hub_broker_log(g):
    try:
        with open(os.path.join(g.emu_dir, "hub-broker", "mosquitto.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def supervision_and_clean_stop():
    with Gateway() as g:
        g.in_loop()
        connects = g.log_count("[agent] connected to IoT Hub")

        # a killed agent comes back by itself and connects again
        os.kill(wait_until(lambda: component_pid(g, "agent"), 5, "the agent's process"), signal.SIGKILL)
        g.wait_log("[init] 'agent' was killed by signal 9", 10)
        g.wait_log("[init] restarting 'agent' in 1000 ms (restart 1)", 10)
        g.wait_log("[agent] connected to IoT Hub", 40, count=connects + 1)
        g.wait_log("[agent] entering loop state", 20, count=2)
        check(g.invoke("test_echo", {"message": "back"})["status"] == 200,
              "no method answer from the restarted agent")

        # so does the merger; the identity generator ended by its own wish
        os.kill(wait_until(lambda: component_pid(g, "merger"), 5, "the merger's process"), signal.SIGKILL)
        g.wait_log("[init] restarting 'merger' in 1000 ms (restart 1)", 10)
        merged = os.path.join(g.state, "report", "merger", "device_info")
        os.remove(merged)
        wait_until(lambda: component_pid(g, "merger"), 10, "the restarted merger")
        # the running inventory gives the new merger its report again
        wait_until(lambda: "<platform_inventory" in g.report("merger", "device_info"), 10,
                   "the inventory in the restarted merger's report")
        g.wait_log("[inventory] Report session 'platform_inventory' opened again", 5)
        check(g.log_count("restarting 'identity'") == 0, "the identity generator was restarted")

        # a stop of init ends every component orderly: the hub sees a DISCONNECT
        restarts = g.log_count("[init] restarting")
        g.init.send_signal(signal.SIGTERM)
        check(g.init.wait(10) == 0, "init did not exit with 0")
        g.reader.join(5)
        for name in ("agent", "merger", "inventory", "depot"):
            check(("[init] '%s' stopped" % name) in g.lines,
                  "'%s' did not end with exit value 0 on the requested stop" % name)
        check(g.log_count("killed by signal") == 2, "a component was killed by the stop")
        check(g.log_count("[init] restarting") == restarts, "a component was restarted by the stop")
        wait_until(lambda: "Client %s disconnected." % g.device_id in hub_broker_log(g), 5,
                   "the hub broker's log of the agent's DISCONNECT")
        log = hub_broker_log(g)
        last = log.rfind("as %s " % g.device_id)
        check(last >= 0 and "Client %s disconnected." % g.device_id in log[last:] and
              "Client %s closed its connection." % g.device_id not in log[last:] and
              "Socket error on client %s" % g.device_id not in log[last:],
              "the hub saw a broken connection:\n" + log[last:])


DESIRED = {
    "installation": {"image": [{"path": "demo/image/os"}]},
    "dynamic": {"deploy": [{"start": {"name": "app", "pkg": "demo/pkg/app/2024-05-01",
                                      "version": "3"}}]},
    "nic_router_config": {"@type": "config", "verbose": "no",
                          "@content": [{"@type": "domain", "name": "uplink",
                                        "interface": "10.0.1.1/24"}]},
}


def desired_deploy():
    require_agent_feature("desired properties and the deploy file", "writing deploy file '")
    with Gateway() as g:
        g.in_loop()
        g.set_desired(DESIRED)

        installation = wait_until(lambda: "demo/pkg/app" in g.report("agent", "installation")
                                  and g.report("agent", "installation"), 15, "installation report")
        check('<archive path="demo/pkg/app/2024-05-01" source="false"/>' in installation and
              '<image path="demo/image/os"/>' in installation, "installation %r" % installation)
        wait_until(lambda: g.report("depot", "download_state").count('state="done"') == 2, 15,
                   "download_state done")

        deploy = wait_until(lambda: "<start " in g.report("agent", "dynamic_deploy")
                            and g.report("agent", "dynamic_deploy"), 15, "deploy file with start node")
        check('<start name="app" pkg="demo/pkg/app/2024-05-01" version="3"/>' in deploy,
              "deploy file %r" % deploy)
        check("<parent-provides>" in deploy and "placeholder" not in deploy,
              "deploy file base not applied %r" % deploy)
        nic = g.report("agent", "nic_router_config")
        check('<config verbose="no">' in nic and 'name="uplink"' in nic, "nic_router_config %r" % nic)

        def complete_patch():
            for r in g.records("reported"):
                patch = r["patch"]
                if NINE_REPORTED <= set(patch) and any(
                        e.get("state") == "done" for e in
                        patch["download_state"][0].get("@content", [])):
                    return patch
        patch = wait_until(complete_patch, 15, "a reported patch with all nine properties")
        check(patch["nic_router_config"][0]["@content"][0]["name"] == "uplink",
              "reported nic_router_config %r" % patch["nic_router_config"])


def applied(g, desired):
    """The installation report and the deploy file follow 'desired' (a DESIRED-like document)."""
    start = desired["dynamic"]["deploy"][0]["start"]
    wait_until(lambda: '<archive path="%s" source="false"/>' % start["pkg"]
               in g.report("agent", "installation"), 20, "the installation report of %s" % start["pkg"])
    wait_until(lambda: '<start name="%s" pkg="%s" version="%s"/>' % (
        start["name"], start["pkg"], start["version"]) in g.report("agent", "dynamic_deploy"),
        20, "the deploy file with %s" % start["pkg"])


def desired_with(**start):
    """DESIRED with other values in the start node of its deploy list."""
    desired = copy.deepcopy(DESIRED)
    desired["dynamic"]["deploy"][0]["start"].update(start)
    return desired


def first_twin_requests(g):
    """The emulator's count of twin document requests, once the first connection's is."""
    wait_until(lambda: g.emulator_log_count("twin: document requested") >= 1, 10,
               "the first twin requests")
    return g.emulator_log_count("twin: document requested")


# after a connection this long the agent's MQTT client starts its reconnection waits over
CONNECTION_LASTED_S = 11
# the longest wait of the agent's MQTT client between attempts
RECONNECTION_CAP_S = 180


def drop_device_connection(g):
    """The hub ends the device's connection: a session under its client ID takes it over."""
    files = os.path.join(g.emu_dir, "pki")
    client = emulator_hub.service_mqtt_client(g.device_id, False, types.SimpleNamespace(
        ca=os.path.join(files, "ca.pem"), service_cert=os.path.join(files, "service.pem"),
        service_key=os.path.join(files, "service.key")))
    client.username_pw_set(emulator_hub.KICK_USER)
    acknowledged = []
    client.on_connect = lambda client, userdata, flags, rc: acknowledged.append(rc)
    client.connect(g.address.address, 8883, keepalive=10)
    # no loop thread: it would connect again by itself and take the session back
    deadline = time.monotonic() + 10
    while not acknowledged and time.monotonic() < deadline:
        client.loop(0.1)
    client.disconnect()
    client.loop(0.1)
    check(acknowledged == [0], "the session of %s was not taken over" % g.device_id)


def settled_deployment(g, desired):
    """The deploy file of 'desired' once the depot is done, and the hub's download state so."""
    applied(g, desired)
    wait_until(lambda: g.report("depot", "download_state").count('state="done"') == 2, 15,
               "download_state done")

    def reported_done():
        state = g.twin()["reported"].get("download_state", [{}])[0]
        return [e.get("state") for e in state.get("@content", [])] == ["done", "done"]
    wait_until(reported_done, 15, "the download state done at the hub")


def hub_outage():
    """
    Desired properties changed while the hub was unreachable are applied once it is
    back; reconnections without a change leave the depot requests, the deploy file and
    the reported download state as they are.
    """
    require_agent_feature("desired properties and the deploy file", "writing deploy file '")
    with Gateway() as g:
        g.in_loop()
        wait_until(lambda: g.telemetry("connect"), 10, "connect telemetry")
        connects = g.log_count("[agent] connected to IoT Hub")
        requests = first_twin_requests(g)

        g.emu("stop-broker", "hub")
        g.set_desired(DESIRED)
        check(g.emulator_log_count("the device is not online, no notification") == 1,
              "the emulator notified a device that was away")
        time.sleep(2)
        g.emu("start-broker", "hub")

        g.wait_log("[agent] connected to IoT Hub", 40, count=connects + 1)
        applied(g, DESIRED)
        check(g.emulator_log_count("twin: document requested") == requests + 1,
              "the twin was not read once after the reconnection")
        retries = wait_until(lambda: g.telemetry("connect")[1:], 10, "connect telemetry after the outage")
        check(retries[-1]["value"]["retries"] >= 1, "the reconnection counted no attempts")
        wait_until(lambda: "uplink" in json.dumps(g.twin()["reported"].get("nic_router_config")),
                   15, "the new nic_router_config reported")

        # the link drops and comes back, the desired properties stay as they are
        settled_deployment(g, DESIRED)
        files = [os.path.join(g.state, "report", "agent", label)
                 for label in ("installation", "dynamic_deploy", "nic_router_config")]
        written = [os.stat(f).st_mtime_ns for f in files]
        installing = g.log_count("[agent] installing ")
        patches = len(g.records("reported"))
        download_state = g.twin()["reported"]["download_state"]
        started = time.monotonic()
        unchanged = g.log_count("[agent] desired properties unchanged")

        def taken():
            """Twin documents taken: each writes the deploy file or is found unchanged."""
            return (g.log_count("[agent] desired properties unchanged") +
                    g.log_count("[agent] writing deploy file '"))
        for _ in range(20):
            # a connection that lasted: the client's next wait is a short one again
            time.sleep(CONNECTION_LASTED_S)
            connects, documents = g.log_count("[agent] connected to IoT Hub"), taken()
            drop_device_connection(g)
            g.wait_log("[agent] connected to IoT Hub", 20, count=connects + 1)
            wait_until(lambda: taken() > documents, 10, "the twin document taken")
        time.sleep(2)   # past the next publication of the reported properties
        print("20 reconnections in %.1f s, %d reported patches" % (
            time.monotonic() - started, len(g.records("reported")) - patches))
        check([os.stat(f).st_mtime_ns for f in files] == written,
              "a report was written again: %s" % files)
        check(g.log_count("[agent] installing ") == installing, "the depot was asked again")
        later = [r["patch"] for r in g.records("reported")[patches:]]
        check(all(p.get("download_state", download_state) == download_state for p in later),
              "the download state reported anew: %r" % later)
        check(g.twin()["reported"]["download_state"] == download_state,
              "the download state at the hub changed")
        check(g.log_count("[agent] desired properties unchanged") == unchanged + 20,
              "the unchanged twin was applied again")

        # a reconnection with a change applies it
        changed = desired_with(version="4")
        g.emu("stop-broker", "hub")
        g.set_desired(changed)
        g.emu("start-broker", "hub")
        settled_deployment(g, changed)
        check(os.stat(files[1]).st_mtime_ns != written[1], "the deploy file was not written")


class Service_held_off:
    """
    The emulator's hub service kept from its broker (its connections refused with
    nftables, root only): after a broker start, the device's reconnection comes
    before the service's, and the broker queues what the device sends for the
    service, at most 1000 messages, dropping the newest.
    """

    def __init__(self, g):
        with open(os.path.join(g.emu_dir, "emulator.json")) as f:
            emulator = json.load(f)
        self.address, self.port = emulator["address"], emulator["hub_port"] + 1
        self.table = "gw_hold_" + self.address.replace(".", "_")

    @staticmethod
    def possible():
        return os.geteuid() == 0 and shutil.which("nft") is not None

    def _nft(self, *argv):
        subprocess.run(["nft", *argv], check=True, capture_output=True, timeout=10)

    def __enter__(self):
        self._nft("add", "table", "ip", self.table)
        try:
            self._nft("add", "chain", "ip", self.table, "out",
                      "{ type filter hook output priority 0 ; }")
            self._nft("add", "rule", "ip", self.table, "out", "ip", "daddr", self.address,
                      "tcp", "dport", str(self.port), "reject", "with", "tcp", "reset")
        except BaseException:
            self._nft("delete", "table", "ip", self.table)
            raise
        return self

    def __exit__(self, *exc):
        self._nft("delete", "table", "ip", self.table)
        return False


def hub_outage_under_telemetry():
    """
    A desired change made during a 90 s hub outage, with 1500 telemetry messages
    meanwhile (more than the agent's outbox keeps), is applied after the reconnection:
    the twin is read again, however the backlog of telemetry meets the hub. As root,
    the hub's service comes back after the device (Service_held_off), as it did by
    chance in the field run that lost the change.
    """
    require_agent_feature("desired properties and the deploy file", "writing deploy file '")
    outage_s, messages = 90, 1500
    with Gateway() as g:
        g.in_loop()
        wait_until(lambda: g.telemetry("connect"), 10, "connect telemetry")
        requests = first_twin_requests(g)

        g.emu("stop-broker", "hub")
        started = time.monotonic()
        changed = desired_with(version="outage")
        g.set_desired(changed)
        for i in range(messages):
            write_atomically(g.sample("lte_state.xml"),
                             '<lte_state connected="yes" operator="demo" rssi="-%d"/>\n' % (50 + i % 50))
            time.sleep(max(0.0, started + (i + 1) * outage_s / messages - time.monotonic()))
        if Service_held_off.possible():
            connects = g.log_count("[agent] connected to IoT Hub")
            with Service_held_off(g):
                back = time.monotonic()
                try:
                    g.emu("start-broker", "hub")
                except Failure as e:       # it waits for the service, held off
                    check("service does not reconnect" in str(e), str(e))
                # after a long outage the agent's next attempt may be up to 3 minutes away
                g.wait_log("[agent] connected to IoT Hub", RECONNECTION_CAP_S + 20,
                           count=connects + 1)
                time.sleep(5)              # the backlog at the broker, queued for the service
        else:
            print("not root or no nft: the service may come back before the device")
            g.emu("start-broker", "hub")
            back = time.monotonic()

        # as long as the field run waited for it
        wait_until(lambda: 'version="outage"' in g.report("agent", "dynamic_deploy"), 300,
                   "the desired change applied")
        applied(g, changed)
        check(g.emulator_log_count("twin: document requested") > requests,
              "the twin was not read after the reconnection")
        check(g.log_count("[agent] Warning: dropped ") == 1,
              "the outbox dropped no telemetry: the outage made fewer messages than it holds")
        print("outage %.0f s, %d lte_state changes, applied %.1f s after the hub was back"
              % (back - started, messages, time.monotonic() - back))


def hub_session_lost():
    """A broker back without the device's session: patches and methods still reach the agent."""
    require_agent_feature("desired properties and the deploy file", "writing deploy file '")
    require_agent_feature("direct methods", "received direct method request for '")
    with Gateway() as g:
        g.in_loop()
        connects = g.log_count("[agent] connected to IoT Hub")
        requests = first_twin_requests(g)

        g.emu("restart-broker", "hub", "--forget-sessions")
        g.wait_log("[agent] connected to IoT Hub", 40, count=connects + 1)
        # the document request follows the new subscriptions on the same connection
        wait_until(lambda: g.emulator_log_count("twin: document requested") > requests, 10,
                   "the twin request after the reconnection")

        for version in ("4", "5"):
            desired = desired_with(version=version)
            g.set_desired(desired)
            applied(g, desired)
        for n in range(2):
            answer = g.invoke("test_echo", {"message": "after %d" % n})
            check(answer == {"status": 200, "payload": {"message": "after %d" % n}},
                  "test_echo answered %r" % answer)


def reboot_and_factory_reset():
    require_agent_feature("system control", "rebooting system")
    require_agent_feature("direct methods", "received direct method request for '")
    with Gateway() as g:
        g.in_loop()
        started = time.monotonic()
        check(g.invoke("reboot", {}) == {"status": 200, "payload": {}}, "reboot not answered 200")
        check(g.report("agent", "system") == "", "reset before the delay")
        wait_until(lambda: 'state="reset"' in g.report("agent", "system"), 10, "system reset report")
        check(time.monotonic() - started >= 1.5, "reset came before the 2 s delay")
        check(g.report("agent", "format_disk") == "", "reboot formatted the disk")
        g.wait_log("[agent] rebooting system")

        check(g.invoke("reboot", {"now": True})["status"] == 400, "reboot with arguments accepted")
        check(g.invoke("factory_reset", {}) == {"status": 200, "payload": {}},
              "factory_reset not answered 200")
        wait_until(lambda: 'enabled="yes"' in g.report("agent", "format_disk"), 10,
                   "format_disk report")
        g.wait_log("[agent] factory resetting system")


def upload_log_files():
    require_agent_feature("the log upload", "uploading every file in directory '")
    require_agent_feature("direct methods", "received direct method request for '")
    with Gateway() as g:
        g.in_loop()
        log_dir = os.path.join(g.root, "etc", "log")
        files = {"agent.log": b"first line\nsecond line\n",
                 "binary.dat": bytes(range(256)) * 300}
        for name, data in files.items():
            with open(os.path.join(log_dir, name), "wb") as f:
                f.write(data)
        os.makedirs(os.path.join(log_dir, "old"))      # not a regular file: skipped

        # libcurl and its libraries are mapped only for the time of an upload
        def maps_libcurl():
            with open("/proc/%d/maps" % g.pid_of("cloud_agent")) as f:
                return "/libcurl" in f.read()
        check(not maps_libcurl(), "the idle agent maps libcurl")

        # the hub answers the last notification 204, which becomes the method's status
        result = g.invoke("upload_log_files", {})
        check(result == {"status": 204, "payload": {}}, "upload_log_files answered %r" % result)
        blob_root = os.path.join(g.emu_dir, "blobs", "uploads", g.device_id)
        blobs = sorted(os.listdir(blob_root))
        check(len(blobs) == 2, "blobs %r" % blobs)
        for blob in blobs:
            name = blob.rsplit("_", 1)[0]
            check(name in files, "unexpected blob %s" % blob)
            with open(os.path.join(blob_root, blob), "rb") as f:
                check(f.read() == files[name], "blob %s differs from the file" % blob)
        notes = [r["notification"] for r in g.records("uploads")]
        check(len(notes) == 2 and all(n["isSuccess"] and n["statusCode"] == 201 for n in notes),
              "notifications %r" % notes)
        check(not maps_libcurl(), "the agent still maps libcurl after the upload")


def upload_stays_responsive():
    """A long upload: methods and desired patches are served while it runs."""
    require_agent_feature("the log upload", "uploading every file in directory '")
    files = 2000
    with Gateway() as g:
        g.in_loop()
        # the package installed before, so that a new version applies at once
        g.set_desired(DESIRED)
        applied(g, DESIRED)
        log_dir = os.path.join(g.root, "etc", "log")
        for i in range(files):
            with open(os.path.join(log_dir, "part-%04d.log" % i), "wb") as f:
                f.write(b"line %d\n" % i * 50)

        answer = {}
        started = time.monotonic()

        def upload():
            answer.update(g.hub.invoke("upload_log_files", {}, timeout=900))
            answer["seconds"] = time.monotonic() - started
        uploader = threading.Thread(target=upload, daemon=True)
        uploader.start()

        notifications = lambda: len(g.records("uploads"))
        wait_until(lambda: notifications() >= 20, 60, "the first files uploaded")

        echo_s = []
        for i in range(5):
            asked = time.monotonic()
            result = g.invoke("test_echo", {"message": "during the upload %d" % i})
            echo_s.append(time.monotonic() - asked)
            check(result["status"] == 200, "test_echo during the upload answered %r" % result)
            check(echo_s[-1] < 1, "test_echo during the upload took %.2f s" % echo_s[-1])

        desired = desired_with(version="upload")
        changed = time.monotonic()
        g.set_desired(desired)
        wait_until(lambda: 'version="upload"' in g.report("agent", "dynamic_deploy"), 2,
                   "the desired patch applied within 2 s during the upload")
        applied_after = time.monotonic() - changed
        check(uploader.is_alive() and notifications() < files,
              "the upload ended before the echo and the patch were tried")

        uploader.join(900)
        check(answer.get("status") == 204 and answer.get("payload") == {},
              "upload_log_files answered %r" % answer)
        notes = [r["notification"] for r in g.records("uploads")]
        check(len(notes) == files and all(n["isSuccess"] for n in notes),
              "%d notifications, %d successful" % (len(notes), sum(n["isSuccess"] for n in notes)))
        blobs = os.listdir(os.path.join(g.emu_dir, "blobs", "uploads", g.device_id))
        check(len(blobs) == files, "%d blobs" % len(blobs))
        print("%d files uploaded in %.1f s; test_echo during it answered in at most %.2f s, "
              "a desired patch applied %.2f s after it was set"
              % (files, answer["seconds"], max(echo_s), applied_after))


def credential_renewal():
    require_agent_feature("credential renewal", "received new certificate")
    with Gateway() as g:
        g.in_loop()
        wait_until(lambda: g.telemetry("connect"), 10, "connect telemetry")
        provisioned = g.log_count("[agent] provisioning successful")
        connected = g.log_count("[agent] connected to IoT Hub")
        registers = len(g.register_requests())
        connects = len(g.telemetry("connect"))

        # the renewal as the device does it: the identity's files removed and
        # soft_identity run again in place, as the configuration runs it
        azure = os.path.join(g.root, "etc", "azure")
        old_certificate = os.path.join(g.tmp, "old_certificate")
        shutil.copy(g.certificate, old_certificate)
        for name in ("private_key", "certificate", "identity"):
            os.remove(os.path.join(azure, name))
        output = g.run_identity()
        thumbprint = open(os.path.join(azure, "identity")).read().rstrip("\0")
        check(len(thumbprint) == 40 and thumbprint != g.device_id,
              "no new identity made: %r" % thumbprint)
        for text in ("Certificate thumbprint: " + thumbprint,
                     "Private key written to /etc/azure/private_key",
                     "Certificate written to /etc/azure/certificate",
                     "Identity written to /etc/azure/identity"):
            check(text in output, "soft_identity did not log '%s':\n%s" % (text, output))
        check("Key pair already present" not in output, "soft_identity kept the old identity")
        wait_until(lambda: 'fingerprint="%s"' % thumbprint in g.report("merger", "device_info"), 10,
                   "the new fingerprint in the merged device_info")

        # the hub knows the new certificate for the device it enrolled first
        g.emu("trust", g.certificate, "--device", g.device_id, "--instead-of", old_certificate)

        g.wait_log("[agent] received new private key", 10)
        g.wait_log("[agent] received new certificate", 10)
        g.wait_log("[agent] provisioning successful", 40, count=provisioned + 1)
        g.wait_log("[agent] connected to IoT Hub", 30, count=connected + 1)

        # the emulator saw the new registration and the new hub connection;
        # the old certificate is no longer trusted, so both used the new one
        check(len(g.register_requests()) > registers, "no new register request at the emulator")
        wait_until(lambda: len(g.telemetry("connect")) > connects, 15,
                   "connect telemetry of the renewed connection")
        check(g.twin()["deviceId"] == g.device_id, "the hub sees another device")

        # the new connection works: a state change reaches the hub
        write_atomically(g.sample("version.xml"), '<version release="demo-3" build="20240701"/>\n')
        wait_until(lambda: g.twin()["reported"].get("version", [{}])[0].get("release") == "demo-3",
                   15, "reported version over the renewed connection")


def provisioning_refused():
    """Final answers of the provisioning service that end in the idle state."""
    for mode, error in (("failed", "failed to provision device: provisioning failed"),
                        ("disabled", "failed to provision device: provisioning disabled")):
        with Gateway(provisioning=mode) as g:
            g.wait_log("[agent] Error: " + error, 30)
            g.wait_log("[agent] Error: entering idle state", 5)
            check(g.log_count("[agent] provisioning not yet complete, retrying after timeout") >= 1,
                  "%s: the assigning answer was not waited for" % mode)
            answers = [r for r in g.records("dps") if r["topic"].startswith("$dps/registrations/res/200/")]
            check(answers and answers[-1]["payload"]["status"] == mode,
                  "%s: the emulator gave no final answer %r" % (mode, answers))
            # idle: no hub connection, and provisioning is not tried again
            time.sleep(3)
            for text in ("[agent] connecting to IoT Hub", "[agent] connected to IoT Hub",
                         "[agent] entering loop state"):
                check(g.log_count(text) == 0, "%s: '%s' after the refusal" % (mode, text))
            check(g.log_count("[agent] connecting to IoT DPS") == 1,
                  "%s: provisioning tried again" % mode)
            check(not g.telemetry(), "%s: telemetry reached the hub" % mode)


def provisioning_error_status():
    """An error status is logged, and the agent keeps waiting for an answer."""
    with Gateway(provisioning="error:401") as g:
        g.wait_log("[agent] Error: Azure: invalid IoT status code: 401", 30)
        registers = len(g.register_requests())
        time.sleep(4)
        for text in ("[agent] Error: entering idle state", "[agent] connecting to IoT Hub",
                     "[agent] received device provisioning message"):
            check(g.log_count(text) == 0, "error status: '%s'" % text)
        check(len(g.register_requests()) == registers, "error status: registered again at once")

        # a reconnection of the provisioning client registers again: now accepted
        g.emu("provisioning", "assigned")
        g.emu("restart-broker", "dps")
        g.in_loop(40)
        check(len(g.register_requests()) > registers, "no second register request")
        check(g.log_count("[agent] provisioning successful") == 1, "not provisioned after the error")


def accepted_connections(g):
    return {(c["broker"], c["clientId"]) for c in g.records("connections") if c["accepted"]}


def connected_as_device(g):
    """In the loop state as g.device_id at both services, with telemetry, twin and uploads."""
    g.in_loop()
    check(g.log_count("[agent] registration ID is '%s'" % g.device_id) == 1,
          "the agent's registration ID is not '%s'" % g.device_id)
    check(accepted_connections(g) == {("dps", g.device_id), ("hub", g.device_id)},
          "connections %r" % g.records("connections"))
    wait_until(lambda: g.telemetry("connect"), 10, "connect telemetry")
    check(g.twin()["deviceId"] == g.device_id, "twin of %r" % g.twin()["deviceId"])
    wait_until(lambda: "version" in g.twin()["reported"], 10, "reported properties at the hub")

    # the HTTPS endpoints know the device by its certificate too
    with open(os.path.join(g.root, "etc", "log", "agent.log"), "w") as f:
        f.write("one line\n")
    result = g.invoke("upload_log_files", {})
    check(result == {"status": 204, "payload": {}}, "upload_log_files answered %r" % result)
    blobs = os.listdir(os.path.join(g.emu_dir, "blobs", "uploads", g.device_id))
    # beside it, the journal's file where the configuration exports the journal
    check(len([b for b in blobs if b.startswith("agent.log_")]) == 1 and
          all(re.match(r"(agent|journal)\.log_", b) for b in blobs), "blobs %r" % blobs)


def real_hub_guide():
    """docs/real-hub.md's configuration, the emulator taking registration IDs from common names."""
    with Gateway(system=REAL_HUB) as g:
        check(g.device_id == "my-gateway-01", "identity ROM holds %r" % g.device_id)
        check(pki.common_name(g.certificate) == g.device_id,
              "the certificate's common name is not the registration ID")
        connected_as_device(g)
        check(g.log_count("[agent] IoT Hub is 'my-hub.azure-devices.net'") == 1,
              "the agent does not go to the guide's hub")

    # the demo's registration ID, the thumbprint, is not what such a service knows
    with Gateway(system=DEMO, registration_id="common-name") as g:
        def refused():
            return [c for c in g.records("connections") if c["broker"] == "dps"
                    and not c["accepted"] and c["clientId"] == g.device_id]
        refusal = wait_until(refused, 30, "the refusal of the thumbprint as registration ID")
        check(refusal[0]["problem"] == "client ID is no enrolled device",
              "refused for %r" % refusal[0]["problem"])
        check(not [c for c in g.records("connections") if c["accepted"]],
              "a connection with the thumbprint was accepted")


def tpm_identity():
    """
    tpm_identity issues the certificate from the TPM-held CA, whose key signs
    only under its PCR 16 policy; the emulator trusts the CA's root.
    """
    with Gateway(system=TPM) as g:
        for text in ("[identity] Private key written to /etc/azure/private_key",
                     "[identity] Policy: ",
                     "[identity] Certificate valid from ",
                     "[identity] Certificate written to /etc/azure/certificate",
                     "[identity] Identity written to /etc/azure/identity"):
            check(text in g.identity_log, "tpm_identity did not log '%s':\n%s"
                  % (text, g.identity_log))
        check(g.device_id == "gateway-tpm-01", "identity file holds %r" % g.device_id)
        with open(g.certificate) as f:
            check(f.read().count("-----BEGIN CERTIFICATE-----") == 2,
                  "the certificate file is not device and CA certificate")
        check(pki.common_name(g.certificate) == g.device_id, "device certificate's common name")

        # trusted is the CA's root, not the device certificate
        trusted = os.listdir(os.path.join(g.emu_dir, "pki", "trust"))
        check(pki.thumbprint(g.root_ca_certificate) + ".pem" in trusted, "the root CA is not trusted")
        check(pki.thumbprint(g.certificate) + ".pem" not in trusted,
              "the device certificate itself is trusted")

        connected_as_device(g)
        check(g.log_count("[agent] received new certificate") == 0, "the identity was renewed")
        # made before init; init's first run of it is the renewal half a day later
        check(g.log_count("[init] starting 'identity' in 43200000 ms") == 1,
              "the renewal is not scheduled")
        check(g.log_count("[identity] ") == 0, "tpm_identity ran again at the start")


FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def not_after(cert_path):
    """The end of the validity of a PEM certificate (the first of a chain), in seconds."""
    result = subprocess.run(["openssl", "x509", "-in", cert_path, "-noout", "-enddate"],
                            capture_output=True, text=True, check=True)
    return ssl.cert_time_to_seconds(result.stdout.strip().split("=", 1)[1])


def public_key(path, of_certificate):
    """The public key, PEM, of a private key file or of a certificate (the first of a chain)."""
    command = (["x509", "-in", path, "-noout", "-pubkey"] if of_certificate
               else ["pkey", "-in", path, "-pubout"])
    return subprocess.run(["openssl", *command], capture_output=True, text=True, check=True).stdout


def hub_connections_accepted(g):
    return [c for c in g.records("connections") if c["broker"] == "hub" and c["accepted"]]


def tpm_renewal():
    """
    The TPM variant renews its certificate on its schedule: tpm_identity runs
    again, the agent provisions again and reconnects with the new files
    without a restart. The first certificate is issued with the clock set
    back (libfaketime), so that it expires during the run as a day-old one
    does: a reconnection after that goes through with the renewed one.
    """
    if not os.path.exists(FAKETIME):
        raise Skip("libfaketime is not installed (Debian package faketime)")
    lifetime, renew_ms = 30, 20000
    env = dict(os.environ, LD_PRELOAD=FAKETIME, FAKETIME="-%d" % (86400 + 3600 - lifetime),
               FAKETIME_DONT_FAKE_MONOTONIC="1",
               # a sanitizer build's runtime wants to be the first library otherwise
               ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                   "verify_asan_link_order=0"])))
    with Gateway(system=TPM, renew_ms=renew_ms, identity_env=env) as g:
        expires = not_after(g.certificate)
        check(abs(expires - time.time() - lifetime) < 15,
              "the first certificate expires in %d s, not in %d s" % (expires - time.time(), lifetime))
        first = pki.thumbprint(g.certificate)
        g.in_loop()
        g.wait_log("[init] starting 'identity' in %d ms" % renew_ms, 5)
        agent = g.pid_of("cloud_agent")
        registers = len(g.register_requests())

        # the schedule's first run: new key and certificate, provisioned and connected again
        key_written = "[identity] Private key written to /etc/azure/private_key"
        g.wait_log(key_written, renew_ms / 1000 + 20)
        g.wait_log("[identity] Certificate written to /etc/azure/certificate", 20)
        g.wait_log("[init] running 'identity' again in %d ms" % renew_ms, 10)
        g.wait_log("[agent] received new certificate", 10)
        g.wait_log("[agent] provisioning successful", 30, count=2)
        g.wait_log("[agent] connected to IoT Hub", 30, count=2)
        check(g.log_count("[agent] received new private key") >= 1, "the new key went unnoticed")
        second = pki.thumbprint(g.certificate)
        check(second != first, "the certificate was not renewed")
        check(pki.common_name(g.certificate) == g.device_id, "the renewed certificate's common name")
        check(not_after(g.certificate) > time.time() + 86400, "the renewed certificate is short-lived")
        check(public_key(g.certificate, True) ==
              public_key(os.path.join(g.root, "etc", "azure", "private_key"), False),
              "the private key does not fit the renewed certificate")
        check(len(g.register_requests()) > registers, "no new register request at the emulator")

        # the first certificate has expired: a new connection goes through with the renewed one
        time.sleep(max(0, expires + 2 - time.time()))
        check(g.log_count(key_written) == 1, "renewed again before the first certificate expired")
        connected = g.log_count("[agent] connected to IoT Hub")
        accepted = len(hub_connections_accepted(g))
        g.emu("restart-broker", "hub")
        g.wait_log("[agent] connected to IoT Hub", 30, count=connected + 1)
        wait_until(lambda: len(hub_connections_accepted(g)) > accepted, 10,
                   "the hub's record of the reconnection")
        answer = g.invoke("test_echo", {"message": "after expiry"})
        check(answer == {"status": 200, "payload": {"message": "after expiry"}},
              "test_echo after the first certificate expired answered %r" % answer)

        # the next run: a state change made while it renews reaches the hub
        g.wait_log(key_written, renew_ms / 1000 + 20, count=2)
        write_atomically(g.sample("version.xml"), '<version release="renewed" build="20240701"/>\n')
        g.wait_log("[agent] provisioning successful", 30, count=3)
        wait_until(lambda: g.twin()["reported"].get("version", [{}])[0].get("release") == "renewed",
                   15, "reported version over the renewed connection")
        check(pki.thumbprint(g.certificate) not in (first, second), "not renewed a second time")

        # all of it without a restart of the agent
        check(g.pid_of("cloud_agent") == agent, "the agent was restarted")
        check(g.log_count("[init] 'agent' ") == 0, "the agent ended")
        check(g.log_count("[init] 'identity' exited with value 0") >= 2, "tpm_identity did not end well")


def tpm_identity_chain():
    """The TPM-held CA an intermediate of a root CA: trusted as the guide says, root first."""
    with Gateway(system=TPM_CHAIN) as g:
        check("cannot trust the CA" in g.intermediate_alone and
              "issued by 'CN=gateway-tpm-ca-root', which is not trusted" in g.intermediate_alone,
              "trust-ca of the intermediate alone: %s" % g.intermediate_alone)
        with open(g.certificate) as f:
            check(f.read().count("-----BEGIN CERTIFICATE-----") == 2,
                  "the certificate file is not device and CA certificate")
        connected_as_device(g)


def second_device():
    """
    Two gateways at one emulator, the second a further device at brokers of
    its own: each provisioned, its twin applied, its test_echo answered and
    its telemetry recorded under its own ID; neither hears the other's
    desired changes or methods.
    """
    require_agent_feature("desired properties and the deploy file", "writing deploy file '")
    require_agent_feature("direct methods", "received direct method request for '")
    with Hub_and_gateways(2) as fleet:
        hub, devices = fleet.hub, fleet.devices
        for d in devices:
            d.in_loop(60)
        first, further = devices
        check(first.device_id != further.device_id, "both gateways have one identity")
        for d, dps, iothub in ((first, "dps", "hub"),
                               (further, "dps of " + further.device_id, "hub of " + further.device_id)):
            check(d.log_count("[agent] registration ID is '%s'" % d.device_id) == 1,
                  "the agent's registration ID is not '%s'" % d.device_id)
            check(d.log_count("[agent] provisioning successful") == 1, "not provisioned once")
            accepted = {c for c in accepted_connections(hub) if c[1] == d.device_id}
            check(accepted == {(dps, d.device_id), (iothub, d.device_id)},
                  "connections of %s: %r" % (d.device_id, accepted))
            wait_until(lambda: hub.telemetry("connect", device=d.device_id), 10,
                       "connect telemetry of %s" % d.device_id)
            wait_until(lambda: "version" in hub.twin(d.device_id)["reported"], 10,
                       "reported properties of %s at the hub" % d.device_id)
            check(hub.twin(d.device_id)["deviceId"] == d.device_id, "twin of another device")
        check(hub.twin_path(first.device_id) != hub.twin_path(further.device_id),
              "the devices share a twin")
        dps_answers = [r for r in hub.records("dps")
                       if r["topic"].startswith("fleet/%s/$dps/registrations/res/200/"
                                                % further.device_id)]
        check(dps_answers and dps_answers[-1]["payload"]["registrationState"]["deviceId"]
              == further.device_id, "no assignment of the further device: %r" % dps_answers)

        deploys = "[agent] writing deploy file 'dynamic_deploy'"
        for target, other in ((further, first), (first, further)):
            desired = desired_with(pkg="demo/pkg/app/" + target.device_id)
            others = other.log_count(deploys)
            hub.set_desired(desired, device=target.device_id)
            applied(target, desired)
            check(hub.twin(target.device_id)["desired"]["dynamic"] == desired["dynamic"],
                  "desired properties of %s at the hub" % target.device_id)
            time.sleep(1)
            check(other.log_count(deploys) == others and
                  target.device_id not in other.report("agent", "dynamic_deploy"),
                  "%s applied the desired change of %s" % (other.device_id, target.device_id))

            echoes = "[agent] received direct method request for 'test_echo'"
            others = other.log_count(echoes)
            answer = hub.invoke("test_echo", {"message": target.device_id}, device=target.device_id)
            check(answer == {"status": 200, "payload": {"message": target.device_id}},
                  "test_echo of %s answered %r" % (target.device_id, answer))
            # its log line comes through init, possibly after the answer reached the hub
            target.wait_log(echoes, timeout=5)
            check(other.log_count(echoes) == others,
                  "%s received the method call of %s" % (other.device_id, target.device_id))
        for d in devices:
            check(d.init.poll() is None, "init of %s ended" % d.device_id)


SCENARIOS = {f.__name__: f for f in (first_start, state_rom_change, direct_methods,
                                     broker_restart, desired_deploy, reboot_and_factory_reset,
                                     upload_log_files, upload_stays_responsive,
                                     credential_renewal,
                                     provisioning_refused, provisioning_error_status,
                                     hub_outage, hub_outage_under_telemetry, hub_session_lost,
                                     real_hub_guide, tpm_identity, tpm_identity_chain,
                                     tpm_renewal,
                                     supervision_and_clean_stop,
                                     second_device, hub_limits)}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in SCENARIOS:
        sys.exit("usage: scenarios.py {%s}" % ",".join(SCENARIOS))
    test_main(SCENARIOS[sys.argv[1]], Skip, Failure)


if __name__ == "__main__":
    main()
