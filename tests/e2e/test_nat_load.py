"""Outbound forwarding under load, on a lossy link and against a slow reader.

Each device is a network namespace joined through vexlo-tap; the computer's
side is a server on this machine's loopback, which the device reaches at
10.13.37.254. Loss and reordering come from the tap tool's fault options with
a fixed seed, so a failing run can be replayed. Every transfer is checked by
its SHA-256 and bounded by a generous time limit that only catches a hang.
"""

from __future__ import annotations

import hashlib
import os
import random
import shutil
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler

import pytest

from netns import make_netns, netns_support, start_tap_tool, tap_tool_bin  # noqa: F401
from servers import serve_http

MIB = 1024 * 1024

# Liveness bound for one bulk transfer; far above what a loaded machine needs.
TRANSFER_LIMIT = 90.0

# Both directions lose 3 % of the frames and swap 2 % with their successor.
LOSSY_LINK = (
    "--drop-in", "0.03", "--drop-out", "0.03",
    "--reorder-in", "0.02", "--reorder-out", "0.02",
    "--seed", "20240611",
)
LINKS = {"clean": (), "lossy": LOSSY_LINK}

# Bytes per bulk transfer. Without selective acknowledgements most losses end
# in a retransmission time-out, so the lossy link carries a few hundred KB/s;
# a few MB there still make well over a hundred losses per direction.
BULK = {"clean": 50 * MIB, "lossy": 4 * MIB}
# What the half-closing client gets back after its request.
HALF_CLOSE_RESPONSE = {"clean": 8 * MIB, "lossy": 4 * MIB}

DEVICE_ADDRESS = "10.13.37.2"
HOST_ADDRESS = "10.13.37.254"
PYTHON = sys.executable


