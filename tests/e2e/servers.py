"""Servers on this machine's loopback that the tests' devices reach through the gateway."""

from __future__ import annotations

import contextlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietServer(ThreadingHTTPServer):
    """An HTTP server that serves many clients at once and never waits for its threads."""

    daemon_threads = True
    request_queue_size = 128


@contextlib.contextmanager
def serve_http(handler: type[BaseHTTPRequestHandler]):
    """Serves `handler` on 127.0.0.1 on a port of the system's choosing; yields the port."""
    server = QuietServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)
