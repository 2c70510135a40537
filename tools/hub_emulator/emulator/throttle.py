"""
A hub that throttles: a front at the brokers' addresses that passes at
most a given number of new connections a second to the broker behind it
(the bytes as they are, so the broker does the TLS handshake and checks
the client certificate) and answers each one beyond with a CONNACK
"server unavailable" (3), after a TLS handshake of its own with the same
certificates, as the hub answers a device over its connection limit.
mosquitto has no such limit. The rate is the whole hub's, over all its
brokers.
"""

import selectors
import socket
import threading
import time

from emulator.refuser import _read_connect

SERVER_UNAVAILABLE = 3


class Rate:
    """At most 'per_second' admissions in any second, taken as they come (0: no limit)."""

    def __init__(self, per_second):
        self.per_second = per_second
        self.admitted = []          # times of the admissions of the last second
        self.lock = threading.Lock()

    def admit(self):
        with self.lock:
            if not self.per_second:
                return True
            now = time.monotonic()
            self.admitted = [t for t in self.admitted if now - t < 1.0]
            if len(self.admitted) >= self.per_second:
                return False
            self.admitted.append(now)
            return True


class Throttle:
    def __init__(self, pki, per_second, on_refused, context):
        self.rate = Rate(per_second)
        self.on_refused, self.context = on_refused, context
        self.listeners, self.threads = [], []
        self.open = set()           # every socket of a passed connection
        self.lock = threading.Lock()
        self.stopping = False

    def set_rate(self, per_second):
        with self.rate.lock:
            self.rate.per_second = per_second

    def add(self, name, address, port, backend_port):
        """A listener at (address, port) for the broker at (address, backend_port)."""
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, port))
        listener.listen(128)
        self.listeners.append(listener)
        t = threading.Thread(target=self._accept, args=(listener, name, (address, backend_port)),
                             daemon=True)
        t.start()
        self.threads.append(t)

    def _accept(self, listener, name, backend):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:         # closed by stop()
                return
            work = self._pass if self.rate.admit() else self._refuse
            threading.Thread(target=work, args=(conn, name, backend), daemon=True).start()

    def _refuse(self, conn, name, backend):
        conn.settimeout(10)
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                client_id = _read_connect(tls)
                tls.sendall(bytes([0x20, 2, 0, SERVER_UNAVAILABLE]))
                self.on_refused(name, client_id, int(time.time()))
        except (OSError, EOFError, ValueError, IndexError):
            conn.close()

    def _pass(self, conn, name, backend):
        try:
            up = socket.create_connection(backend, timeout=5)
        except OSError:             # the broker is away (restarting): as if refused
            conn.close()
            return
        for s in (conn, up):
            s.settimeout(None)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.lock:
            if self.stopping:
                conn.close()
                up.close()
                return
            self.open.update((conn, up))
        other = {conn: up, up: conn}
        with selectors.DefaultSelector() as sel:
            for s in (conn, up):
                sel.register(s, selectors.EVENT_READ)
            try:
                while True:
                    for key, _ in sel.select():
                        data = key.fileobj.recv(65536)
                        if not data:
                            raise EOFError
                        other[key.fileobj].sendall(data)
            except (OSError, EOFError, ValueError):
                pass
        with self.lock:
            self.open.difference_update((conn, up))
        for s in (conn, up):
            try:
                s.close()
            except OSError:
                pass

    def stop(self):
        for listener in self.listeners:
            try:
                listener.shutdown(socket.SHUT_RDWR)     # wakes the accepting thread
            except OSError:
                pass
            listener.close()
        with self.lock:
            self.stopping = True
            for s in self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self.threads:
            t.join(5)
