"""
The hub's file-upload endpoints and the blob store, over HTTPS with the
device's client certificate required:

  POST /devices/<id>/files?api-version=...                SAS URI request
  PUT  /<container>/<id>/<blob>?<sas token>  (blob host)  block blob upload
  POST /devices/<id>/files/notifications/?api-version=... upload notification
"""

import hashlib
import http.server
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse
import uuid

from . import json_text, server_errors
from .hub import log

CONTAINER = "uploads"
API_VERSION = "2020-03-13"             # of the hub's file-upload endpoints
SAS_VERSION = "2018-03-28"             # storage service version the SAS tokens name
MAX_BODY = 64 * 1024 * 1024            # JSON requests, read into memory
MAX_BLOB = 256 * 1024 * 1024           # largest single Put Blob of that storage version
SAS_LIFETIME = 3600                    # seconds
CHUNK = 1024 * 1024


class Too_large(ValueError):
    pass


class No_length(ValueError):
    pass


class Upload_server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, port, pki, store, hub_host, blob_host, devices,
                 max_blob=MAX_BLOB):
        super().__init__((address, port), Handler)
        self.max_blob = max_blob
        self.store, self.hub_host, self.blob_host, self.devices = store, hub_host, blob_host, devices
        self.sas = {}            # blob path in the container -> token
        self.correlations = {}   # correlation ID -> blob path
        self.lock = threading.Lock()
        self.pki = pki

    def _context(self):
        """
        A new context per connection: OpenSSL keeps the trusted certificates
        it has looked up, and the trust directory may have changed since.
        """
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.pki.server_cert, self.pki.server_key)
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(capath=self.pki.trust_dir)
        return context

    def get_request(self):
        sock, address = self.socket.accept()
        sock.settimeout(30)
        return self._context().wrap_socket(sock, server_side=True,
                                           do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        # the handshake runs on the connection's own thread
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError) as e:
            log("upload: TLS handshake failed: %s" % e)
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        server_errors.handle_error(self, request, client_address)

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()


