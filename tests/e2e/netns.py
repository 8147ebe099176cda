"""Network namespaces with a TAP device joined to a WebSocket server by vexlo-tap.

The Linux kernel in a namespace of its own plays the simulated device: the
tap tool connects to the gateway (or to `FrameServer`, a small stand-in) from
the test's namespace, then creates its TAP interface inside the device's
namespace. Test modules import what they need:

    from netns import FrameServer, make_netns, start_tap_tool, tap_tool_bin

Importing a fixture into a test module is what makes pytest offer it there.

Needs root, iproute2 and /dev/net/tun; the fixtures skip without them, and
skip unless VEXLOGW_TAP_BIN names the built vexlo-tap binary. Every wait is
bounded by WAIT. Cleanup runs on every way out of a test, failures included:
tools are stopped, every process left in a test namespace is killed, and the
namespace is deleted (which deletes the TAP interface in it). Namespaces are
named vexlo-test-<pid>-<random>, so a session first sweeps those whose test
process is gone, and never those of a run that is still going.
"""

from __future__ import annotations

import asyncio
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import threading
import time

import pytest

from output import CapturedProcess

WAIT = 5.0

NAME_PREFIX = "vexlo-test-"
_OWN_NAME = re.compile(r"^vexlo-test-(\d+)-[0-9a-f]+$")

GREETING = (
    '{"type":"aloha","protocol":"vexlogw","version":1,"gatewayVersion":"qarn-1.1.1"}\n'
)


def _run(*cmd: str, check: bool = True, timeout: float = WAIT) -> subprocess.CompletedProcess:
    return subprocess.run(
        cmd, capture_output=True, text=True, timeout=timeout, check=check, stdin=subprocess.DEVNULL
    )


def wait_until(predicate, timeout: float = WAIT, interval: float = 0.02, what: str = ""):
    """Polls `predicate` until it returns something true; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what or predicate}")
        time.sleep(interval)


# --------------------------------------------------------------------------
# Namespaces


def _namespace_pids(name: str) -> list[int]:
    out = _run("ip", "netns", "pids", name, check=False).stdout
    return [int(p) for p in out.split()]


def _kill_all_in(name: str):
    """Kills what is left in a test namespace; only tests start processes there."""
    for _ in range(10):
        pids = _namespace_pids(name)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def _delete_namespace(name: str):
    _kill_all_in(name)
    _run("ip", "netns", "del", name, check=False)


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def sweep_stale_namespaces() -> list[str]:
    """Deletes test namespaces whose creating process is gone; returns their names."""
    listing = _run("ip", "-j", "netns", "list", check=False).stdout.strip()
    names = [entry["name"] for entry in json.loads(listing or "[]")]
    swept = []
    for name in names:
        match = _OWN_NAME.match(name)
        if match and not _pid_alive(int(match.group(1))):
            _delete_namespace(name)
            swept.append(name)
    return swept


def netns_unavailable_reason() -> str | None:
    if os.geteuid() != 0:
        return "network namespaces and TAP devices need root"
    if shutil.which("ip") is None:
        return "iproute2's ip is not installed"
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is missing"
    if _run("ip", "netns", "list", check=False).returncode != 0:
        return "ip netns does not work here"
    return None


class Namespace:
    """One network namespace that a test made; deleted by its fixture."""

    def __init__(self, name: str):
        self.name = name

    def exec(
        self, *cmd: str, check: bool = True, timeout: float = WAIT
    ) -> subprocess.CompletedProcess:
        """Runs a command inside the namespace to its end (bounded by `timeout`)."""
        return _run("ip", "netns", "exec", self.name, *cmd, check=check, timeout=timeout)

    def popen(self, *cmd: str, **kwargs) -> subprocess.Popen:
        """Starts a command inside the namespace; the cleanup kills it if it lingers."""
        return subprocess.Popen(
            ["ip", "netns", "exec", self.name, *cmd], stdin=subprocess.DEVNULL, **kwargs
        )

    def link(self, device: str) -> dict:
        """`ip -s -j link show` of one interface, as a dictionary."""
        out = _run("ip", "-n", self.name, "-s", "-j", "link", "show", "dev", device).stdout
        return json.loads(out)[0]

    def packets(self, device: str) -> tuple[int, int]:
        """(received, sent) frame counts of an interface. On a TAP interface,
        "received" counts frames the tool wrote and "sent" frames it read."""
        stats = self.link(device)["stats64"]
        return stats["rx"]["packets"], stats["tx"]["packets"]

    def neighbour(self, address: str) -> str | None:
        """The hardware address the neighbour table holds for `address`."""
        out = _run("ip", "-n", self.name, "-j", "neigh", "show", address).stdout
        entries = json.loads(out or "[]")
        return entries[0].get("lladdr") if entries else None


def _create_namespace(ipv6: bool) -> Namespace:
    name = f"{NAME_PREFIX}{os.getpid()}-{secrets.token_hex(3)}"
    _run("ip", "netns", "add", name)
    ns = Namespace(name)
    try:
        _run("ip", "-n", name, "link", "set", "lo", "up")
        if not ipv6:
            # Without IPv6 the kernel sends nothing on its own (no router or
            # neighbour solicitations, no MLD), so tests see only their frames.
            ns.exec(
                "sh",
                "-c",
                "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
                "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6",
            )
    except BaseException:
        _delete_namespace(name)
        raise
    return ns


@pytest.fixture(scope="session")
def netns_support():
    """Skips unless namespaces can be made; sweeps what a crashed run left."""
    reason = netns_unavailable_reason()
    if reason:
        pytest.skip(reason)
    sweep_stale_namespaces()


@pytest.fixture
def make_netns(netns_support):
    """Makes namespaces on demand: make_netns(ipv6=False) -> Namespace."""
    made: list[Namespace] = []

    def make(ipv6: bool = False) -> Namespace:
        ns = _create_namespace(ipv6)
        made.append(ns)
        return ns

    yield make
    for ns in made:
        _delete_namespace(ns.name)


@pytest.fixture
def netns(make_netns) -> Namespace:
    """One fresh namespace with IPv6 off."""
    return make_netns()


# --------------------------------------------------------------------------
# The tap tool


class TapTool(CapturedProcess):
    """One running vexlo-tap with its output captured."""

    def wait_ready(self, timeout: float = WAIT):
        if not self.stdout.wait_for_text("ready\n", timeout):
            status = self.proc.poll()
            raise AssertionError(
                f"vexlo-tap {' '.join(self.args)} is not ready "
                f"({'still running' if status is None else f'status {status}'}):\n"
                f"{self.stderr.text}"
            )

    def stop(self, sig: int = signal.SIGTERM, timeout: float = WAIT) -> int:
        """Signals the tool and waits for its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)


