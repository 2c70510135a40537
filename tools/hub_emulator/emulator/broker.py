"""A mosquitto broker as a child process: TLS, client certificates required."""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from .limits import PUBLISH_OVERHEAD

PR_SET_PDEATHSIG = 1


def _die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# A device with a broker of its own: the service sees and sends its topics
# under this prefix (emulator/hub.py Router), so one handler serves all
MOUNT_PREFIX = "fleet/"


def mount_point(device):
    """The prefix of the topics of a device with a broker of its own."""
    return MOUNT_PREFIX + device + "/"


def split_mount_point(topic):
    """(device, topic as the device sees it), device None for the shared broker."""
    if topic.startswith(MOUNT_PREFIX):
        device, _, rest = topic[len(MOUNT_PREFIX):].partition("/")
        return device, rest
    return None, topic


class Broker:
    """
    Start and stop only from the thread that lives as long as the emulator:
    the broker dies with the thread that started it (PR_SET_PDEATHSIG).
    """

    def __init__(self, name, dir, address, port, pki, on_log_line, listeners, nodelay=True,
                 service_port=None, max_message=0):
        self.name, self.dir, self.address, self.port = name, dir, address, port
        self.pki, self.nodelay = pki, nodelay
        # a client that publishes more (topic and payload) is disconnected
        # without an acknowledgement, as the hub does over MQTT 3.1.1; 0: no limit
        self.max_message = max_message
        self.on_log_line = on_log_line
        # [(port, CA file, ACL file or None)], asked at each start (the
        # enrolment may have changed); the service connects to service_port
        self.listeners = listeners
        self.service_port = service_port or port
        self.process = None
        os.makedirs(dir, exist_ok=True)
        self.log_path = os.path.join(dir, "mosquitto.log")
        self.conf = os.path.join(dir, "mosquitto.conf")

    def _write_conf(self):
        lines = [
            "per_listener_settings true",
            "persistence true",
            "persistence_location " + self.dir + "/",
            "log_dest stdout",          # kept in the log file by _copy_log
            "log_type all",
            "connection_messages true",
        ]
        # on by default: no Nagle delay on small packets; a hub is under no
        # obligation to set it, so the bench measures both
        if self.nodelay:
            lines.insert(0, "set_tcp_nodelay true")
        if os.getuid() == 0:
            lines.insert(0, "user root")   # the 0600 key stays readable
        if self.max_message:
            lines.append("max_packet_size %d" % (self.max_message + PUBLISH_OVERHEAD))
        for port, cafile, acl in self.listeners():
            lines += ["listener %d %s" % (port, self.address),
                      "allow_anonymous true",
                      "require_certificate true",
                      "cafile " + cafile,
                      "certfile " + self.pki.server_cert,
                      "keyfile " + self.pki.server_key,
                      "tls_version tlsv1.2"]
            if acl:
                lines.append("acl_file " + acl)
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def launch(self):
        """Starts the broker; wait_listening() waits: many start at once, as a hub's do."""
        self._write_conf()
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

    def wait_listening(self):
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

    def running(self):
        return self.process is not None and self.process.poll() is None

    def terminate(self):
        """stop() without waiting, for stopping many at once."""
        if self.running():
            self.process.terminate()

    def stop(self):
        if not self.running():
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


SHARED_ACL = (
    # each client to its own devices/<client ID>/ and the $-topics (topic
    # lines would bind only clients without a user name)
    "pattern readwrite $iothub/#\n"
    "pattern readwrite $dps/#\n"
    "pattern readwrite devices/%c/#\n")
