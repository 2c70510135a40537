"""
The console: a web page on loopback that shows the devices, their twins,
telemetry and blobs, and invokes methods and changes desired properties,
through a small JSON API:

  GET  /api/emulator                   the emulator's hosts and addresses
  GET  /api/devices                    devices and their hub connections
  GET  /api/devices/<id>/twin          desired and reported properties
  POST /api/devices/<id>/invoke        {"method", "payload", "timeout"} -> the answer
  POST /api/devices/<id>/desired       {"properties", "replace"} -> the sent patch
  GET  /api/telemetry?since=&device=   records after a byte offset of telemetry.jsonl
  GET  /api/blobs?device=              uploaded blobs

A page of another site may reach a loopback server through the browser, so
every request must name the console's own address in Host (against DNS
rebinding), and a request that changes something must be a POST of JSON
from the console's own origin (a cross-site form or fetch cannot send it).
"""

import http.server
import ipaddress
import json
import os
import re
import socket
import threading
import urllib.parse

from . import json_text, server_errors
from .hub import Refused, log

MAX_BODY = 64 * 1024               # method payloads and desired patches are small
MAX_TIMEOUT = 300                  # seconds a method answer may be waited for, as the hub
STATIC = {"/": ("index.html", "text/html; charset=utf-8"),
          "/console.css": ("console.css", "text/css; charset=utf-8"),
          "/console.js": ("console.js", "text/javascript; charset=utf-8"),
          "/favicon.svg": ("favicon.svg", "image/svg+xml")}
STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "console")
# a method name is a topic level of the request
METHOD_NAME = re.compile(r"[^/#+?\x00-\x20\x7f]{1,128}")
HEADERS = {
    "Content-Security-Policy": "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                               "form-action 'none'",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def check_address(address):
    """The console's address must be a loopback one: it changes twins and runs methods."""
    try:
        loopback = ipaddress.ip_address(address).is_loopback
    except ValueError:
        raise ValueError("console address '%s' is no IP address" % address)
    if not loopback:
        raise ValueError("console address '%s' is not a loopback address" % address)


class Request_error(Exception):
    def __init__(self, status, message, allow=None):
        super().__init__(message)
        self.status, self.allow = status, allow


class Console_server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, port, view):
        check_address(address)
        self.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        try:
            super().__init__((address, port), Console_handler)
        except OSError as e:
            raise RuntimeError("the console cannot listen on %s port %d: %s"
                               % (address, port, e.strerror or e))
        self.view = view
        port = self.server_address[1]
        host = "[%s]" % address if ":" in address else address
        self.authority = "%s:%d" % (host, port)       # what Host must say
        self.origin = "http://" + self.authority
        self.url = self.origin + "/"

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        server_errors.handle_error(self, request, client_address)


