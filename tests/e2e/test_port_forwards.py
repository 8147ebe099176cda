"""Port forwards: clients on the computer reach the device's servers.

The device is a network namespace joined through vexlo-tap at 10.13.37.2;
its servers run inside the namespace, the clients on this machine's
loopback. Ports are chosen free for each test.
"""

import re
import socket

import pytest

from netns import join_device, make_netns, netns_support, start_tap_tool, tap_tool_bin  # noqa: F401


TCP_SERVER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('10.13.37.2', 8000))
s.listen(1)
print('listening', flush=True)
c, peer = s.accept()
data = b''
while not data.endswith(b'END'):
    chunk = c.recv(65536)
    if not chunk:
        break
    data += chunk
c.sendall(f'{peer[0]} {len(data)}'.encode())
c.close()
"""

UDP_SERVER = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('10.13.37.2', 5000))
print('listening', flush=True)
s.settimeout(20)
for _ in range(2):
    data, peer = s.recvfrom(65535)
    s.sendto(f'{peer[0]} '.encode() + data, peer)
"""


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]



def start_server(ns, code):
    proc = ns.popen("python3", "-c", code, stdout=-1, stderr=-1, text=True)
    assert proc.stdout.readline().strip() == "listening", proc.stderr.read()
    return proc


def test_tcp_forward_reaches_the_device_from_the_gateway(start_gateway, join_device):
    port = free_port(socket.SOCK_STREAM)
    gateway = start_gateway("--forward", f"{port}:10.13.37.2:8000")
    ns = join_device(gateway)
    server = start_server(ns, TCP_SERVER)
    payload = b"x" * 200000 + b"END"
    with socket.create_connection(("127.0.0.1", port), timeout=20) as client:
        client.sendall(payload)  # early bytes wait for the device side
        answer = b""
        while chunk := client.recv(65536):
            answer += chunk
    server.wait(timeout=20)
    assert answer.decode() == f"10.13.37.1 {len(payload)}"


def test_tcp_forward_without_a_device_closes_and_says_why(start_gateway):
    port = free_port(socket.SOCK_STREAM)
    gateway = start_gateway("--forward", f"{port}:10.13.37.2:80")
    with socket.create_connection(("127.0.0.1", port), timeout=20) as client:
        client.settimeout(20)
        assert client.recv(100) == b""  # closed without data, after the dial's limit
        local = client.getsockname()
    match = gateway.stderr.wait_for(
        r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+: for incoming conn (\S+), "
        r"error dialing \"10\.13\.37\.2:80\": .+\n"
    )
    assert match.group(1) == f"{local[0]}:{local[1]}"


def test_udp_forward_round_trip(start_gateway, join_device):
    port = free_port(socket.SOCK_DGRAM)
    gateway = start_gateway("--forward", f"udp:{port}:10.13.37.2:5000")
    ns = join_device(gateway)
    server = start_server(ns, UDP_SERVER)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(10)
        replies = []
        for payload in (b"hello", b"y" * 30000):
            client.sendto(payload, ("127.0.0.1", port))
            replies.append(client.recvfrom(65535))
    server.wait(timeout=20)
    assert [data for data, _ in replies] == [b"10.13.37.1 hello", b"10.13.37.1 " + b"y" * 30000]
    assert {peer for _, peer in replies} == {("127.0.0.1", port)}


def test_a_forward_whose_port_is_taken_stops_start_up(run_vexlogw):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        result = run_vexlogw("--forward", f"{port}:10.13.37.2:80")
    assert result.returncode == 1
    assert re.search(
        rf"error setting up backend: error creating network cannot add network services: "
        rf"listen tcp :{port}: bind: .+",
        result.stderr,
    ), result.stderr
