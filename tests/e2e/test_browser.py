"""A real browser page, served from localhost, talking to the gateway.

Chromium is driven over its DevTools socket rather than with --dump-dom:
virtual time does not wait for a WebSocket to open, so a dumped DOM could be
taken before the page had connected at all.
"""

import asyncio
import functools
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.request
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
import websockets

from conftest import GREETING

CHROMIUM = "/usr/bin/chromium"
PAGES = Path(__file__).parent / "pages"
BROWSER_WAIT = 20.0


class _QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def page_server():
    handler = functools.partial(_QuietHandler, directory=str(PAGES))
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()
    thread.join(5)


@pytest.fixture
def chromium(tmp_path):
    """A headless Chromium on about:blank; yields its DevTools port."""
    profile = tmp_path / "profile"
    proc = subprocess.Popen(
        [
            CHROMIUM,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            f"--user-data-dir={profile}",
            "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0",
            "about:blank",
        ],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        # Its own group, so the renderer and helpers go with it.
        start_new_session=True,
    )
    try:
        port_file = profile / "DevToolsActivePort"
        deadline = time.monotonic() + BROWSER_WAIT
        while not port_file.exists() or not port_file.read_text().strip():
            assert proc.poll() is None, f"chromium ended with {proc.returncode}"
            assert time.monotonic() < deadline, "chromium opened no DevTools port"
            time.sleep(0.05)
        yield int(port_file.read_text().split()[0])
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(5)


class _DevTools:
    """One DevTools session; events that arrive while a command waits for its
    reply are kept for a later wait_event."""

    def __init__(self, ws):
        self._ws = ws
        self._ids = itertools.count(1)
        self._events = []

    async def call(self, method, params=None):
        msg_id = next(self._ids)
        await self._ws.send(json.dumps({"id": msg_id, "method": method, "params": params or {}}))
        while True:
            reply = json.loads(await self._ws.recv())
            if reply.get("id") == msg_id:
                assert "error" not in reply, reply
                return reply["result"]
            self._events.append(reply.get("method"))

    async def wait_event(self, method):
        while method not in self._events:
            self._events.append(json.loads(await self._ws.recv()).get("method"))


async def _open_page(devtools_port: int, url: str) -> dict:
    """Loads the page, then waits for what it settled with."""
    with urllib.request.urlopen(
        f"http://127.0.0.1:{devtools_port}/json/list", timeout=BROWSER_WAIT
    ) as listing:
        targets = json.load(listing)
    page = next(t for t in targets if t["type"] == "page")
    async with websockets.connect(
        page["webSocketDebuggerUrl"], max_size=None, open_timeout=BROWSER_WAIT
    ) as ws:
        devtools = _DevTools(ws)
        await devtools.call("Page.enable")
        await devtools.call("Page.navigate", {"url": url})
        await devtools.wait_event("Page.loadEventFired")
        result = await devtools.call(
            "Runtime.evaluate",
            {"expression": "window.outcome", "awaitPromise": True, "returnByValue": True},
        )
        return result["result"]["value"]


@pytest.mark.skipif(not shutil.which(CHROMIUM), reason=f"{CHROMIUM} is not installed")
def test_headless_chromium_page_is_greeted(gateway, page_server, chromium):
    url = f"http://localhost:{page_server}/greeting.html?port={gateway.port}"
    outcome = asyncio.run(asyncio.wait_for(_open_page(chromium, url), BROWSER_WAIT))
    assert outcome == {
        "state": "arp reply",
        "received": GREETING.decode(),
        "arp": "42:13:37:55:aa:01",
    }

    connected = gateway.stdout.wait_for(
        r"^\[127\.0\.0\.1:(\d+)\] "
        + re.escape(f"Client connected (http://localhost:{page_server})")
        + "$"
    )
    gateway.stdout.wait_for(
        re.escape(f"[127.0.0.1:{connected.group(1)}] Incoming message: hello from chromium")
        + "$"
    )
