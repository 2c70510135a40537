"""A mosquitto broker as a child process: TLS, client certificates required."""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import threading
import time

PR_SET_PDEATHSIG = 1


def _die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Broker:
    """
    Start and stop only from the thread that lives as long as the emulator:
    the broker dies with the thread that started it (PR_SET_PDEATHSIG).
    """

    def __init__(self, name, dir, address, port, pki, on_log_line=None, nodelay=True):
        self.name, self.dir, self.address, self.port = name, dir, address, port
        self.on_log_line = on_log_line or (lambda line: None)
        self.process = None
        os.makedirs(dir, exist_ok=True)
        self.log_path = os.path.join(dir, "mosquitto.log")
        self.conf = os.path.join(dir, "mosquitto.conf")
        lines = [
            "per_listener_settings false",
            "allow_anonymous true",
            "persistence true",
            "persistence_location " + dir + "/",
            "log_dest stdout",          # kept in the log file by _copy_log
            "log_type all",
            "connection_messages true",
            "listener %d %s" % (port, address),
            "require_certificate true",
            "capath " + pki.trust_dir,
            "certfile " + pki.server_cert,
            "keyfile " + pki.server_key,
            "tls_version tlsv1.2",
        ]
        # on by default: no Nagle delay on small packets; a hub is under no
        # obligation to set it, so the bench measures both
        if nodelay:
            lines.insert(0, "set_tcp_nodelay true")
        if os.getuid() == 0:
            lines.insert(0, "user root")   # the 0600 key stays readable
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        # mosquitto's log on a pipe is block-buffered; connections are checked
        # from it as they happen
        self.process = subprocess.Popen(["stdbuf", "-oL", "/usr/sbin/mosquitto",
                                         "-c", self.conf],
                                        stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT,
                                        preexec_fn=_die_with_parent)
        threading.Thread(target=self._copy_log, args=(self.process.stdout,),
                         daemon=True).start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("%s broker exited:\n%s" % (self.name, self.log()))
            try:
                socket.create_connection((self.address, self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("%s broker does not listen:\n%s" % (self.name, self.log()))

    def stop(self):
        if not self.process or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def forget_sessions(self):
        """Drop what the stopped broker saved: it starts as one that lost its disk."""
        try:
            os.remove(os.path.join(self.dir, "mosquitto.db"))
        except FileNotFoundError:
            pass

    def _copy_log(self, stream):
        """The log goes to its file and, line by line, to whoever watches connections."""
        with stream, open(self.log_path, "a", errors="replace") as f:
            for raw in stream:
                line = raw.decode(errors="replace").rstrip("\n")
                f.write(line + "\n")
                f.flush()
                try:
                    self.on_log_line(line)
                except Exception as e:        # a watcher's fault must not stop the log
                    print("[hub_emulator] %s broker log watcher: %r" % (self.name, e),
                          file=sys.stderr, flush=True)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""
