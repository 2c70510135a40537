#!/usr/bin/python3
"""
gateway_check against a gateway and the hub emulator (run/test/scenarios.py
starts both). Usage: check_test.py misconfigurations|tpm.

misconfigurations: the demo gateway is all ✓ while healthy, and for each
misconfiguration of the table exactly the one line that names it fails.
tpm: the TPM variant is all ✓, its TPM device included.
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import calendar
import contextlib
import os
import shutil
import socket
import subprocess
import time

SOURCE = os.environ.get("GW_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "run", "test"))

from gateway_harness import Loopback_address, test_main           # noqa: E402
from scenarios import BIN, EMULATOR, TPM, Failure, Gateway, Skip, check    # noqa: E402

DPS_HOST = "global.azure-devices-provisioning.net"


def run_check(g, config=None, **env):
    result = subprocess.run(
        [os.path.join(BIN, "gateway_check"), "--config", config or g.config, "--state", g.state,
         "--bin", BIN],
        capture_output=True, text=True, timeout=120, env=dict(os.environ, **env))
    return result.returncode, result.stdout.splitlines(), result.stderr


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)


@contextlib.contextmanager
def changed_file(path, text=None, mode="w"):
    """'path' replaced by 'text' (removed when None), and restored afterwards."""
    saved = path + ".saved"
    os.rename(path, saved)
    try:
        if text is not None:
            with open(path, mode) as f:
                f.write(text)
        yield
    finally:
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
        os.rename(saved, path)


def agent_config(g):
    return os.path.join(g.run_dir, g.routes["agent_config"].get("file"))


def config_without(g, attribute):
    with open(agent_config(g)) as f:
        lines = [l for l in f.read().splitlines(True) if attribute not in l]
    text = "".join(lines)
    return changed_file(agent_config(g), text if text.rstrip().endswith("/>") else text + "/>\n")


def config_with_hub(g, hub):
    with open(agent_config(g)) as f:
        text = f.read().replace(g.hub_host, hub)
    return changed_file(agent_config(g), text)


@contextlib.contextmanager
def hub_at_closed_port(g):
    """The host table sends the hub's name to an address where nothing listens."""
    nobody = Loopback_address()
    try:
        hosts = os.path.join(g.run_dir, "emulator.hosts")
        with open(hosts) as f:
            text = f.read().replace("%s:8883 %s" % (g.address.address, g.hub_host),
                                    "%s:8883 %s" % (nobody.address, g.hub_host))
        with changed_file(hosts, text):
            yield
    finally:
        nobody.release()


@contextlib.contextmanager
def hub_at_silent_port(g):
    """The hub's name leads to a port that takes connections and never answers."""
    silent = Loopback_address()
    listener = socket.socket()
    try:
        listener.bind((silent.address, 8883))
        listener.listen(8)     # the kernel completes the connection, nobody reads
        hosts = os.path.join(g.run_dir, "emulator.hosts")
        with open(hosts) as f:
            text = f.read().replace("%s:8883 %s" % (g.address.address, g.hub_host),
                                    "%s:8883 %s" % (silent.address, g.hub_host))
        with changed_file(hosts, text):
            yield
    finally:
        listener.close()
        silent.release()


@contextlib.contextmanager
def replaced(path, make):
    """'path' replaced by what 'make(path)' puts there, and restored afterwards."""
    saved = path + ".saved"
    os.rename(path, saved)
    try:
        make(path)
        yield
    finally:
        os.remove(path)
        os.rename(saved, path)


@contextlib.contextmanager
def configuration_as(g, make):
    """A system configuration that is no regular file; its path is yielded."""
    path = os.path.join(g.tmp, "odd.config")
    make(path)
    try:
        yield path
    finally:
        os.remove(path)


def link_loop(path):
    os.symlink(path, path)


