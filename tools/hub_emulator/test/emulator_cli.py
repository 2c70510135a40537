"""What the emulator's tests share: its command line, device certificates, serve."""

import os
import subprocess

EMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hub_emulator")


def run(dir, *args, timeout=30):
    return subprocess.run([EMULATOR, "--dir", dir, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


def certificate(dir, name, subject=None):
    """(certificate, key) of a self-issued device certificate, subject /CN=<name> by default."""
    key, cert = os.path.join(dir, name + ".key"), os.path.join(dir, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", subject or "/CN=" + name],
                   check=True, capture_output=True)
    return cert, key


def start_emulator(dir, hub, dps, *extra):
    """
    serve, its output in serve.log beside 'dir'; in a session of its own, so
    that gateway_harness.stop_process can kill its process group.
    """
    log = open(os.path.join(os.path.dirname(dir), "serve.log"), "a")
    serve = subprocess.Popen(
        [EMULATOR, "--dir", dir, "serve", "--address", hub, "--dps-address", dps, *extra],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    log.close()
    return serve


def serve_for(cls, hub, dps, *extra):
    """
    serve for a class of tests, as cls.serve, ready when this returns; a
    serve that never gets ready ends the class with its tearDownClass
    """
    from gateway_harness import wait_for_emulator
    cls.serve = start_emulator(cls.dir, hub, dps, *extra)
    try:
        wait_for_emulator(cls.dir, cls.serve)
    except RuntimeError:
        cls.tearDownClass()
        raise
