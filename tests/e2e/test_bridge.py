"""Bridge mode on Linux: the gateway's TAP interface in a namespace of its own.

Each test starts `vexlogw --bridge` inside a namespace it makes, so the
gateway's `vexlo0` appears there and nowhere else; the test gives it
10.77.0.1/24. A simulated device is the kernel of a second namespace, joined
to the gateway by the tap tool (run in the gateway's namespace, where the
gateway listens on 127.0.0.1) with 10.77.0.2/24. Pages that the test speaks
itself connect from the gateway's namespace too. Deleting the namespaces
removes every interface and process the tests made; every wait is bounded.
"""

from __future__ import annotations

import contextlib
import ctypes
import hashlib
import os
import re
import socket
import struct
import subprocess

import pytest

from conftest import OP_TEXT, USAGE, Gateway, WsConn, frame, free_port
from netns import TapTool, make_netns, netns_support, tap_tool_bin, wait_until  # noqa: F401

WAIT = 5.0
GW_ADDR = "10.77.0.1"
DEV_ADDR = "10.77.0.2"

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def in_netns(name: str):
    """Runs the block with this thread in namespace `name`; sockets made in
    it stay there afterwards."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(target, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns into {name}")
        try:
            yield
        finally:
            if _libc.setns(own, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)


class Bridge:
    """A bridge-mode gateway running in its own namespace."""

    def __init__(self, ns, binary: str, capture: str | None):
        self.ns = ns
        self.port = free_port()
        self.capture = capture
        args = ["netns", "exec", ns.name, binary, "--bridge", "--listenPort", str(self.port)]
        if capture:
            args += ["--captureFile", capture]
        self.gw = Gateway("ip", args, self.port)
        self.gw.stdout.wait_for(r"^Created a TAP interface with name: vexlo0\n")
        if capture:
            self.gw.stdout.wait_for(r"^PCAP capture enabled: " + re.escape(capture) + r"\n")
        wait_until(self._accepting, what="the gateway to accept")

    def _accepting(self) -> bool:
        if self.gw.proc.poll() is not None:
            raise AssertionError(f"gateway ended:\n{self.gw.stderr.text}")
        with in_netns(self.ns.name):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                return False

    def bring_up(self):
        self.ns.exec("ip", "addr", "add", f"{GW_ADDR}/24", "dev", "vexlo0")
        self.ns.exec("ip", "link", "set", "vexlo0", "up")

    def page(self) -> WsConn:
        with in_netns(self.ns.name):
            return WsConn(self.port)

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/"


@pytest.fixture
def start_bridge(make_netns, vexlogw_bin, tmp_path):
    started: list[Bridge] = []

    def start(capture: bool = True) -> Bridge:
        ns = make_netns()
        bridge = Bridge(ns, vexlogw_bin, str(tmp_path / "bridge.pcap") if capture else None)
        started.append(bridge)
        return bridge

    yield start
    for bridge in started:
        bridge.gw.stop()


@pytest.fixture
def join_device(tap_tool_bin, make_netns):
    """join_device(bridge, ns) -> TapTool: the kernel of `ns` as a device with
    DEV_ADDR, its tap tool running in the gateway's namespace."""
    tools: list[TapTool] = []

    def join(bridge: Bridge, ns) -> TapTool:
        tool = TapTool(
            "ip",
            ["netns", "exec", bridge.ns.name, tap_tool_bin, "--url", bridge.url,
             "--netns", ns.name, "--address", f"{DEV_ADDR}/24", "--up"],
        )
        tools.append(tool)
        tool.wait_ready()
        return tool

    yield join
    for tool in tools:
        tool.kill()


def ping(ns) -> subprocess.CompletedProcess:
    return ns.exec("ping", "-c", "2", "-i", "0.2", "-W", "2", GW_ADDR, check=False)


def pcap_records(path: str) -> tuple[bytes, list[bytes]]:
    data = open(path, "rb").read()
    header, records, at = data[:24], [], 24
    while at + 16 <= len(data):
        incl, orig = struct.unpack_from("<II", data, at + 8)
        assert incl == orig
        records.append(data[at + 16 : at + 16 + incl])
        at += 16 + incl
    assert at == len(data), "the file ends inside a record"
    return header, records


