"""The gateway on a computer of its own, between a device and a small internet.

Three network namespaces play the parts:

- "internet": 198.51.100.1/24, with an HTTP server and a DNS server that
  knows one name (www.example.test. A 198.51.100.1) and answers NXDOMAIN for
  every other;
- "computer": 198.51.100.2/24 on a veth pair to the internet, default route
  through it, resolver 198.51.100.1 (through /etc/netns/<name>/resolv.conf,
  which `ip netns exec` mounts over /etc/resolv.conf). The gateway and the
  tap tool run here, so the gateway's fixed ports (9011, 9080) are its own;
- "device": the TAP interface at 10.13.37.2/24, default route and resolver
  10.13.37.1.

All traffic stays inside these namespaces. Every process is killed, every
/etc/netns file removed and every namespace deleted (with its veth and TAP
interfaces) on every way out of a test.
"""

from __future__ import annotations

import os
import re
import secrets
import shutil
import subprocess
import sys

import pytest

from netns import TapTool, make_netns, netns_support, tap_tool_bin, wait_until  # noqa: F401
from output import CapturedProcess

WAIT = 5.0
PYTHON = sys.executable
NETNS_ETC = "/etc/netns"

INTERNET_IP = "198.51.100.1"
COMPUTER_IP = "198.51.100.2"
KNOWN_NAME = "www.example.test"
DEVICE_MAC = "24:0a:c4:00:01:10"

# The internet's servers. The DNS part prints every question it gets, so a
# test can tell which names reached the computer's resolver.
INTERNET_SERVERS = r"""
import socket, struct, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN = sys.argv[1]
KNOWN = sys.argv[2]
ADDRESS = socket.inet_aton(sys.argv[3])

def answer(query):
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack(">HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        size = query[at]
        if size > 63:
            return None
        labels.append(query[at + 1 : at + 1 + size].decode("ascii", "replace"))
        at += 1 + size
    if at + 5 > len(query):
        return None
    qtype, _ = struct.unpack(">HH", query[at + 1 : at + 5])
    question = query[12 : at + 5]
    name = ".".join(labels).lower()
    print(f"dns {name} {qtype}", flush=True)
    reply_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080
    if name != KNOWN:
        return struct.pack(">HHHHHH", ident, reply_flags | 3, 1, 0, 0, 0) + question
    if qtype != 1:
        return struct.pack(">HHHHHH", ident, reply_flags, 1, 0, 0, 0) + question
    record = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + ADDRESS
    return struct.pack(">HHHHHH", ident, reply_flags, 1, 1, 0, 0) + question + record

def serve_dns(sock):
    while True:
        query, peer = sock.recvfrom(4096)
        reply = answer(query)
        if reply:
            sock.sendto(reply, peer)

class Page(BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"{TOKEN} {self.client_address[0]}".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind((sys.argv[3], 53))
http = ThreadingHTTPServer((sys.argv[3], 80), Page)
threading.Thread(target=serve_dns, args=(dns,), daemon=True).start()
print("ready", flush=True)
http.serve_forever()
"""

# The device's web server: answers every request with the client's address.
DEVICE_HTTP = r"""
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Page(BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"device sees {self.client_address[0]}".encode()
        print(f"request from {self.client_address[0]}", flush=True)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = ThreadingHTTPServer(("10.13.37.2", 80), Page)
print("ready", flush=True)
server.serve_forever()
"""

# The device's UDP echo: prefixes each datagram with the sender's address.
DEVICE_UDP_ECHO = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.13.37.2", 5000))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(f"{peer[0]}:{peer[1]} ".encode() + data, peer)
"""

# Waits, inside a namespace, until something accepts on 127.0.0.1:PORT.
WAIT_LISTENING = r"""
import socket, sys, time
deadline = time.monotonic() + float(sys.argv[2])
while True:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=0.5).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("nothing accepts on 127.0.0.1:" + sys.argv[1])
        time.sleep(0.05)