@contextlib.contextmanager
def expired_server_certificate(g):
    """The hub's broker presents a certificate of the emulator's CA that expired yesterday."""
    pki = os.path.join(g.emu_dir, "pki")
    server = os.path.join(pki, "server.pem")
    san = subprocess.run(["openssl", "x509", "-in", server, "-noout", "-ext", "subjectAltName"],
                         capture_output=True, text=True, check=True).stdout.splitlines()[1]
    san = san.strip().replace("IP Address:", "IP:").replace(", ", ",")
    csr, ext = os.path.join(g.tmp, "expired.csr"), os.path.join(g.tmp, "expired.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % san)
    openssl("req", "-new", "-key", os.path.join(pki, "server.key"), "-subj", "/CN=" + g.hub_host,
            "-out", csr)
    expired = os.path.join(g.tmp, "expired.pem")
    openssl("x509", "-req", "-in", csr, "-CA", os.path.join(pki, "ca.pem"),
            "-CAkey", os.path.join(pki, "ca.key"), "-days", "-1", "-extfile", ext, "-out", expired)
    with open(expired) as f:
        text = f.read()
    try:
        with changed_file(server, text):
            # the emulator's own service client refuses the certificate too, so the
            # restart reports a failure; the broker serves it nevertheless
            subprocess.run([EMULATOR, "--dir", g.emu_dir, "restart-broker", "hub"],
                           capture_output=True, timeout=60)
            yield
    finally:
        g.emu("restart-broker", "hub")


@contextlib.contextmanager
def key_of_another_certificate(g):
    other = os.path.join(g.tmp, "other.key")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out", other)
    with open(other) as f:
        with changed_file(os.path.join(g.azure, "private_key"), f.read()):
            yield


@contextlib.contextmanager
def unhashed_ca_folder(g):
    """The CA certificate without its subject-hash link, as if copied in by hand."""
    folder = os.path.join(g.azure, "root_ca_certificates")
    links = {n: os.readlink(os.path.join(folder, n)) for n in os.listdir(folder)
             if os.path.islink(os.path.join(folder, n))}
    check(links, "the CA folder has no hash links to remove")
    for name in links:
        os.remove(os.path.join(folder, name))
    try:
        yield
    finally:
        for name, target in links.items():
            os.symlink(target, os.path.join(folder, name))


@contextlib.contextmanager
def nothing():
    yield


def certificate_time(g, which):
    """notBefore or notAfter of the device certificate, seconds since 1970."""
    text = subprocess.run(["openssl", "x509", "-in", g.certificate, "-noout", "-" + which,
                           "-dateopt", "iso_8601"], capture_output=True, text=True).stdout
    stamp = text.strip().partition("=")[2]
    return calendar.timegm(time.strptime(stamp, "%Y-%m-%d %H:%M:%SZ"))


def table(g):
    """(what, how to misconfigure, environment, start of the one line that is not ✓)"""
    not_after = certificate_time(g, "enddate")
    return [
        ("missing attribute", lambda: config_without(g, "iot_dps_id_scope"), {},
         "✗ agent_config: "),
        ("wrong host", lambda: config_with_hub(g, "no-such-hub.invalid"), {},
         "✗ DNS: no-such-hub.invalid does not resolve"),
        ("unreachable port", lambda: hub_at_closed_port(g), {},
         "✗ TCP: %s port 8883" % g.hub_host),
        ("silent port", lambda: hub_at_silent_port(g), {},
         "✗ TLS: %s: the server accepted the connection but stayed silent for 2" % g.hub_host),
        ("configuration a FIFO", lambda: configuration_as(g, os.mkfifo), {},
         "✗ system configuration %s: cannot read configuration '%s': a FIFO, not a regular file"
         % ((os.path.join(g.tmp, "odd.config"),) * 2)),
        ("configuration a link to /dev/zero",
         lambda: configuration_as(g, lambda p: os.symlink("/dev/zero", p)), {},
         "✗ system configuration %s: cannot read configuration '%s': a character device, not a regular file"
         % ((os.path.join(g.tmp, "odd.config"),) * 2)),
        ("configuration a link loop", lambda: configuration_as(g, link_loop), {},
         "✗ system configuration %s: cannot read configuration '%s': Too many levels of symbolic links"
         % ((os.path.join(g.tmp, "odd.config"),) * 2)),
        ("agent_config a link loop", lambda: replaced(agent_config(g), link_loop), {},
         "✗ system configuration %s: component 'agent': rom 'agent_config': file '%s': Too many levels"
         % (g.config, os.path.normpath(agent_config(g)))),
        ("identity a FIFO", lambda: replaced(os.path.join(g.azure, "identity"), os.mkfifo), {},
         "✗ identity: %s cannot be read (a FIFO, not a regular file)" % os.path.join(g.azure, "identity")),
        ("private key a link to /dev/zero",
         lambda: replaced(os.path.join(g.azure, "private_key"), lambda p: os.symlink("/dev/zero", p)), {},
         "✗ identity: /etc/azure/private_key: a character device, not a regular file"),
        ("expired server certificate", lambda: expired_server_certificate(g), {},
         "✗ TLS: %s: server certificate expired" % g.hub_host),
        ("clock before notBefore", nothing,
         {"GATEWAY_CHECK_NOW": str(certificate_time(g, "startdate") - 3600)},
         "✗ clock: "),
        ("clock unset", nothing, {"GATEWAY_CHECK_NOW": "1000"},
         "✗ clock: 1970-01-01 00:16:40 UTC, not set"),
        ("certificate expires soon", nothing, {"GATEWAY_CHECK_NOW": str(not_after - 10 * 86400)},
         "‼ certificate expiry: valid until "),
        ("certificate expired", nothing, {"GATEWAY_CHECK_NOW": str(not_after + 60)},
         "✗ certificate expiry: expired "),
        ("key of another certificate", lambda: key_of_another_certificate(g), {},
         "✗ identity: /etc/azure/private_key: not the key of the certificate"),
        ("unhashed CA folder", lambda: unhashed_ca_folder(g), {},
         "✗ CA folder: /etc/azure/root_ca_certificates holds certificates, none under its hashed name"),
        ("missing log folder", lambda: changed_file(os.path.join(g.root, "etc", "log")), {},
         "✗ log folder: /etc/log is missing"),
    ]


def healthy(g, what):
    rc, lines, err = run_check(g)
    marks = [l for l in lines if l[:1] in "✓‼✗–"]
    check(rc == 0 and marks and all(l.startswith("✓") for l in marks),
          "%s: not all ✓ (exit status %d):\n%s%s" % (what, rc, "\n".join(lines), err))
    return marks


def misconfigurations():
    with Gateway() as g:
        g.in_loop()
        g.azure = os.path.join(g.root, "etc", "azure")
        with open(agent_config(g)) as f:
            g.hub_host = f.read().split('iot_hub_hostname="')[1].split('"')[0]

        marks = healthy(g, "healthy gateway")
        for name in ("system configuration", "agent_config", "identity", "certificate expiry",
                     "clock", "CA folder", "log folder", "DNS: " + DPS_HOST,
                     "TCP: " + DPS_HOST, "TLS: " + DPS_HOST, "MQTT: CONNECT to " + DPS_HOST,
                     "DNS: " + g.hub_host, "TCP: " + g.hub_host, "TLS: " + g.hub_host):
            check(any(l.startswith("✓ " + name) for l in marks), "no line '%s' in:\n%s"
                  % (name, "\n".join(marks)))

        for what, misconfigure, env, expected in table(g):
            with misconfigure() as config:
                rc, lines, err = run_check(g, config, **env)
            output = "\n".join(lines) + err
            flagged = [l for l in lines if l[:1] in "‼✗"]
            check(len(flagged) == 1 and flagged[0].startswith(expected),
                  "%s: not the one line '%s' flagged:\n%s" % (what, expected, output))
            check(rc == (1 if expected.startswith("✗") else 0),
                  "%s: exit status %d:\n%s" % (what, rc, output))
            hint = lines[lines.index(flagged[0]) + 1]
            check(hint.startswith("    → "), "%s: no hint under the line:\n%s" % (what, output))
            print("%-28s %s" % (what, flagged[0]))

        # each misconfiguration was undone
        healthy(g, "gateway after the table")


def tpm():
    """The TPM variant: its certificate chain, identity file and TPM device pass."""
    with Gateway(system=TPM) as g:
        g.in_loop()
        marks = healthy(g, "TPM gateway")
        check(any(l.startswith("✓ TPM device: /dev/tpm0 answers") for l in marks),
              "no TPM line in:\n" + "\n".join(marks))


if __name__ == "__main__":
    test_main({"misconfigurations": misconfigurations, "tpm": tpm}[sys.argv[1]], Skip, Failure)