class Console_handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30            # a client that stalls mid-request is dropped

    def log_message(self, format, *args):
        pass

    # --- answers ---

    def _send(self, status, body, content_type, extra=None):
        self.send_response(status)
        for name, value in {**HEADERS, **(extra or {})}.items():
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _reply(self, status, document, extra=None):
        self._send(status, (json.dumps(document) + "\n").encode(), "application/json", extra)

    def send_error(self, code, message=None, explain=None):
        # http.server's own refusals (bad request line, headers too long) in JSON too
        self.close_connection = True
        self._reply(code, {"error": message or self.responses.get(code, ("error",))[0]})

    # --- checks ---

    def _check_host(self):
        host = self.headers.get("Host")
        if host is None:
            raise Request_error(400, "no Host header")
        if host.lower() != self.server.authority:
            raise Request_error(403, "Host '%s' is not this console's; open %s"
                                % (host, self.server.url))

    def _json_body(self):
        origin = self.headers.get("Origin")
        if origin is not None and origin != self.server.origin:
            raise Request_error(403, "cross-origin request from '%s' refused" % origin)
        kind = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if kind != "application/json":
            raise Request_error(415, "Content-Type must be application/json")
        if self.headers.get("Transfer-Encoding"):
            raise Request_error(411, "a body needs Content-Length, not Transfer-Encoding")
        text = self.headers.get("Content-Length")
        if text is None:
            raise Request_error(411, "Content-Length required")
        if not text.isdigit():
            raise Request_error(400, "bad Content-Length")
        if int(text) > MAX_BODY:
            raise Request_error(413, "body larger than %d bytes" % MAX_BODY)
        body = self.rfile.read(int(text))
        if len(body) < int(text):
            raise Request_error(400, "body shorter than its Content-Length")
        try:
            return json_text.loads(body)
        except ValueError as e:
            raise Request_error(400, "body is not JSON: %s" % e)

    def _device(self, device):
        if not self.server.view.is_device(device):
            raise Request_error(404, "no device '%s' is enrolled" % device)
        return device

    # --- requests ---

    def _route(self, method):
        """The answer to a request; raises Request_error for a refused one."""
        self._check_host()
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, dict(urllib.parse.parse_qsl(url.query))
        view = self.server.view
        parts = path.split("/")
        device_api = len(parts) == 5 and parts[:3] == ["", "api", "devices"] and parts[3]
        allowed = "POST" if device_api and parts[4] in ("invoke", "desired") else "GET"
        known = (path in STATIC or path in ("/api/emulator", "/api/devices", "/api/telemetry",
                                            "/api/blobs")
                 or (device_api and parts[4] in ("twin", "invoke", "desired")))
        if not known:
            raise Request_error(404, "no such page or API: '%s'" % path)
        if method != allowed:
            raise Request_error(405, "%s is not allowed here, only %s" % (method, allowed),
                                allow=allowed)

        if path in STATIC:
            name, kind = STATIC[path]
            with open(os.path.join(STATIC_DIR, name), "rb") as f:
                return "static", f.read(), kind
        if path == "/api/emulator":
            return view.emulator
        if path == "/api/devices":
            return {"devices": view.device_list()}
        if path == "/api/telemetry":
            since = query.get("since")
            if since is not None and not since.isdigit():
                raise Request_error(400, "since must be a byte offset (a number)")
            device = query.get("device")
            if device is not None:
                device = self._device(device)
            return view.telemetry(None if since is None else int(since), device)
        if path == "/api/blobs":
            device = query.get("device")
            return {"blobs": view.blobs(None if device is None
                                        else self._device(device))}

        device = self._device(urllib.parse.unquote(parts[3]))
        if parts[4] == "twin":
            return view.twin(device)
        request = self._json_body()
        if not isinstance(request, dict):
            raise Request_error(400, "the body must be a JSON object")
        if parts[4] == "invoke":
            return self._invoke(device, request)
        return self._change_desired(device, request)

    def _invoke(self, device, request):
        name = request.get("method")
        if not isinstance(name, str) or not METHOD_NAME.fullmatch(name):
            raise Request_error(400, "method must be a name of 1 to 128 characters without "
                                     "'/', '#', '+', '?', spaces or control characters")
        timeout = request.get("timeout", 30)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) \
                or not 1 <= timeout <= MAX_TIMEOUT:
            raise Request_error(400, "timeout must be 1 to %d seconds" % MAX_TIMEOUT)
        log("console: invoking '%s' of %s" % (name, device))
        return self.server.view.invoke(device, name, request.get("payload", {}), timeout)

    def _change_desired(self, device, request):
        properties = request.get("properties")
        if not isinstance(properties, dict):
            raise Request_error(400, "properties must be a JSON object")
        replace = request.get("replace", False)
        if not isinstance(replace, bool):
            raise Request_error(400, "replace must be true or false")
        log("console: %s desired properties of %s" % ("replacing" if replace else "patching",
                                                      device))
        return self.server.view.change_desired(device, properties, replace)

    def _handle(self, method):
        try:
            answer = self._route(method)
        except Request_error as e:
            # a body that was not read must not be taken for the next request
            self.close_connection = True
            self._reply(e.status, {"error": str(e)}, e.allow and {"Allow": e.allow})
            return
        except Refused as e:
            self._reply(400, {"error": str(e)})
            return
        except server_errors.GONE:
            raise                  # the client left: nothing to answer
        except Exception as e:     # the emulator goes on; the page shows why
            self.close_connection = True
            log("console: %s %s failed: %r" % (method, self.path, e))
            self._reply(500, {"error": str(e) or type(e).__name__})
            return
        if isinstance(answer, tuple) and answer[0] == "static":
            self._send(200, answer[1], answer[2])
        else:
            self._reply(200, answer)

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_HEAD(self):
        self._handle("HEAD")

    def do_PUT(self):
        self._handle("PUT")

    def do_DELETE(self):
        self._handle("DELETE")

    def do_PATCH(self):
        self._handle("PATCH")

    def do_OPTIONS(self):
        self._handle("OPTIONS")