"""


def run_in(ns, *cmd: str, timeout: float = 15) -> subprocess.CompletedProcess:
    """Runs a command inside a namespace to its end; the timeout kills it."""
    return subprocess.run(
        ["ip", "netns", "exec", ns.name, *cmd],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def curl(ns, url: str, *extra: str) -> subprocess.CompletedProcess:
    return run_in(ns, "curl", "-sS", "--connect-timeout", "3", "--max-time", "10", *extra, url)


def dig(ns, name: str, qtype: str = "A") -> tuple[str, list[tuple[str, str, str, str]]]:
    """Asks the gateway's DNS server; returns the status and the answer records."""
    result = run_in(
        ns, "dig", "@10.13.37.1", "+time=3", "+tries=2", "+noall", "+comments", "+answer",
        name, qtype,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    status = re.search(r"status: (\w+)", result.stdout)
    assert status, result.stdout
    records = re.findall(r"^(\S+)\s+(\d+)\s+IN\s+(\S+)\s+(\S+)$", result.stdout, re.M)
    return status.group(1), records


class World:
    """The three namespaces, the internet's servers, the gateway and the device."""

    def __init__(self, started, internet, computer, device, servers, token, gateway):
        self._started = started
        self.internet = internet
        self.computer = computer
        self.device = device
        self.servers = servers
        self.token = token
        self.gateway = gateway

    def dns_questions(self) -> list[str]:
        """The names the internet's DNS server was asked for, in order."""
        return re.findall(r"^dns (\S+) \d+$", self.servers.stdout.text, re.M)

    def start_ready(self, ns, *cmd: str) -> CapturedProcess:
        """Starts a program in a namespace, killed with the world."""
        return _start_ready(self._started, ns, *cmd)


def _write_resolver(ns, nameserver: str, written: list[str]):
    directory = os.path.join(NETNS_ETC, ns.name)
    os.makedirs(directory, exist_ok=True)
    written.append(directory)
    with open(os.path.join(directory, "resolv.conf"), "w") as f:
        f.write(f"nameserver {nameserver}\n")


def _start(started: list, binary: str, args: list[str]) -> CapturedProcess:
    proc = CapturedProcess(binary, args)
    started.append(proc)
    return proc


def _start_ready(started: list, ns, *cmd: str) -> CapturedProcess:
    """Starts a program inside a namespace and waits for its "ready" line."""
    proc = _start(started, "ip", ["netns", "exec", ns.name, *cmd])
    if not proc.stdout.wait_for_text("ready\n", WAIT):
        raise AssertionError(f"{cmd[-1][:60]!r} is not ready:\n{proc.stderr.text}")
    return proc


def _add_veth(computer, internet):
    # Made inside the namespaces, so nothing is left in this one if a test dies.
    subprocess.run(
        ["ip", "-n", computer.name, "link", "add", "wan0", "type", "veth", "peer", "name",
         "wan0", "netns", internet.name],
        check=True, capture_output=True, timeout=WAIT,
    )
    for ns, address in ((internet, INTERNET_IP), (computer, COMPUTER_IP)):
        for cmd in (["addr", "add", f"{address}/24", "dev", "wan0"], ["link", "set", "wan0", "up"]):
            subprocess.run(["ip", "-n", ns.name, *cmd], check=True, capture_output=True,
                           timeout=WAIT)
    subprocess.run(
        ["ip", "-n", computer.name, "route", "add", "default", "via", INTERNET_IP],
        check=True, capture_output=True, timeout=WAIT,
    )


@pytest.fixture
def needs_tools():
    missing = [tool for tool in ("curl", "dig") if not shutil.which(tool)]
    if missing:
        pytest.skip(f"{' and '.join(missing)} not installed")


@pytest.fixture
def make_world(needs_tools, vexlogw_bin, tap_tool_bin, make_netns):
    """make_world(*gateway_args) -> World, with the gateway serving and the
    device joined. Depends on make_netns, so its processes and files are gone
    before the namespaces are deleted."""
    started: list[CapturedProcess] = []
    written: list[str] = []

    def make(*gateway_args: str) -> World:
        internet, computer, device = make_netns(), make_netns(), make_netns()
        _add_veth(computer, internet)
        _write_resolver(computer, INTERNET_IP, written)
        _write_resolver(device, "10.13.37.1", written)

        token = secrets.token_hex(8)
        servers = _start_ready(
            started, internet, PYTHON, "-c", INTERNET_SERVERS, token, KNOWN_NAME, INTERNET_IP
        )
        gateway = _start(
            started, "ip", ["netns", "exec", computer.name, vexlogw_bin, *gateway_args]
        )
        listening = run_in(computer, PYTHON, "-c", WAIT_LISTENING, "9011", str(WAIT))
        assert listening.returncode == 0, listening.stderr + gateway.stderr.text

        tool = TapTool(
            "ip",
            ["netns", "exec", computer.name, tap_tool_bin, "--url", "ws://127.0.0.1:9011/",
             "--netns", device.name, "--mac", DEVICE_MAC, "--address", "10.13.37.2/24", "--up"],
        )
        started.append(tool)
        tool.wait_ready()
        subprocess.run(
            ["ip", "-n", device.name, "route", "replace", "default", "via", "10.13.37.1"],
            check=True, capture_output=True, timeout=WAIT,
        )
        return World(started, internet, computer, device, servers, token, gateway)

    yield make
    for proc in reversed(started):
        proc.kill()
    for directory in written:
        shutil.rmtree(directory, ignore_errors=True)
    try:
        os.rmdir(NETNS_ETC)  # only when no one else keeps files there
    except OSError:
        pass


def test_device_reaches_the_internet_by_address_and_by_name(make_world):
    world = make_world()
    by_address = curl(world.device, f"http://{INTERNET_IP}/")
    assert by_address.returncode == 0, by_address.stderr
    # The internet sees the computer's address: the device's own stays inside.
    assert by_address.stdout == f"{world.token} {COMPUTER_IP}"

    by_name = curl(world.device, f"http://{KNOWN_NAME}/")
    assert by_name.returncode == 0, by_name.stderr + world.gateway.stderr.text
    assert by_name.stdout == f"{world.token} {COMPUTER_IP}"
    assert KNOWN_NAME in world.dns_questions()


def test_names_outside_the_zone_go_to_the_computers_resolver(make_world):
    world = make_world()
    cases = [
        # name, status, addresses, whether the internet's server is asked
        (f"{KNOWN_NAME}.", "NOERROR", [INTERNET_IP], True),
        ("nosuch.example.test.", "NXDOMAIN", [], True),
        ("gateway.vexlo.internal.", "NOERROR", ["10.13.37.1"], False),
    ]
    for name, status, addresses, upstream in cases:
        got_status, records = dig(world.device, name)
        assert (got_status, [r[3] for r in records]) == (status, addresses), name
        for owner, ttl, rtype, _ in records:
            assert (owner, ttl, rtype) == (name, "0", "A"), name
        asked = name.rstrip(".") in world.dns_questions()
        assert asked == upstream, (name, world.dns_questions())


def test_the_internet_reaches_the_device_only_through_the_forward(make_world):
    world = make_world()
    device_server = world.start_ready(world.device, PYTHON, "-c", DEVICE_HTTP)
    try:
        # No route at all: refused by the internet's own kernel at once.
        direct = curl(world.internet, "http://10.13.37.2/")
        assert direct.returncode == 7, direct.stdout + direct.stderr  # could not connect

        # Routed to the computer, the packets still find no way in: the
        # virtual network is no network of the computer's kernel.
        subprocess.run(
            ["ip", "-n", world.internet.name, "route", "add", "10.13.37.0/24", "via",
             COMPUTER_IP],
            check=True, capture_output=True, timeout=WAIT,
        )
        routed = curl(world.internet, "http://10.13.37.2/")
        assert routed.returncode in (7, 28), routed.stdout + routed.stderr  # refused or silent

        # The default forward listens on every interface of the computer.
        forwarded = curl(world.internet, f"http://{COMPUTER_IP}:9080/")
        assert forwarded.returncode == 0, forwarded.stderr + world.gateway.stderr.text
        assert forwarded.stdout == "device sees 10.13.37.1"
    finally:
        device_server.kill()
    assert device_server.stdout.text == "ready\nrequest from 10.13.37.1\n"


def test_default_forward_reaches_port_80_of_the_device_from_the_gateway(make_world):
    world = make_world()  # no --forward: only the default :9080 -> 10.13.37.2:80
    device_server = world.start_ready(world.device, PYTHON, "-c", DEVICE_HTTP)
    try:
        result = curl(world.computer, "http://127.0.0.1:9080/")
    finally:
        device_server.kill()
    assert result.returncode == 0, result.stderr + world.gateway.stderr.text
    assert result.stdout == "device sees 10.13.37.1"


UDP_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
for payload in (b"hello", b"z" * 20000):
    s.sendto(payload, ("127.0.0.1", 5000))
    data, peer = s.recvfrom(65535)
    head, _, body = data.partition(b" ")
    ok = body == payload
    print(f"{head.decode()} {len(body)} {ok} {peer[0]}:{peer[1]}", flush=True)
"""


def test_udp_forward_on_port_5000_carries_datagrams_both_ways(make_world):
    world = make_world("--forward", "udp:5000:10.13.37.2:5000")
    echo = world.start_ready(world.device, PYTHON, "-c", DEVICE_UDP_ECHO)
    try:
        result = run_in(world.computer, PYTHON, "-c", UDP_CLIENT)
    finally:
        echo.kill()
    assert result.returncode == 0, result.stderr + world.gateway.stderr.text
    lines = [line.split() for line in result.stdout.splitlines()]
    assert [line[1:] for line in lines] == [
        ["5", "True", "127.0.0.1:5000"],
        ["20000", "True", "127.0.0.1:5000"],
    ]
    # Both datagrams came from the gateway, through one association.
    senders = {line[0] for line in lines}
    assert len(senders) == 1 and senders.pop().startswith("10.13.37.1:"), lines