@pytest.fixture(scope="session")
def tap_tool_bin() -> str:
    path = os.environ.get("VEXLOGW_TAP_BIN")
    if not path:
        pytest.skip("VEXLOGW_TAP_BIN is not set to the built vexlo-tap binary")
    if not os.access(path, os.X_OK):
        pytest.fail(f"VEXLOGW_TAP_BIN={path} is not an executable file")
    return path


@pytest.fixture
def start_tap_tool(tap_tool_bin, make_netns):
    """Starts vexlo-tap with its TAP interface in a namespace:
    start_tap_tool(url, ns, *args, ready=True) -> TapTool. Waits for "ready"
    unless told not to. Depends on make_netns so that the tools are gone
    before their namespaces are deleted."""
    started: list[TapTool] = []

    def start(url: str, ns: Namespace, *args: str, ready: bool = True) -> TapTool:
        tool = TapTool(tap_tool_bin, ["--url", url, "--netns", ns.name, *args])
        started.append(tool)
        if ready:
            tool.wait_ready()
        return tool

    yield start
    for tool in started:
        tool.kill()


# --------------------------------------------------------------------------
# A stand-in for the gateway


class FrameServer:
    """A WebSocket server on 127.0.0.1 that greets like the gateway, records
    what its one client sends and sends frames on request."""

    def __init__(self, greeting: str | bytes = GREETING, origins=("http://localhost",)):
        self._greeting = greeting
        self._origins = list(origins)
        self._cond = threading.Condition()
        self.binary: list[bytes] = []
        self.text: list[str] = []
        self.origin: str | None = None
        self.connected = False
        self.disconnected = False
        self._ws = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self.port = self._call(self._start())

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/"

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(WAIT)

    async def _start(self) -> int:
        import websockets

        self._server = await websockets.serve(
            self._handle, "127.0.0.1", 0, origins=self._origins, max_size=1 << 20
        )
        return list(self._server.sockets)[0].getsockname()[1]

    async def _handle(self, ws, *_):
        import websockets

        headers = getattr(ws, "request_headers", None) or ws.request.headers
        with self._cond:
            self._ws = ws
            self.origin = headers.get("Origin")
            self.connected = True
            self._cond.notify_all()
        try:
            await ws.send(self._greeting)
            async for message in ws:
                with self._cond:
                    if isinstance(message, bytes):
                        self.binary.append(message)
                    else:
                        self.text.append(message)
                    self._cond.notify_all()
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._cond:
                self.disconnected = True
                self._cond.notify_all()

    def wait_for(self, predicate, timeout: float = WAIT, what: str = ""):
        """Waits until predicate(self) is true, under the server's lock."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not (result := predicate(self)):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"timed out waiting for {what or predicate}; "
                        f"{len(self.binary)} binary messages so far"
                    )
                self._cond.wait(remaining)
            return result

    def wait_frame(self, match, timeout: float = WAIT, what: str = "") -> bytes:
        """The first binary message so far, or to come, for which match(frame) holds."""
        return self.wait_for(
            lambda s: next((f for f in s.binary if match(f)), None), timeout, what
        )

    def send(self, message: bytes | str):
        """Sends one message to the connected client."""
        ws = self.wait_for(lambda s: s._ws, what="a client")
        self._call(ws.send(message))

    def close(self):
        """Ends the client's connection with a close handshake."""
        ws = self.wait_for(lambda s: s._ws, what="a client")
        self._call(ws.close())

    def stop(self):
        async def shutdown():
            self._server.close()
            await self._server.wait_closed()

        try:
            self._call(shutdown())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(WAIT)
            if not self._thread.is_alive():
                self._loop.close()


@pytest.fixture
def make_frame_server():
    """Starts stand-in servers: make_frame_server(greeting=...) -> FrameServer."""
    servers: list[FrameServer] = []

    def make(**kwargs) -> FrameServer:
        server = FrameServer(**kwargs)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


@pytest.fixture
def frame_server(make_frame_server) -> FrameServer:
    """A stand-in server with the gateway's greeting."""
    return make_frame_server()


@pytest.fixture
def join_device(start_tap_tool, make_netns):
    """Joins a new namespace to a running gateway as a device with a fixed
    address: join_device(gateway, mac=..., address=...) -> Namespace."""

    def join(gateway, mac: str = "24:0a:c4:00:01:10", address: str = "10.13.37.2/24"):
        ns = make_netns()
        start_tap_tool(
            f"ws://127.0.0.1:{gateway.port}/", ns, "--mac", mac, "--address", address, "--up"
        )
        return ns

    return join
