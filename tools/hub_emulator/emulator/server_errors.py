"""What a request thread of the emulator's HTTP servers leaves in the log."""

import socketserver
import ssl
import sys

# a client that left before its answer: no fault of the emulator's
GONE = (ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError)


def handle_error(server, request, client_address):
    if isinstance(sys.exc_info()[1], GONE):
        return
    socketserver.BaseServer.handle_error(server, request, client_address)
