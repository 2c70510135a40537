"""
A broker that refuses: listens where a stopped broker listened, takes the
TLS handshake with the same certificates and answers every CONNECT with a
CONNACK that does not accept it (a hub in maintenance or throttling).
"""

import socket
import ssl
import threading

CONNACK_CODES = {1: "unacceptable protocol version", 2: "identifier rejected",
                 3: "server unavailable", 4: "bad user name or password", 5: "not authorized"}


def _read_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError("connection closed")
        data += piece
    return data


def _read_connect(conn):
    """The client ID of an MQTT 3.1.1 CONNECT packet ('' if it carries none)."""
    if _read_exactly(conn, 1)[0] >> 4 != 1:
        raise ValueError("first packet is no CONNECT")
    length, shift = 0, 0
    for _ in range(4):
        byte = _read_exactly(conn, 1)[0]
        length |= (byte & 0x7f) << shift
        shift += 7
        if not byte & 0x80:
            break
    body = _read_exactly(conn, length)
    name_length = int.from_bytes(body[0:2], "big")
    payload = body[2 + name_length + 4:]     # after name, level, flags, keep-alive
    id_length = int.from_bytes(payload[0:2], "big")
    return payload[2:2 + id_length].decode(errors="replace")


def server_context(pki):
    """The brokers' TLS set-up: their certificate, a trusted client certificate required."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(pki.server_cert, pki.server_key)
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(capath=pki.trust_dir)
    return context


class Refuser:
    def __init__(self, address, port, pki, code, on_refused):
        if code not in CONNACK_CODES:
            raise ValueError("CONNACK code %r is not one of 1 to 5" % code)
        self.code, self.on_refused = code, on_refused
        self.context = server_context(pki)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(16)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:         # closed by stop()
                return
            threading.Thread(target=self._refuse, args=(conn,), daemon=True).start()

    def _refuse(self, conn):
        conn.settimeout(10)
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                client_id = _read_connect(tls)
                tls.sendall(bytes([0x20, 2, 0, self.code]))
                self.on_refused(client_id, self.code)
        except (OSError, EOFError, ValueError, IndexError):
            conn.close()

    def stop(self):
        # shutdown wakes the accepting thread; close alone does not
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)