def _notification_problem(request):
    """The notification body: correlationId, isSuccess, statusCode, statusDescription."""
    if not isinstance(request, dict):
        return "notification is not a JSON object"
    for key, kind in (("correlationId", str), ("isSuccess", bool), ("statusCode", int),
                      ("statusDescription", str)):
        value = request.get(key)
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            return "notification lacks '%s' of type %s" % (key, kind.__name__)
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"      # answers "Expect: 100-continue" of large uploads

    def log_message(self, format, *args):
        pass

    def _reply(self, status, document=None):
        body = b"" if document is None else json.dumps(document).encode()
        self.send_response(status)
        if document is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _length(self, limit):
        text = self.headers.get("Content-Length")
        if text is None:
            raise No_length("no Content-Length")
        if not text.isdigit():
            raise ValueError("bad Content-Length")
        length = int(text)
        if length > limit:
            raise Too_large("body too large")
        return length

    def _body(self):
        return self.rfile.read(self._length(MAX_BODY))

    def _store_body(self, path):
        """
        Streams the body to 'path' through a temporary file beside it, so
        that a large blob is never held in memory and an upload that ends
        early leaves no partial blob. Returns the size, None if cut short.
        """
        length = self._length(self.server.max_blob)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        temp = "%s.part-%s" % (path, uuid.uuid4().hex)
        try:
            with open(temp, "wb") as f:
                left = length
                while left:
                    chunk = self.rfile.read(min(left, CHUNK))
                    if not chunk:
                        return None
                    f.write(chunk)
                    left -= len(chunk)
            os.replace(temp, path)
            temp = None
            return length
        finally:
            if temp is not None:
                os.remove(temp)

    def _peer_thumbprint(self):
        der = self.connection.getpeercert(binary_form=True)
        return hashlib.sha1(der).hexdigest() if der else None

    def _peer_common_name(self):
        for rdn in (self.connection.getpeercert() or {}).get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return None

    def _host(self):
        return self.headers.get("Host", "").split(":")[0].lower()

    def _device_path(self):
        """(device ID, rest) of '/devices/<id>/<rest>', checked against the enrolment."""
        path = urllib.parse.urlsplit(self.path).path
        parts = path.split("/", 3)
        if len(parts) < 4 or parts[1] != "devices" or self._host() != self.server.hub_host:
            return None, None
        device = urllib.parse.unquote(parts[2])
        if self.server.devices.device_of(self._peer_thumbprint(),
                                         self._peer_common_name()) != device:
            return None, None
        return device, parts[3]

    def _refuse_body(self, e):
        """Answers a body that is not read: 411 without, 413 too long, 400 bad length."""
        self.close_connection = True      # the body is left unread
        if isinstance(e, No_length):
            self._reply(411, {"Message": "Content-Length required"})
        elif isinstance(e, Too_large):
            self._reply(413, {"Message": "body larger than allowed"})
        else:
            self._reply(400, {"Message": str(e)})

    def do_POST(self):
        try:
            body = self._body()
        except ValueError as e:
            self._refuse_body(e)
            return
        device, rest = self._device_path()
        if device is None:
            self._reply(404, {"Message": "no such device or endpoint"})
            return
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        if query.get("api-version") != API_VERSION:
            self._reply(400, {"Message": "api-version '%s' is not supported, use %s"
                              % (query.get("api-version", ""), API_VERSION)})
            return
        try:
            request = json_text.loads(body)
        except ValueError:
            self._reply(400, {"Message": "body is not JSON"})
            return

        if rest == "files":
            blob_name = request.get("blobName") if isinstance(request, dict) else None
            if not isinstance(blob_name, str) or not blob_name:
                self._reply(400, {"Message": "blobName missing"})
                return
            blob = device + "/" + blob_name
            expiry = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + SAS_LIFETIME))
            token = "?sv=%s&sr=b&sig=%s&se=%s&sp=rw" % (
                SAS_VERSION, urllib.parse.quote(secrets.token_urlsafe(24), safe=""),
                urllib.parse.quote(expiry, safe=""))
            correlation = str(uuid.uuid4())
            with self.server.lock:
                self.server.sas[blob] = token
                self.server.correlations[correlation] = blob
            log("upload: SAS URI for '%s'" % blob)
            self._reply(200, {"correlationId": correlation, "hostName": self.server.blob_host,
                              "containerName": CONTAINER, "blobName": blob,
                              "sasToken": token})
            return

        if rest in ("files/notifications", "files/notifications/"):
            problem = _notification_problem(request)
            if problem:
                self._reply(400, {"Message": problem})
                return
            correlation = request["correlationId"]
            with self.server.lock:
                blob = self.server.correlations.pop(correlation, None)
            if blob is None:
                self._reply(400, {"Message": "unknown correlationId"})
                return
            self.server.store.record("uploads", deviceId=device, blob=blob, notification=request)
            log("upload: notification for '%s', success %s" % (blob, request.get("isSuccess")))
            self._reply(204)
            return

        self._reply(404, {"Message": "no such endpoint"})

    def do_PUT(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/", 2)
        if self._host() != self.server.blob_host or len(parts) < 3 or parts[1] != CONTAINER:
            self._reply(404)
            return
        blob = urllib.parse.unquote(parts[2])
        with self.server.lock:
            token = self.server.sas.get(blob)
        if token is None or "?" + url.query != token:
            self._reply(403, {"Message": "bad SAS token"})
            return
        if self.headers.get("x-ms-blob-type") != "BlockBlob":
            self._reply(400, {"Message": "only block blobs"})
            return
        try:
            path = self.server.store.blob_path(CONTAINER, blob)
        except ValueError:
            self._reply(400)
            return
        try:
            size = self._store_body(path)
        except ValueError as e:
            self._refuse_body(e)
            return
        if size is None:
            self.close_connection = True
            self._reply(400, {"Message": "body shorter than its Content-Length"})
            return
        log("upload: stored blob '%s' (%d bytes)" % (blob, size))
        self._reply(201)
