#!/usr/bin/python3
"""
HTTPS peer standing in for the IoT hub and its blob storage.

Requires a client certificate signed by --ca. Every request is appended to
--log as one JSON line (method, path, headers in order, body) before it is
answered. Answers come from the JSON --plan, read at start:

  { "sas": [answer, ...], "put": [...], "notify": [...] }

An answer is {"status": 200, "body": "...", "chunks": ["...", ...]}; the
answers of a kind are used in order and the last one repeats. With
"chunks" the body goes out with chunked transfer encoding, one flush and a
short pause per chunk, so the client receives the pieces separately.
"delete": "<path>" removes that file before the answer goes out.
"truncate": ["<path>", size] cuts that file to size before the server lets
the client send its body (on "Expect: 100-continue").
"rate": bytes per second reads the request body no faster: a slow link.
"refuse": true answers without reading the body and closes the connection,
as a storage service refuses a blob too large for it; "reset": true
resets the connection instead, without an answer.

The bound port is written to --port-file once the server listens.
"""

import argparse
import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import threading
import time

DEFAULT = {"status": 200, "body": ""}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _kind(self):
        path = self.path.split("?", 1)[0]
        if self.command == "PUT":
            return "put"
        if self.command == "POST" and path.startswith("/devices/"):
            if "/files/notifications" in path:
                return "notify"
            if path.endswith("/files"):
                return "sas"
        return None

    def _answer(self, kind, consume):
        server = self.server
        if not kind:
            return {"status": 404, "body": ""}
        answers = server.plan.get(kind) or [DEFAULT]
        index = server.counters.get(kind, 0)
        if consume:
            server.counters[kind] = index + 1
        return answers[min(index, len(answers) - 1)]

    def handle_expect_100(self):
        with self.server.lock:
            answer = self._answer(self._kind(), False)
        if "truncate" in answer:
            path, size = answer["truncate"]
            os.truncate(path, size)
        return super().handle_expect_100()

    def _read_body(self, rate):
        length = int(self.headers.get("Content-Length", "0"))
        piece = min(1 << 16, max(1, rate // 10)) if rate else 1 << 16
        digest = hashlib.sha256()
        kept = bytearray()
        remaining = length
        while remaining > 0:
            try:
                data = self.rfile.read(min(remaining, piece))
            except OSError:
                # a client that gives up on its body may reset the connection:
                # the request is still recorded, with what came
                break
            if not data:
                break
            if rate:
                time.sleep(len(data) / rate)
            digest.update(data)
            if len(kept) < 65536:
                kept += data[:65536 - len(kept)]
            remaining -= len(data)
        return length - remaining, digest.hexdigest(), bytes(kept)

    def _handle(self):
        server = self.server
        kind = self._kind()
        with server.lock:
            rate = self._answer(kind, False).get("rate")
            answer_now = self._answer(kind, False)
            refuse = answer_now.get("refuse") or answer_now.get("reset")
        if refuse:
            self.close_connection = True
            received, sha256, body = 0, "", b""
        else:
            received, sha256, body = self._read_body(rate)
        peer = self.connection.getpeercert() or {}
        subject = dict(x[0] for x in peer.get("subject", ()))
        record = {
            "kind": kind,
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "body_length": received,
            "body_sha256": sha256,
            "client_cn": subject.get("commonName", ""),
        }
        with server.lock:
            answer = self._answer(kind, True)
            with open(server.log_path, "a") as log:
                log.write(json.dumps(record) + "\n")

        if answer.get("reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return

        # lets a test remove a file between listing and upload
        if "delete" in answer:
            try:
                os.unlink(answer["delete"])
            except FileNotFoundError:
                pass

        try:
            self._send(answer)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up, as some tests want it to

    def _send(self, answer):
        status = answer.get("status", 200)
        self.send_response(status)
        if "chunks" in answer:
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.flush()
            for chunk in answer["chunks"]:
                data = chunk.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                time.sleep(0.05)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        else:
            data = answer.get("body", "").encode()
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()

    do_POST = _handle
    do_PUT = _handle
    do_GET = _handle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--plan", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(cafile=args.ca)
    context.verify_mode = ssl.CERT_REQUIRED

    server = http.server.ThreadingHTTPServer((args.address, 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.plan) as plan:
        server.plan = json.load(plan)
    server.counters = {}
    server.lock = threading.Lock()
    server.log_path = args.log
    open(args.log, "w").close()

    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)

    server.serve_forever()


if __name__ == "__main__":
    main()
