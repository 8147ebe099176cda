"""End-to-end tests of the built gateway, started as a user would start it.

Run from the repository root after a build:

    VEXLOGW_BIN=/work/main/build/cmd/vexlogw/vexlogw /usr/bin/python3 -m pytest tests/e2e

Needs Debian's python3-pytest and python3-websockets; the browser test also
needs /usr/bin/chromium and skips without it. Every process a test starts is
killed when the test ends, every wait is bounded, and all traffic stays on
127.0.0.1. Tests that need the default listen port 9011 skip when something
else holds it.

The helpers live here rather than in a package so the directory stays a plain
pytest rootdir; test modules import them with ``from conftest import ...``.
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from output import CapturedProcess

# Build settings this suite assumes: the CMake cache defaults.
VERSION = "qarn-1.1.1"
PRODUCT_PAGE = "gateway.example.org/docs"

# Long enough for a loaded machine, short enough that a hung gateway fails the
# test instead of the run.
WAIT = 5.0

GREETING = (
    '{"type":"aloha","protocol":"vexlogw","version":1,"gatewayVersion":"%s"}\n'
    % VERSION
).encode()


def _flag_line(names: str, help_text: str) -> str:
    # Help texts start in column 30 whatever the flag's width.
    return names.ljust(29) + help_text


USAGE = "\n".join(
    [
        "Usage:",
        "  vexlogw [flags]",
        "",
        "Flags:",
        _flag_line("      --bridge", "use bridge mode (experimental, see docs)"),
        _flag_line(
            "      --captureFile string",
            "packet capture (PCAP) file name (for debugging)",
        ),
        _flag_line(
            "      --forward strings",
            "forward port to the simulator. Format: "
            "[udp:]localPort:remoteAddress:remotePort tuples",
        ),
        _flag_line("  -h, --help", "help for vexlogw"),
        _flag_line(
            "      --listenPort int", "listening port (on localhost) (default 9011)"
        ),
    ]
)

HELP = (
    "\nvexlo IoT Gateway (ver:%s)\n\n\tConnect your Vexlo simulated IoT Devices "
    "(e.g. ESP32) to you local network!\n\n" % VERSION
) + USAGE


def banner(port: int, mode: str) -> str:
    return (
        "\n"
        f"    QARN Gateway  -  {PRODUCT_PAGE}\n"
        "    Connects the QARN CAD ESP32 simulator to this computer's network.\n"
        "    Keep this window open while you use the simulator.\n"
        "\n"
        f"Version: {VERSION}\n"
        "\n"
        f"Listening on TCP Port {port} (mode: {mode})\n"
    )


DEFAULT_FORWARD_TABLE = (
    "\nPort forwards (local -> simulator):\n  :9080 -> 10.13.37.2:80\n\n"
)


def assert_cli_error(stdout: str, stderr: str, status: int) -> str:
    """Checks the three-part error report and returns the error text."""
    assert status == 1, stderr
    assert stdout == ""
    assert stderr.startswith("Error: "), stderr
    message = stderr[len("Error: ") :].split("\n", 1)[0]
    assert stderr == f"Error: {message}\n{USAGE}\n{message}\n"
    return message


# --------------------------------------------------------------------------
# Ports and processes


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        # A connection of an earlier test in TIME_WAIT must not count as taken.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def tcp_listeners(pid: int) -> list[tuple[str, int]]:
    """IPv4 listening sockets of a process, read from /proc."""
    inodes = set()
    fd_dir = Path(f"/proc/{pid}/fd")
    for fd in fd_dir.iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:[") : -1])
    found = []
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, state, inode = fields[1], fields[3], fields[9]
        if state != "0A" or inode not in inodes:
            continue
        ip_hex, port_hex = local.split(":")
        ip = socket.inet_ntoa(struct.pack("<I", int(ip_hex, 16)))
        found.append((ip, int(port_hex, 16)))
    return found


class Gateway(CapturedProcess):
    """One running gateway process with its output captured."""

    def __init__(self, binary: str, args: list[str], port: int | None):
        super().__init__(binary, args)
        self.port = port

    def wait_accepting(self, timeout: float = WAIT):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"gateway ended with status {self.proc.returncode}\n"
                    f"stdout:\n{self.stdout.text}\nstderr:\n{self.stderr.text}"
                )
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(
                        f"nothing accepts on 127.0.0.1:{self.port}\n"
                        f"stderr:\n{self.stderr.text}"
                    )
                time.sleep(0.05)

    def stop(self):
        self.kill()


@pytest.fixture(scope="session")
def vexlogw_bin() -> str:
    path = os.environ.get("VEXLOGW_BIN")
    if not path:
        pytest.skip("VEXLOGW_BIN is not set to the built vexlogw binary")
    if not os.access(path, os.X_OK):
        pytest.fail(f"VEXLOGW_BIN={path} is not an executable file")
    return path


@pytest.fixture
def run_vexlogw(vexlogw_bin):
    """Runs the binary to its end; for invocations that must not serve."""

    def run(*args: str) -> subprocess.CompletedProcess:
        # subprocess.run kills the child if it outlives the timeout.
        return subprocess.run(
            [vexlogw_bin, *args],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=WAIT,
        )

    return run


@pytest.fixture
def start_gateway(vexlogw_bin):
    """Starts the binary; waits until it accepts unless told not to."""
    started: list[Gateway] = []

    def start(*args: str, port: int | None = None, wait: bool = True) -> Gateway:
        if port is None and "--listenPort" not in args:
            port = free_port()
            args = ("--listenPort", str(port), *args)
        gw = Gateway(vexlogw_bin, list(args), port)
        started.append(gw)
        if wait:
            gw.wait_accepting()
        return gw

    yield start
    for gw in started:
        gw.stop()


@pytest.fixture
def gateway(start_gateway) -> Gateway:
    """A gateway in its default mode on a free port, already accepting."""
    return start_gateway()


# --------------------------------------------------------------------------
# HTTP and WebSocket on raw sockets, for the bytes a library would hide

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def ws_accept(key: str) -> str:
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


def upgrade_request(
    origin: str | None = "http://localhost",
    method: str = "GET",
    version: str = "HTTP/1.1",
    drop: tuple[str, ...] = (),
    extra: dict[str, str] | None = None,
) -> bytes:
    """A WebSocket upgrade request, with headers dropped or replaced."""
    headers = {
        "Host": "127.0.0.1",
        "Upgrade": "websocket",
        "Connection": "Upgrade",
        "Sec-WebSocket-Key": WS_KEY,
        "Sec-WebSocket-Version": "13",
    }
    if origin is not None:
        headers["Origin"] = origin
    headers.update(extra or {})
    lines = [f"{method} / {version}"]
    lines += [f"{k}: {v}" for k, v in headers.items() if k not in drop]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class RawConn:
    """A client socket with bounded reads."""

    def __init__(self, port: int):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buf = bytearray()

    @property
    def prefix(self) -> str:
        """How console lines name this client."""
        host, port = self.sock.getsockname()
        return f"[{host}:{port}] "

    def close(self):
        self.sock.close()

    def send(self, data: bytes):
        self.sock.sendall(data)

    def _fill(self) -> bool:
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return False
        self.buf += chunk
        return True

    def read_exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            if not self._fill():
                raise EOFError(f"connection ended after {bytes(self.buf)!r}")
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_until(self, marker: bytes) -> bytes:
        while marker not in self.buf:
            if not self._fill():
                raise EOFError(f"connection ended after {bytes(self.buf)!r}")
        end = self.buf.index(marker) + len(marker)
        out = bytes(self.buf[:end])
        del self.buf[:end]
        return out

    def read_to_end(self) -> bytes:
        """Everything until the peer ends the connection (bounded by WAIT)."""
        deadline = time.monotonic() + WAIT
        try:
            while self._fill():
                if time.monotonic() > deadline:
                    raise AssertionError("connection stayed open")
        except TimeoutError:
            raise AssertionError(f"connection stayed open after {bytes(self.buf)!r}")
        out = bytes(self.buf)
        self.buf.clear()
        return out

    def read_response(self) -> tuple[int, dict[str, str], bytes]:
        """One HTTP response with a Content-Length or chunked body."""
        head = self.read_until(b"\r\n\r\n").decode("latin-1")
        status_line, *header_lines = head[:-4].split("\r\n")
        status = int(status_line.split(" ", 2)[1])
        headers = {}
        for line in header_lines:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.read_until(b"\r\n")[:-2].split(b";")[0], 16)
                if size == 0:
                    self.read_until(b"\r\n")
                    break
                body += self.read_exact(size)
                self.read_exact(2)
        else:
            body = self.read_exact(int(headers.get("content-length", "0")))
        return status, headers, body


OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def frame(
    opcode: int,
    payload: bytes = b"",
    fin: bool = True,
    rsv: int = 0,
    masked: bool = True,
    length: int | None = None,
) -> bytes:
    """A client frame; `length` overrides the announced payload length."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    size = len(payload)
    # XOR as one big integer: byte by byte is too slow for megabyte messages.
    stream = (key * (size // 4 + 1))[:size]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(
        size, "big"
    )
    return head + key + masked


def close_payload(code: int, reason: bytes = b"") -> bytes:
    return struct.pack(">H", code) + reason


class WsConn(RawConn):
    """An upgraded and greeted connection spoken frame by frame."""

    def __init__(self, port: int, origin: str = "http://localhost"):
        super().__init__(port)
        self.send(upgrade_request(origin))
        head = self.read_until(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), head
        self.greeting = self.read_frame()

    def read_frame(self) -> tuple[int, bytes]:
        """The next server frame as (opcode, payload); every one must be final
        and unmasked."""
        b0, b1 = self.read_exact(2)
        assert b0 & 0xF0 == 0x80, f"first byte {b0:#x}: not final or RSV set"
        assert b1 & 0x80 == 0, "server frames are never masked"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.read_exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.read_exact(8))[0]
        return b0 & 0x0F, self.read_exact(n)

    def ping(self, payload: bytes = b"ping") -> None:
        """Round trip that proves the connection is still served."""
        self.send(frame(OP_PING, payload))
        assert self.read_frame() == (OP_PONG, payload)

    def send_quietly(self, data: bytes):
        """Sends what the gateway may refuse halfway by closing."""
        try:
            self.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass


def other_local_addresses() -> list[str]:
    """IPv4 addresses of this machine other than 127.0.0.1."""
    try:
        out = subprocess.run(
            ["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True, timeout=WAIT
        ).stdout
    except FileNotFoundError:
        return []
    addrs = re.findall(r"\binet (\d+\.\d+\.\d+\.\d+)/", out)
    return [a for a in addrs if not a.startswith("127.")]
