#!/usr/bin/python3
"""
The package under a real systemd: a Debian container booted with
systemd-nspawn, the package installed with apt, the gateway configured
against the hub emulator on the host's loopback (the container shares the
host's network). One step after the other on the same machine: the service
in the loop state, restarts by init and by systemd, a log upload, reboot and
factory reset through the direct methods, a stop, an upgrade and a purge.
With --tpm, the TPM variant on a machine of its own: swtpm on a host
pseudo-terminal bound into the container as /dev/tpmrm0, the intermediate
CA made in it, and the certificate renewed on init's schedule while the
agent runs.
Run as root; without systemd-nspawn, mmdebstrap or the right to boot a
container (with --tpm: swtpm and tpm2-tools) it is skipped.
Usage: systemd_test.py BUILD_DIR [--tpm]
"""

import sys
sys.dont_write_bytecode = True

import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

SOURCE = os.environ.get("GW_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "run", "test"))

from scenarios import Emulator, Failure, Skip, Swtpm, check, wait_until   # noqa: E402
from gateway_harness import Loopback_address, test_main                   # noqa: E402
from emulator import pki                                                  # noqa: E402

PACKAGE = "iot-gateway"
CACHE = "/var/cache/gw-nspawn"
SUITE = "bookworm"
BASE = ["systemd", "systemd-sysv", "dbus"]
# the packaged configuration's names (run/real_hub)
HUB_HOST = "my-hub.azure-devices.net"
DPS_HOST = "global.azure-devices-provisioning.net"
BLOB_HOST = "hubemulator.blob.core.windows.net"
DEVICE = "my-gateway-01"
STATE = "/var/lib/" + PACKAGE
AZURE = STATE + "/root/device/etc/azure"
REBOOTED = 133            # systemd-nspawn's exit status when the container rebooted
# the TPM variant (package/README.md, "The TPM variant as the service")
TPM_DEVICE = "/dev/tpmrm0"
CA_DIR = "/etc/%s/intermediate_ca" % PACKAGE
RENEW_MS = 20000


def run(argv, timeout=120, **kw):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if result.returncode != 0:
        raise Failure("%s failed (%d):\n%s%s" % (" ".join(argv), result.returncode,
                                                 result.stdout, result.stderr))
    return result.stdout


def build_package(build, out):
    run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
    debs = [n for n in os.listdir(out) if n.endswith(".deb")]
    check(len(debs) == 1, "cpack made %r" % debs)
    return os.path.join(out, debs[0])


def root_tarball(deb):
    """
    A minimal Debian root with systemd and the package's dependencies and
    recommendations (tpm2-openssl, which apt installs with it), so that apt
    installs the package without a download; made once per list of packages
    and kept in CACHE.
    """
    names = set(BASE)
    for field in ("Depends", "Recommends"):
        value = run(["dpkg-deb", "-f", deb, field]).strip()
        names |= {d.split()[0] for d in value.split(", ") if d}
    names = sorted(names)
    key = hashlib.sha256((SUITE + ":" + ",".join(names)).encode()).hexdigest()[:16]
    tarball = os.path.join(CACHE, "root-%s.tar" % key)
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(tarball):
            part = os.path.join(CACHE, "root-%s.part.tar" % key)
            started = time.monotonic()
            result = subprocess.run(["mmdebstrap", "--variant=minbase", "--include=" + ",".join(names),
                                     SUITE, part], capture_output=True, text=True, timeout=240)
            if result.returncode != 0:
                if os.path.exists(part):
                    os.remove(part)
                raise Skip("mmdebstrap cannot make the container's root (no Debian mirror?):\n%s"
                           % result.stderr[-2000:])
            os.rename(part, tarball)
            print("made %s (%s) in %.0f s" % (tarball, ",".join(names), time.monotonic() - started))
    return tarball


class Container:
    """A booted Debian root; commands run inside through nsenter. 'binds': (host
    path, path inside) bound into it at each boot."""

    def __init__(self, root, log_path, binds=()):
        self.root, self.log_path, self.binds = root, log_path, list(binds)
        self.nspawn = self.leader = None
        self.boots = 0

    def boot(self, timeout=60):
        self.boots += 1
        with open(self.log_path, "a") as log:
            log.write("--- boot %d ---\n" % self.boots)
            log.flush()
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "--register=no", "--keep-unit", "-q", "-D", self.root, "-b",
                 *("--bind=%s:%s" % bind for bind in self.binds)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        self.leader = wait_until(self._leader, 20, "the container's systemd")
        wait_until(lambda: self.run("systemctl", "is-system-running", check=False).strip()
                   in ("running", "degraded"), timeout, "the container's boot")

    def _leader(self):
        if self.nspawn.poll() is not None:
            log = open(self.log_path, errors="replace").read()[-2000:]
            if self.boots == 1:
                raise Skip("systemd-nspawn cannot boot a container here (%d):\n%s"
                           % (self.nspawn.returncode, log))
            raise Failure("the container ended while booting (%d):\n%s"
                          % (self.nspawn.returncode, log))
        try:
            with open("/proc/%d/task/%d/children" % (self.nspawn.pid, self.nspawn.pid)) as f:
                children = [int(p) for p in f.read().split()]
            for pid in children:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "systemd":
                        return pid
        except OSError:
            pass
        return None

    def run(self, *argv, check=True, timeout=60):
        result = subprocess.run(["nsenter", "-t", str(self.leader), "-a", "env",
                                 "DEBIAN_FRONTEND=noninteractive", *argv],
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise Failure("in the container, %s failed (%d):\n%s%s"
                          % (" ".join(argv), result.returncode, result.stdout, result.stderr))
        return result.stdout

    def journal(self, unit=PACKAGE, boot="0"):
        return self.run("journalctl", "-u", unit, "-b", boot, "-o", "cat", "--no-pager",
                        check=False)

    def journal_count(self, text, unit=PACKAGE):
        return sum(1 for line in self.journal(unit).splitlines() if text in line)

    def wait_journal(self, text, timeout, count=1, unit=PACKAGE):
        wait_until(lambda: self.journal_count(text, unit) >= count, timeout,
                   "'%s' in the journal of %s" % (text, unit))

    def pids(self, program):
        """Host pids of the container's processes running 'program'."""
        ns = os.readlink("/proc/%d/ns/pid" % self.leader)
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/ns/pid" % pid) != ns:
                    continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv0 = f.read().split(b"\0")[0]
            except OSError:
                continue
            if os.path.basename(argv0) == program.encode():
                found.append(int(pid))
        return found

    def wait_end(self, timeout):
        """The exit status of systemd-nspawn once the container has ended by itself."""
        try:
            status = self.nspawn.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the container did not end within %d s" % timeout)
        self.nspawn = self.leader = None
        return status

    def stop(self):
        """Powered off, or killed: nothing of the container is left running."""
        if not self.nspawn or self.nspawn.poll() is not None:
            return
        self.nspawn.send_signal(signal.SIGTERM)        # asks the container to power off
        try:
            self.nspawn.wait(20)
        except subprocess.TimeoutExpired:
            if self.leader:
                try:
                    os.kill(self.leader, signal.SIGKILL)   # ends its whole PID namespace
                except OSError:
                    pass
            os.killpg(self.nspawn.pid, signal.SIGKILL)
            self.nspawn.wait(10)


class Machine:
    """The container with the package and the emulator it is configured against;
    with 'tpm', swtpm as the container's TPM_DEVICE."""

    def __init__(self, tmp, deb, tarball, tpm=False, sanitized=False):
        self.tmp, self.deb, self.tarball, self.with_tpm = tmp, deb, tarball, tpm
        self.sanitized = sanitized   # the package's programs are a sanitizer build
        self.root = os.path.join(tmp, "root")
        self.container = Container(self.root, os.path.join(tmp, "container.log"))
        self.hub = self.address = self.dps_address = self.tpm = self.tpm_log = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _start(self):
        os.makedirs(self.root)
        run(["tar", "-xf", self.tarball, "-C", self.root])
        shutil.copy(self.deb, os.path.join(self.root, "root", "package.deb"))
        # one machine ID over its reboots, as an installed machine has
        with open(os.path.join(self.root, "etc", "machine-id"), "w") as f:
            f.write(os.urandom(16).hex() + "\n")

        # the agent reaches 8883 and 443, so the emulator serves there
        self.address = Loopback_address(ports=(8883, 443))
        self.dps_address = Loopback_address(ports=(8883,))
        with open(os.path.join(self.root, "etc", "hosts"), "a") as f:
            f.write("%s %s\n%s %s %s\n" % (self.dps_address.address, DPS_HOST,
                                            self.address.address, HUB_HOST, BLOB_HOST))
        self.emu_dir = os.path.join(self.tmp, "emulator")
        self.hub = Emulator(self.emu_dir, os.path.join(self.tmp, "emulator.log"))
        self.hub.start(lambda argv: argv, "--address", self.address.address,
                       "--dps-address", self.dps_address.address, "--hub-host", HUB_HOST,
                       "--https-port", "443", "--registration-id", "common-name")
        if self.with_tpm:
            self._serve_tpm()
        self.container.boot()

    def _serve_tpm(self):
        """
        swtpm on a pseudo-terminal, whose slave the container gets as its
        TPM_DEVICE, owned as Debian's tpm-udev has the kernel's resource
        manager (tss:tss 0660, by the container's numbers: it has no user
        namespace of its own).
        """
        self.tpm_log = open(os.path.join(self.tmp, "swtpm.log"), "w")
        self.tpm = Swtpm(os.path.join(self.tmp, "tpm"), self.tpm_log)
        ids = {}
        for table in ("passwd", "group"):
            with open(self.path("/etc/" + table)) as f:
                ids[table] = {line.split(":")[0]: int(line.split(":")[2]) for line in f if ":" in line}
        check("tss" in ids["passwd"] and "tss" in ids["group"],
              "the container's root has no user and group tss (tpm-udev)")
        os.chown(self.tpm.device, ids["passwd"]["tss"], ids["group"]["tss"])
        os.chmod(self.tpm.device, 0o660)
        self.container.binds.append((self.tpm.device, TPM_DEVICE))

    def __exit__(self, kind, value, tb):
        failed = kind is not None and not issubclass(kind, Skip)
        if failed and self.container.leader:
            try:
                tail = self.container.journal().splitlines()[-40:]
                print("--- journal of %s (tail) ---\n%s" % (PACKAGE, "\n".join(tail)), file=sys.stderr)
            except (OSError, subprocess.SubprocessError):
                pass
        self.container.stop()
        if self.hub:
            self.hub.stop()
        if self.tpm:
            self.tpm.stop()
        if self.tpm_log:
            self.tpm_log.close()
        if failed:
            for name in ("container.log", "emulator.log", "swtpm.log"):
                try:
                    with open(os.path.join(self.tmp, name), errors="replace") as f:
                        print("--- %s (tail) ---\n%s" % (name, "".join(f.readlines()[-40:])),
                              file=sys.stderr)
                except OSError:
                    pass
        for address in (self.address, self.dps_address):
            if address:
                address.release()
        return False

    # --- the machine as its operator sees it ---

    def path(self, inside):
        """A path of the container, on the host."""
        return os.path.join(self.root, inside.lstrip("/"))

    def thumbprint(self):
        with open(self.path(AZURE + "/thumbprint")) as f:
            return f.read().split("\0")[0].strip()

    def wait_identity(self, timeout=30):
        wait_until(lambda: os.path.exists(self.path(AZURE + "/thumbprint")), timeout,
                   "the identity in the container")
        return self.thumbprint()

    def certificate_thumbprint(self):
        return pki.thumbprint(self.path(AZURE + "/certificate"))

    def trust_identity(self):
        """The emulator trusts the container's certificate (a copy: the key stays inside)."""
        copy = os.path.join(self.tmp, "certificate-%s.pem" % self.thumbprint())
        shutil.copy(self.path(AZURE + "/certificate"), copy)
        self.hub.emu("trust", copy)
        return copy

    def in_loop(self, timeout=60, count=1):
        self.container.wait_journal("[agent] entering loop state", timeout, count)

    def echo(self, message):
        answer = self.hub.invoke("test_echo", {"message": message})
        check(answer == {"status": 200, "payload": {"message": message}},
              "test_echo answered %r" % answer)

    def reboot_by(self, method, timeout=40):
        """The direct method answered, the container rebooted, booted again."""
        started = time.monotonic()
        answer = self.hub.invoke(method, {})
        check(answer == {"status": 200, "payload": {}}, "%s answered %r" % (method, answer))
        status = self.container.wait_end(timeout)
        check(status == REBOOTED, "systemd-nspawn ended with %d after %s, not with the reboot's %d"
              % (status, method, REBOOTED))
        print("%s: the container rebooted %.1f s after the request"
              % (method, time.monotonic() - started))


# --- the steps, in order, on one machine ---

def install(m):
    c = m.container
    c.run("apt-get", "install", "-y", "/root/package.deb", timeout=120)
    if m.sanitized:
        # LeakSanitizer stops the process's threads with ptrace, which the
        # units' system-call filters refuse; the memory checks stay on
        for unit in (PACKAGE, PACKAGE + "-reset"):
            dropin = m.path("/etc/systemd/system/%s.service.d" % unit)
            os.makedirs(dropin, exist_ok=True)
            with open(os.path.join(dropin, "sanitizer.conf"), "w") as f:
                f.write("[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n")
        c.run("systemctl", "daemon-reload")
    m.hub.emu("ca-dir", m.path("/etc/%s/root_ca_certificates" % PACKAGE))
    check(c.run("systemctl", "is-enabled", PACKAGE, check=False).strip() == "disabled",
          "the package enabled the service before it was configured")
    check(not os.listdir(m.path(STATE)), "the package put something into %s" % STATE)


def hardened(m):
    out = m.container.run("systemd-analyze", "security", PACKAGE)
    level = re.search(r"Overall exposure level for %s\.service: ([0-9.]+)" % PACKAGE, out)
    check(level, "no exposure level in:\n" + out)
    print("systemd-analyze security %s: %s" % (PACKAGE, level.group(1)))
    check(float(level.group(1)) <= 2.5, "exposure %s:\n%s" % (level.group(1), out))


def runs(m):
    c = m.container
    c.run("systemctl", "enable", "--now", PACKAGE, timeout=90)
    m.identity = m.wait_identity()
    m.trust_identity()
    m.in_loop(60)
    m.echo("under systemd")
    user = c.run("systemctl", "show", "-p", "User", "--value", PACKAGE).strip()
    check(user == PACKAGE, "the service runs as %r" % user)


def agent_restarted_by_init(m):
    c = m.container
    agents = c.pids("cloud_agent")
    check(len(agents) == 1, "agent processes %r" % agents)
    os.kill(agents[0], signal.SIGKILL)
    c.wait_journal("[init] 'agent' was killed by signal 9", 10)
    m.in_loop(60, count=2)
    m.echo("agent back")


def service_restarted_by_systemd(m):
    c = m.container
    main = c.run("systemctl", "show", "-p", "MainPID", "--value", PACKAGE).strip()
    c.run("systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", PACKAGE)
    wait_until(lambda: c.run("systemctl", "show", "-p", "NRestarts", "--value", PACKAGE).strip()
               == "1", 20, "systemd's restart of the service")
    wait_until(lambda: c.run("systemctl", "is-active", PACKAGE, check=False).strip() == "active",
               20, "the restarted service")
    check(c.run("systemctl", "show", "-p", "MainPID", "--value", PACKAGE).strip() != main,
          "init was not started again")
    m.in_loop(60, count=3)
    m.echo("service back")
    check(m.thumbprint() == m.identity, "the restart changed the identity")


def log_upload(m):
    log_dir = m.path(STATE + "/root/device/etc/log")
    with open(os.path.join(log_dir, "operator.log"), "w") as f:
        f.write("a line for the cloud\n")
    answer = m.hub.invoke("upload_log_files", {})
    check(answer["status"] in (200, 204), "upload_log_files answered %r" % answer)
    check("operator.log" in m.hub.emu("blobs"), "no blob of operator.log:\n" + m.hub.emu("blobs"))
    # beside it the service's recent journal, which journal_export keeps there
    journals = [os.path.join(folder, name) for folder, _, names in os.walk(m.emu_dir)
                for name in names if name.startswith("journal.log")]
    check(journals, "no blob of the journal:\n" + m.hub.emu("blobs"))
    uploaded = "".join(open(path, errors="replace").read() for path in journals)
    check("[agent] entering loop state" in uploaded,
          "the uploaded journal lacks the agent's lines:\n" + uploaded[-2000:])


def reboot(m):
    m.reboot_by("reboot")
    m.container.boot()
    c = m.container
    check("rebooting on the gateway's request" in c.journal("%s-reset" % PACKAGE, "-1"),
          "the reset unit did not log before the reboot:\n" + c.journal("%s-reset" % PACKAGE, "-1"))
    check(c.run("systemctl", "is-enabled", PACKAGE).strip() == "enabled", "not enabled after the reboot")
    m.in_loop(60)
    check(m.thumbprint() == m.identity, "the reboot changed the identity")
    m.echo("rebooted")
    check(c.journal_count("rebooting on the gateway's request", "%s-reset" % PACKAGE) == 0,
          "the reset acted again after the reboot")


def factory_reset(m):
    old_certificate = os.path.join(m.tmp, "certificate-%s.pem" % m.identity)
    config = m.path("/etc/%s/gateway.config" % PACKAGE)
    with open(config) as f:
        configuration = f.read()
    m.reboot_by("factory_reset")
    check(not os.listdir(m.path(STATE)), "the factory reset left %r" % os.listdir(m.path(STATE)))
    with open(config) as f:
        check(f.read() == configuration, "the factory reset changed the configuration")

    m.container.boot()
    c = m.container
    check("factory reset on the gateway's request" in c.journal("%s-reset" % PACKAGE, "-1"),
          "the reset unit did not log before the factory reset")
    m.identity = m.wait_identity()
    check("certificate-%s.pem" % m.identity not in os.listdir(m.tmp), "the same identity again")
    m.hub.emu("untrust", old_certificate)
    m.trust_identity()
    m.in_loop(60)
    m.echo("new identity")


def stop(m):
    c = m.container
    c.run("systemctl", "stop", PACKAGE, timeout=30)
    journal = c.journal()
    for line in ("[init] stopping all components", "[init] 'agent' stopped"):
        check(line in journal, "no '%s' in the journal at the stop" % line)
    check("killed by signal" not in journal.split("[init] stopping all components")[-1],
          "a component was killed at the stop")
    broker = os.path.join(m.emu_dir, "hub-broker", "mosquitto.log")
    wait_until(lambda: "Client %s disconnected." % DEVICE in open(broker, errors="replace").read(),
               5, "the agent's DISCONNECT at the hub")
    check(not c.pids("init") and not c.pids("cloud_agent"), "the gateway runs after the stop")


def upgrade(m):
    c = m.container
    config = m.path("/etc/%s/gateway.config" % PACKAGE)
    with open(config, "a") as f:
        f.write("<!-- the operator's note -->\n")
    with open(config) as f:
        edited = f.read()
    c.run("systemctl", "start", PACKAGE, timeout=60)
    c.run("apt-get", "install", "-y", "--reinstall", "/root/package.deb", timeout=120)
    with open(config) as f:
        check(f.read() == edited, "the upgrade replaced the edited configuration")
    check(c.run("systemctl", "is-active", PACKAGE, check=False).strip() == "active",
          "the service is not running after the upgrade")
    m.in_loop(60, count=2)
    m.echo("upgraded")


def purge(m):
    c = m.container
    c.run("apt-get", "purge", "-y", PACKAGE, timeout=120)
    check(not os.path.exists(m.path(STATE)), "the purge left %s" % STATE)
    check(not c.pids("init") and not c.pids("cloud_agent"), "the gateway runs after the purge")
    for unit in ("%s.service" % PACKAGE, "%s-reset.path" % PACKAGE):
        state = c.run("systemctl", "is-active", unit, check=False).strip()
        check(state in ("inactive", "unknown"), "%s is %s after the purge" % (unit, state))


STEPS = [install, hardened, runs, agent_restarted_by_init, service_restarted_by_systemd,
         log_upload, reboot, factory_reset, stop, upgrade, purge]


# --- the TPM variant, on a machine of its own ---

def tpm_configured(m):
    """
    What the operator does for the TPM variant (package/README.md): the CA
    made in the TPM, its files into /etc, the service's user in the device's
    group, the configuration in the shape of run/tpm_gateway.config with a
    short renewal interval; the emulator trusts the CA's root.
    """
    c = m.container
    check(c.run("dpkg-query", "-W", "-f=${Status}", "tpm2-openssl", check=False)
          == "install ok installed", "tpm2-openssl, which the package recommends, is not installed")
    owner, group, mode = c.run("stat", "-L", "-c", "%U %G %a", TPM_DEVICE).split()
    check((owner, mode) == ("tss", "660"), "%s is %s:%s %s" % (TPM_DEVICE, owner, group, mode))

    work = os.path.join(m.tmp, "ca")
    m.tpm.make_ca(work, os.path.join(work, "private_key"), os.path.join(work, "certificate"),
                  "gateway-tpm-ca")
    shutil.copytree(work, m.path("/root/ca"))
    c.run("install", "-d", "-m", "0750", "-g", PACKAGE, CA_DIR)
    c.run("install", "-m", "0640", "-g", PACKAGE, "/root/ca/private_key", CA_DIR)
    c.run("install", "-m", "0644", "/root/ca/certificate", CA_DIR)
    shutil.rmtree(m.path("/root/ca"))
    m.hub.emu("trust-ca", os.path.join(work, "root.pem"))

    config = m.path("/etc/%s/gateway.config" % PACKAGE)
    with open(config) as f:
        installed = f.read()
    with open(config, "w") as f:
        f.write(tpm_configuration(installed, RENEW_MS))
    os.makedirs(m.path("/etc/%s/tpm_gateway" % PACKAGE))
    with open(m.path("/etc/%s/tpm_gateway/identity.xml" % PACKAGE), "w") as f:
        f.write('<identity value="%s"/>\n' % DEVICE)

    dropin = m.path("/etc/systemd/system/%s.service.d" % PACKAGE)
    os.makedirs(dropin, exist_ok=True)
    with open(os.path.join(dropin, "tpm.conf"), "w") as f:
        f.write("[Service]\nSupplementaryGroups=%s\n" % group)
    c.run("systemctl", "daemon-reload")


def tpm_configuration(installed, renew_ms):
    """
    The installed configuration with the identity of run/tpm_gateway.config:
    its 'identity' start (tpm_identity, renewing every 'renew_ms') instead of
    soft_identity, and the agent's identity ROM from what tpm_identity writes.
    """
    config = ET.fromstring(installed)
    source = ET.parse(os.path.join(SOURCE, "run", "tpm_gateway.config")).getroot()

    def start(root, name):
        found = [s for s in root.findall("start") if s.get("name") == name]
        check(len(found) == 1, "no single start '%s' in a configuration" % name)
        return found[0]

    identity = start(source, "identity")
    identity.find("repeat").set("interval_ms", str(renew_ms))
    starts = list(config)
    config[starts.index(start(config, "identity"))] = identity

    agent, source_agent = start(config, "agent"), start(source, "agent")
    for label in ("identity", "certificate", "private_key"):
        rom = [r for r in agent.findall("rom") if r.get("label") == label]
        wanted = [r for r in source_agent.findall("rom") if r.get("label") == label]
        check(len(rom) == 1 and len(wanted) == 1, "the agent's ROM '%s'" % label)
        agent[list(agent).index(rom[0])] = wanted[0]
    return ET.tostring(config, encoding="unicode") + "\n"


def tpm_runs(m):
    c = m.container
    c.run("systemctl", "enable", "--now", PACKAGE, timeout=90)
    # the unit's first step has made it; the renewal comes RENEW_MS after init's start
    m.first_certificate = m.certificate_thumbprint()
    m.in_loop(60)
    journal = c.journal()
    for text in ("[identity] Policy: ", "[identity] Certificate written to /etc/azure/certificate",
                 "[init] starting 'identity' in %d ms" % RENEW_MS):
        check(text in journal, "no '%s' in the journal:\n%s" % (text, journal[-3000:]))
    check(pki.common_name(m.path(AZURE + "/certificate")) == DEVICE, "the certificate's common name")
    m.echo("TPM under systemd")
    m.agent = c.pids("cloud_agent")
    check(len(m.agent) == 1, "agent processes %r" % m.agent)


def tpm_renewal(m):
    """init's repeated start renews the certificate; the same agent provisions again and
    reconnects with it."""
    c = m.container
    started = time.monotonic()
    c.wait_journal("[init] running 'identity' again in %d ms" % RENEW_MS, RENEW_MS / 1000 + 30)
    renewed = time.monotonic()
    for text in ("[agent] received new private key", "[agent] received new certificate"):
        c.wait_journal(text, 10)
    c.wait_journal("[agent] provisioning successful", 30, count=2)
    c.wait_journal("[agent] connected to IoT Hub", 30, count=2)
    print("renewal: %.1f s after the loop state; the agent connected again %.1f s after it"
          % (renewed - started, time.monotonic() - renewed))

    certificate = m.path(AZURE + "/certificate")
    check(m.certificate_thumbprint() != m.first_certificate, "the certificate was not renewed")
    check(pki.common_name(certificate) == DEVICE, "the renewed certificate's common name")
    key = run(["openssl", "pkey", "-in", m.path(AZURE + "/private_key"), "-pubout"])
    check(run(["openssl", "x509", "-in", certificate, "-noout", "-pubkey"]) == key,
          "the private key does not fit the renewed certificate")
    end = run(["openssl", "x509", "-in", certificate, "-noout", "-checkend", "86400"])
    check("will not expire" in end, "the renewed certificate is short-lived: " + end)

    registrations = [r for r in m.hub.records("dps")
                     if r["topic"].startswith("$dps/registrations/PUT/iotdps-register/")]
    check(len(registrations) == 2, "%d registrations at the provisioning service, not 2"
          % len(registrations))
    accepted = [r for r in m.hub.records("connections")
                if r["broker"] == "hub" and r["accepted"] and r["clientId"] == DEVICE]
    check(len(accepted) == 2, "%d accepted hub connections, not 2" % len(accepted))
    check(c.pids("cloud_agent") == m.agent, "the agent was restarted: %r, before %r"
          % (c.pids("cloud_agent"), m.agent))
    check(c.journal_count("[init] 'agent' ") == 0, "the agent ended:\n" + c.journal()[-2000:])
    m.echo("renewed")


TPM_STEPS = [install, tpm_configured, hardened, tpm_runs, tpm_renewal, stop]


def sanitized(build):
    """Whether 'build' is a sanitizer build (GW_SANITIZE)."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return re.search(r"^GW_SANITIZE:BOOL=ON$", f.read(), re.M) is not None


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--tpm"]):
        sys.exit("usage: systemd_test.py BUILD_DIR [--tpm]")
    build = os.path.abspath(sys.argv[1])
    tpm = sys.argv[2:] == ["--tpm"]

    def test():
        if os.geteuid() != 0:
            raise Skip("booting a container needs root")
        tools = ["systemd-nspawn", "mmdebstrap", "nsenter", "cpack", "dpkg-deb"]
        if tpm:
            tools += ["swtpm", "tpm2_createprimary", "tpm2_encodeobject"]
        for tool in tools:
            if not shutil.which(tool):
                raise Skip("no %s (scripts/install-deps.sh installs it)" % tool)
        tmp = tempfile.mkdtemp(prefix="gw_systemd_")
        try:
            deb = build_package(build, os.path.join(tmp, "out"))
            tarball = root_tarball(deb)
            with Machine(tmp, deb, tarball, tpm, sanitized(build)) as m:
                for step in TPM_STEPS if tpm else STEPS:
                    started = time.monotonic()
                    try:
                        step(m)
                    except Failure as e:
                        raise Failure("%s: %s" % (step.__name__, e))
                    print("%s: %.1f s" % (step.__name__, time.monotonic() - started))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    test_main(test, Skip, Failure)


if __name__ == "__main__":
    main()
