"""
One thread for the MQTT connections of all the service's clients, through
paho's external-loop calls over epoll. paho's own loop_start() gives each
client a thread and a select(), which takes no descriptor above 1023: with
a broker per role of each device, a fleet of about a hundred devices gets
there (each client holds three descriptors, its broker's log two more).
"""

import selectors
import socket
import sys
import threading
import time

RECONNECT_S = 0.1      # between attempts while a broker is away: back before any device
MISC_S = 1             # keep-alive bookkeeping of every client


class _Entry:
    def __init__(self, client, address, port, keepalive):
        self.client, self.address, self.port, self.keepalive = client, address, port, keepalive
        self.sock = None           # registered with the selector
        self.started = False       # connect() once, then reconnect()
        self.next_attempt = 0.0


class Service_loop:
    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.entries, self.added, self.removed = [], [], []
        self.lock = threading.Lock()
        self.wake_r, self.wake_w = socket.socketpair()
        for s in (self.wake_r, self.wake_w):
            s.setblocking(False)
        self.selector.register(self.wake_r, selectors.EVENT_READ, None)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="service loop", daemon=True)
        self.thread.start()

    def add(self, client, address, port, keepalive):
        """Connects 'client' and keeps it connected until remove()."""
        # a publication of another thread is written by the loop's thread
        client.on_socket_register_write = lambda *_: self.wake()
        with self.lock:
            self.added.append(_Entry(client, address, port, keepalive))
        self.wake()

    def remove(self, client):
        """Disconnects 'client' orderly and forgets it."""
        done = threading.Event()
        with self.lock:
            self.removed.append((client, done))
        self.wake()
        done.wait(5)

    def wake(self):
        try:
            self.wake_w.send(b"x")
        except BlockingIOError:     # a wake-up is pending anyway
            pass

    def stop(self):
        self.stopping = True
        self.wake()
        self.thread.join(10)

    def _run(self):
        next_misc = time.monotonic()
        while not self.stopping:
            self._take_changes()
            # a closed socket's number may be taken again by the next connect
            for e in self.entries:
                if e.sock is not None and e.client.socket() is not e.sock:
                    self._unregister(e)
                    e.next_attempt = time.monotonic() + RECONNECT_S
            now = time.monotonic()
            for e in self.entries:
                if e.client.socket() is None and now >= e.next_attempt:
                    self._connect(e, now)
                self._register(e)
            timeout = max(0.0, min([next_misc - now] + [e.next_attempt - now for e in self.entries
                                                       if e.sock is None]))
            for key, events in self.selector.select(timeout):
                e = key.data
                if e is None:
                    try:
                        self.wake_r.recv(4096)
                    except BlockingIOError:
                        pass
                    continue
                if events & selectors.EVENT_READ:
                    self._step(e, e.client.loop_read)
                if events & selectors.EVENT_WRITE and e.client.socket() is not None:
                    self._step(e, e.client.loop_write)
            if time.monotonic() >= next_misc:
                for e in self.entries:
                    if e.client.socket() is not None:
                        self._step(e, e.client.loop_misc)
                next_misc = time.monotonic() + MISC_S
            for e in self.entries:
                if e.client.socket() is not None and e.client.want_write():
                    self._step(e, e.client.loop_write)
        for e in self.entries:
            e.client.disconnect()
            e.client.loop_write()

    @staticmethod
    def _step(e, fn):
        """A fault of one client must not stop the others' loop."""
        try:
            fn()
        except Exception as err:
            print("[hub_emulator] service client of %s:%d: %r" % (e.address, e.port, err),
                  file=sys.stderr, flush=True)

    def _take_changes(self):
        with self.lock:
            added, removed = self.added, self.removed
            self.added, self.removed = [], []
        self.entries += added
        for client, done in removed:
            for e in [e for e in self.entries if e.client is client]:
                client.disconnect()
                client.loop_write()
                self._unregister(e)
                self.entries.remove(e)
            done.set()

    def _connect(self, e, now):
        try:
            if e.started:
                e.client.reconnect()
            else:
                e.client.connect(e.address, e.port, keepalive=e.keepalive)
                e.started = True
        except (OSError, ValueError):
            e.next_attempt = now + RECONNECT_S

    def _register(self, e):
        """The selector watches the client's present socket, for writing if it has to."""
        sock = e.client.socket()
        if sock is None:
            return
        if sock is not e.sock:
            self.selector.register(sock, selectors.EVENT_READ, e)
            e.sock = sock
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if e.client.want_write() else 0)
        if self.selector.get_key(sock).events != events:
            self.selector.modify(sock, events, e)

    def _unregister(self, e):
        if e.sock is not None:
            try:
                self.selector.unregister(e.sock)
            except (KeyError, ValueError, OSError):
                pass
            e.sock = None