def payload(seed: int, size: int) -> bytes:
    """Reproducible bytes, so both sides can know them without sending them."""
    return random.Random(seed).randbytes(size)


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def run_in(ns, *cmd: str, timeout: float = TRANSFER_LIMIT) -> subprocess.CompletedProcess:
    """Runs a command in a namespace to its end; kills it when it outlives `timeout`."""
    proc = ns.popen(*cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        raise AssertionError(f"{cmd[0]} still running after {timeout} s:\n{stdout}\n{stderr}")
    return subprocess.CompletedProcess(cmd, proc.returncode, stdout, stderr)


def join_with(gateway, make_netns, start_tap_tool, *tool_args: str):
    """A new namespace joined to the gateway as the device at DEVICE_ADDRESS,
    its tap tool started with `tool_args` too."""
    ns = make_netns()
    start_tap_tool(f"ws://127.0.0.1:{gateway.port}/", ns, "--mac", "24:0a:c4:00:01:10",
                   "--address", f"{DEVICE_ADDRESS}/24", "--up", *tool_args)
    return ns


# --------------------------------------------------------------------------
# Computer-side servers


class Handler(BaseHTTPRequestHandler):
    """GET /<seed>/<size> sends payload(seed, size); PUT answers the body's SHA-256."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 (the server's naming)
        _, seed, size = self.path.split("/")
        body = payload(int(seed), int(size))
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):  # noqa: N802
        left = int(self.headers["Content-Length"])
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, MIB))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        answer = digest.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


@pytest.fixture
def http_port():
    with serve_http(Handler) as port:
        yield port


class OneShotServer:
    """A raw TCP listener on 127.0.0.1 that serves one connection on a thread
    with `serve(conn)` and keeps what it returns or raises."""

    def __init__(self, serve, rcvbuf: int | None = None):
        self.listener = socket.socket()
        if rcvbuf is not None:
            # Set before listen so the accepted socket starts with it.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(TRANSFER_LIMIT)
        self.port = self.listener.getsockname()[1]
        self.result = None
        self.error: BaseException | None = None
        self._serve = serve
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(TRANSFER_LIMIT)
                self.result = self._serve(conn)
        except BaseException as e:  # reported by join()
            self.error = e

    def join(self, timeout: float = TRANSFER_LIMIT):
        self._thread.join(timeout)
        self.listener.close()
        assert not self._thread.is_alive(), "the computer-side server is still busy"
        if self.error is not None:
            raise AssertionError(f"computer-side server failed: {self.error!r}")
        return self.result


def read_to_end(conn: socket.socket, digest) -> int:
    total = 0
    while chunk := conn.recv(MIB):
        digest.update(chunk)
        total += len(chunk)
    return total


# --------------------------------------------------------------------------
# 1. Integrity, on a clean and on a lossy link


HALF_CLOSE_CLIENT = """
import hashlib, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
s.sendall(sys.argv[3].encode())
s.shutdown(socket.SHUT_WR)
digest, total = hashlib.sha256(), 0
while chunk := s.recv(1 << 20):
    digest.update(chunk)
    total += len(chunk)
print(total, digest.hexdigest())
"""


def check_download(ns, http_port, tmp_path, link):
    got = tmp_path / "download"
    size = BULK[link]
    result = run_in(ns, "curl", "-sS", "--max-time", str(TRANSFER_LIMIT), "-o", str(got),
                    f"http://{HOST_ADDRESS}:{http_port}/1/{size}")
    assert result.returncode == 0, result.stderr
    assert sha256(got.read_bytes()) == sha256(payload(1, size))


def check_upload(ns, http_port, tmp_path, link):
    sent = tmp_path / "upload"
    data = payload(2, BULK[link])
    sent.write_bytes(data)
    result = run_in(ns, "curl", "-sS", "--max-time", str(TRANSFER_LIMIT), "-T", str(sent),
                    f"http://{HOST_ADDRESS}:{http_port}/up")
    assert result.returncode == 0, result.stderr
    assert result.stdout == sha256(data)


def check_half_close(ns, http_port, tmp_path, link):
    request = "send-it-all"
    size = HALF_CLOSE_RESPONSE[link]

    def serve(conn):
        received = b""
        while chunk := conn.recv(65536):  # until the device's half-close
            received += chunk
        conn.sendall(payload(3, size))
        return received

    server = OneShotServer(serve)
    result = run_in(ns, PYTHON, "-c", HALF_CLOSE_CLIENT, HOST_ADDRESS, str(server.port), request)
    assert server.join() == request.encode()
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{size} {sha256(payload(3, size))}\n"


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("check", [check_download, check_upload, check_half_close],
                         ids=["download", "upload", "half-close"])
def test_bulk_transfers_arrive_intact(gateway, make_netns, start_tap_tool, http_port, tmp_path,
                                      check, link):
    ns = join_with(gateway, make_netns, start_tap_tool, *LINKS[link])
    check(ns, http_port, tmp_path, link)


# --------------------------------------------------------------------------
# 2. Flow control against a slow reader on the computer

SLOW_RATE = 1 * MIB  # bytes per second while the reader is slow
SLOW_SECONDS = 10.0
# Far more than the device's send buffer, the gateway's rings and both
# loopback sockets hold together, so the device must wait for the reader.
FLOW_UPLOAD = 32 * MIB
# Liveness bound once the reader reads at full speed again.
DRAIN_LIMIT = 60.0

UPLOAD_CLIENT = """
import socket, sys
data = open(sys.argv[3], "rb").read()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=120)
s.sendall(data)
s.close()
"""


def tcp_segments(capture, port: int) -> list[tuple[str, bool, int, bool]]:
    """(source address, SYN, window, retransmitted) of each segment to or from `port`.

    Only the IP and TCP dissectors run: the payload is test bytes, and a
    dissector that a random port number happens to select could spend minutes
    reassembling 32 MB of them as its own protocol.
    """
    fields = ["ip.src", "tcp.flags.syn", "tcp.window_size", "tcp.analysis.retransmission",
              "tcp.analysis.fast_retransmission", "tcp.analysis.spurious_retransmission"]
    result = subprocess.run(
        ["tshark", "-n", "-r", str(capture), "--disable-protocol", "ALL",
         "--enable-protocol", "frame", "--enable-protocol", "ip", "--enable-protocol", "tcp",
         "-Y", f"tcp.port == {port}", "-T", "fields", "-E", "separator=,",
         *[arg for field in fields for arg in ("-e", field)]],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    segments = []
    for line in result.stdout.splitlines():
        source, syn, window, *retransmission = line.split(",")
        segments.append((source, syn == "1", int(window), any(retransmission)))
    return segments


def test_a_slow_reader_shrinks_the_window_instead_of_losing_data(
    start_gateway, make_netns, start_tap_tool, tmp_path
):
    if not shutil.which("tshark"):
        pytest.fail("tshark is not installed (scripts/deps.sh installs it)")
    capture = tmp_path / "flow.pcap"
    gateway = start_gateway("--captureFile", str(capture))
    ns = join_with(gateway, make_netns, start_tap_tool)
    # Only a dropped segment may make the device retransmit: a longer least
    # time-out keeps a gateway that a loaded machine holds up for a moment
    # (sanitizer builds) from counting as one.
    ns.exec("ip", "route", "add", f"{HOST_ADDRESS}/32", "dev", "vexlo0", "rto_min", "1s")
    data = payload(4, FLOW_UPLOAD)
    upload = tmp_path / "upload"
    upload.write_bytes(data)
    client = None

    def serve(conn):
        digest, total = hashlib.sha256(), 0
        start = time.monotonic()
        while (elapsed := time.monotonic() - start) < SLOW_SECONDS:
            ahead = total / SLOW_RATE - elapsed
            if ahead > 0:
                time.sleep(min(ahead, SLOW_SECONDS - elapsed))
                continue
            chunk = conn.recv(64 * 1024)
            if not chunk:
                break
            digest.update(chunk)
            total += len(chunk)
        slow_total = total
        # Whether the device was still sending when the reader sped up.
        client_waiting = client is not None and client.poll() is None
        conn.settimeout(DRAIN_LIMIT)
        total += read_to_end(conn, digest)
        return slow_total, client_waiting, total, digest.hexdigest()

    # A small receive buffer on the computer's side, so the reader's pace
    # reaches the gateway at once rather than after megabytes.
    server = OneShotServer(serve, rcvbuf=64 * 1024)
    client = ns.popen(PYTHON, "-c", UPLOAD_CLIENT, HOST_ADDRESS, str(server.port), str(upload),
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        slow_total, client_waiting, total, digest = server.join(SLOW_SECONDS + DRAIN_LIMIT + 30)
        _, stderr = client.communicate(timeout=DRAIN_LIMIT)
    finally:
        if client.poll() is None:
            client.kill()
            client.communicate()
    assert client.returncode == 0, stderr
    assert (total, digest) == (FLOW_UPLOAD, sha256(data))
    # The reader really was the bottleneck: the device still had data to send
    # after the slow phase, so the gateway did not just take it all in.
    assert slow_total < FLOW_UPLOAD / 2
    assert client_waiting, "the upload ended while the reader was still slow"

    segments = tcp_segments(capture, server.port)
    retransmitted = [n for n, (source, _, _, again) in enumerate(segments)
                     if source == DEVICE_ADDRESS and again]
    assert retransmitted == [], "the gateway dropped data inside the window it advertised"
    windows = [window for source, syn, window, _ in segments if source == HOST_ADDRESS and not syn]
    assert windows, "no segments of the upload in the capture"
    assert min(windows) <= 1460, f"smallest advertised window {min(windows)}"


# --------------------------------------------------------------------------
# 3. Many devices at once

DEVICES = 50
DEVICE_FILE = 200 * 1024
# Liveness bound for each phase (tools ready, leases, fetches) of all devices.
PHASE_LIMIT = 60.0

# udhcpc hands the lease to this script in its environment; the script is the
# one that configures the interface.
LEASE_SCRIPT = """#!/bin/sh
[ "$1" = bound ] || exit 0
ip addr add "$ip/$mask" dev "$interface" && echo "$ip" > "$LEASE_FILE"
"""


def run_all(jobs, limit: float) -> list[subprocess.CompletedProcess]:
    """Runs (namespace, command, environment) jobs at once and waits for all,
    at most `limit` seconds in total; kills whatever is left on the way out."""
    procs = []
    try:
        for ns, cmd, env in jobs:
            procs.append(ns.popen(*cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=env))
        deadline = time.monotonic() + limit
        results = []
        for (ns, cmd, _), proc in zip(jobs, procs):
            try:
                stdout, stderr = proc.communicate(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{cmd[0]} in {ns.name} still running after {limit} s")
            results.append(subprocess.CompletedProcess(cmd, proc.returncode, stdout, stderr))
        return results
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()


def test_fifty_devices_lease_addresses_and_fetch_at_once(
    gateway, make_netns, start_tap_tool, http_port, tmp_path
):
    if not shutil.which("busybox"):
        pytest.fail("busybox is not installed (scripts/deps.sh installs it)")
    script = tmp_path / "lease.sh"
    script.write_text(LEASE_SCRIPT)
    script.chmod(0o755)

    with ThreadPoolExecutor(max_workers=8) as pool:
        namespaces = list(pool.map(lambda _: make_netns(), range(DEVICES)))
    url = f"ws://127.0.0.1:{gateway.port}/"
    tools = [start_tap_tool(url, ns, "--mac", f"24:0a:c4:00:02:{i:02x}", "--up", ready=False)
             for i, ns in enumerate(namespaces)]
    deadline = time.monotonic() + PHASE_LIMIT
    for tool in tools:
        tool.wait_ready(max(0.1, deadline - time.monotonic()))

    lease_files = [tmp_path / f"lease-{i}" for i in range(DEVICES)]
    dhcp = run_all(
        [(ns, ("busybox", "udhcpc", "-i", "vexlo0", "-f", "-q", "-n", "-t", "10", "-T", "2",
               "-s", str(script)), dict(os.environ, LEASE_FILE=str(lease)))
         for ns, lease in zip(namespaces, lease_files)],
        PHASE_LIMIT,
    )
    failed = [r.stdout + r.stderr for r in dhcp if r.returncode != 0]
    assert not failed, f"{len(failed)} devices got no lease, first:\n{failed[0]}"
    leased = [lease.read_text().strip() for lease in lease_files]
    # New hardware addresses get the free addresses from .3 on, one each.
    assert sorted(leased, key=socket.inet_aton) == [f"10.13.37.{n}" for n in range(3, 3 + DEVICES)]

    # Each device fetches bytes of its own, so crossed connections show too.
    got = [tmp_path / f"got-{i}" for i in range(DEVICES)]
    fetches = run_all(
        [(ns, ("curl", "-sS", "--max-time", str(PHASE_LIMIT), "--retry", "0", "-o", str(path),
               f"http://{HOST_ADDRESS}:{http_port}/{100 + i}/{DEVICE_FILE}"), None)
         for i, (ns, path) in enumerate(zip(namespaces, got))],
        PHASE_LIMIT,
    )
    failed = [f"{leased[i]}: {r.stderr}" for i, r in enumerate(fetches) if r.returncode != 0]
    assert not failed, f"{len(failed)} fetches failed:\n" + "\n".join(failed[:5])
    wrong = [leased[i] for i, path in enumerate(got)
             if sha256(path.read_bytes()) != sha256(payload(100 + i, DEVICE_FILE))]
    assert not wrong, f"devices that got wrong bytes: {wrong}"
