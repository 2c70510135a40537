"""
The running emulator's control socket ('control.sock' in its directory):
one JSON request line per connection, one JSON answer line.
"""

import json
import os
import socket
import socketserver
import threading

from . import json_text


class Control_server(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True

    def __init__(self, path, dispatch):
        if os.path.exists(path):
            os.remove(path)
        self.dispatch = dispatch
        super().__init__(path, Control_handler)
        os.chmod(path, 0o600)

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()


class Control_handler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            request = json_text.loads(self.rfile.readline())
            answer = {"ok": True, "result": self.server.dispatch(request)}
        except Exception as e:          # reported to the caller, the server goes on
            answer = {"ok": False, "error": str(e) or type(e).__name__}
        self.wfile.write((json.dumps(answer) + "\n").encode())


def request(dir, socket_timeout=60, **fields):
    path = os.path.join(dir, "control.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(socket_timeout)
        try:
            s.connect(path)
        except OSError as e:
            raise RuntimeError("emulator at '%s' is not running (%s)" % (dir, e))
        s.sendall((json.dumps(fields) + "\n").encode())
        answer = json.loads(s.makefile().readline())
    if not answer["ok"]:
        raise RuntimeError(answer["error"])
    return answer["result"]