def test_device_pings_and_fetches_through_the_bridge(start_bridge, join_device, make_netns, tmp_path):
    bridge = start_bridge()
    assert bridge.ns.link("vexlo0")["ifname"] == "vexlo0"
    bridge.bring_up()
    device = make_netns()
    join_device(bridge, device)

    result = ping(device)
    assert result.returncode == 0, result.stdout + result.stderr

    served = tmp_path / "served"
    served.mkdir()
    body = os.urandom(200_000)
    (served / "blob").write_bytes(body)
    server = bridge.ns.popen(
        "/usr/bin/python3", "-m", "http.server", "8000", "--bind", GW_ADDR,
        "--directory", str(served), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        def listening():
            with in_netns(bridge.ns.name):
                try:
                    socket.create_connection((GW_ADDR, 8000), timeout=0.5).close()
                    return True
                except OSError:
                    return False

        wait_until(listening, what="the HTTP server")
        fetched = subprocess.run(
            ["ip", "netns", "exec", device.name, "curl", "-sS", "--max-time", "10",
             f"http://{GW_ADDR}:8000/blob"],
            capture_output=True, timeout=15, stdin=subprocess.DEVNULL,
        )
        assert fetched.returncode == 0, fetched.stderr
        assert hashlib.sha256(fetched.stdout).digest() == hashlib.sha256(body).digest()
    finally:
        server.kill()
        server.wait(WAIT)

    header, records = pcap_records(bridge.capture)
    assert struct.unpack("<IHHiIII", header) == (0xA1B2C3D4, 2, 4, 0, 0, 65536, 1)
    read = subprocess.run(
        ["tshark", "-r", bridge.capture, "-Y", "icmp", "-T", "fields", "-e", "eth.type",
         "-e", "ip.src", "-e", "ip.dst", "-e", "icmp.type"],
        capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL,
    )
    assert read.returncode == 0, read.stderr
    seen = {tuple(line.split("\t")) for line in read.stdout.splitlines()}
    assert ("0x0800", DEV_ADDR, GW_ADDR, "8") in seen, read.stdout
    assert ("0x0800", GW_ADDR, DEV_ADDR, "0") in seen, read.stdout
    assert len(records) > 100  # the fetch went through the capture too


def test_text_message_is_printed_as_decimal_bytes(start_bridge):
    bridge = start_bridge(capture=False)
    page = bridge.page()
    page.send(frame(OP_TEXT, b"hi"))
    bridge.gw.stdout.wait_for(re.escape(f"{page.prefix}Incoming message: [104 105]\n"))
    page.ping()  # no reply to the text came before the pong
    page.close()


def _drain(page: WsConn, into: list[bytes]):
    """Moves whole binary frames that have arrived into `into`."""
    page.sock.settimeout(0.05)
    try:
        while page._fill():
            pass
    except (TimeoutError, BlockingIOError):
        pass
    buf = page.buf
    while len(buf) >= 2:
        n, head = buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                break
            n, head = struct.unpack(">H", buf[2:4])[0], 4
        if len(buf) < head + n:
            break
        assert buf[0] == 0x82
        into.append(bytes(buf[head : head + n]))
        del buf[: head + n]


def test_two_pages_each_get_frames_and_none_twice(start_bridge):
    bridge = start_bridge(capture=False)
    bridge.bring_up()
    # A neighbour that is never asked for: the frames are only ours.
    bridge.ns.exec("ip", "neigh", "add", "10.77.0.99", "lladdr", "02:00:00:00:00:99",
                   "dev", "vexlo0", "nud", "permanent")
    pages = [bridge.page(), bridge.page()]
    with in_netns(bridge.ns.name):
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    count = 20
    with sender:
        for i in range(count):
            sender.sendto(b"seq-%02d" % i, ("10.77.0.99", 9999))
    got: list[list[bytes]] = [[], []]

    def all_arrived():
        for page, frames in zip(pages, got):
            _drain(page, frames)
        return sum(map(len, got)) >= count

    wait_until(all_arrived, what="every frame at one of the pages")
    seqs = [f[-6:] for frames in got for f in frames]
    assert sorted(seqs) == [b"seq-%02d" % i for i in range(count)]
    assert got[0] and got[1], [len(g) for g in got]
    for page in pages:
        page.close()


def test_page_leaving_leaves_the_device_for_the_next(start_bridge, join_device, make_netns):
    bridge = start_bridge()
    bridge.bring_up()
    device = make_netns()
    first = join_device(bridge, device)
    assert ping(device).returncode == 0
    assert first.stop() == 0
    join_device(bridge, device)
    result = ping(device)
    assert result.returncode == 0, result.stdout + result.stderr
    assert bridge.gw.proc.poll() is None


def test_start_without_tun_permission_fails(make_netns, vexlogw_bin):
    ns = make_netns()
    result = subprocess.run(
        ["ip", "netns", "exec", ns.name, "setpriv", "--reuid=65534", "--regid=65534",
         "--clear-groups", vexlogw_bin, "--bridge", "--listenPort", str(free_port())],
        capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 1, result.stderr
    message = result.stderr.split("\n", 1)[0][len("Error: "):]
    assert result.stderr == f"Error: {message}\n{USAGE}\n{message}\n"
    assert message.startswith("error setting up backend: error creating TAP interface: "), message
    assert "permission refused" in message
    assert "Listening on TCP Port" in result.stdout  # the banner came first
    assert "Created a TAP interface" not in result.stdout
