"""vexlo-tap: the kernel in a namespace as the device, a stand-in server as the gateway.

Run as root after a build:

    VEXLOGW_TAP_BIN=/work/main/build/test/tools/vexlo-tap/vexlo-tap \
        /usr/bin/python3 -m pytest tests/e2e/test_tap_tool.py
"""

from __future__ import annotations

import shutil
import signal
import socket
import struct
import subprocess
import sys

import pytest

from netns import (  # noqa: F401  (fixtures are offered by being imported)
    WAIT,
    FrameServer,
    Namespace,
    frame_server,
    make_frame_server,
    make_netns,
    netns,
    netns_support,
    start_tap_tool,
    tap_tool_bin,
    wait_until,
)

DEVICE_MAC = "24:0a:c4:00:01:22"
DEVICE_IP = "10.13.37.2"
GATEWAY_MAC = "02:00:00:00:00:01"
GATEWAY_IP = "10.13.37.1"
TAP = "vexlo0"
DEVICE_ARGS = ("--tap", TAP, "--mac", DEVICE_MAC, "--address", f"{DEVICE_IP}/24", "--up")


def mac(text: str) -> bytes:
    return bytes.fromhex(text.replace(":", ""))


def ethertype(frame: bytes) -> int | None:
    return int.from_bytes(frame[12:14], "big") if len(frame) >= 14 else None


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def is_arp_request(frame: bytes) -> bool:
    return ethertype(frame) == 0x0806 and len(frame) >= 42 and frame[20:22] == b"\0\1"


def arp_reply(request: bytes, sender_mac: bytes) -> bytes:
    """The answer of the host that owns the address the request asks for."""
    asker_mac, asker_ip, wanted_ip = request[22:28], request[28:32], request[38:42]
    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + sender_mac + wanted_ip + asker_mac + asker_ip
    return asker_mac + sender_mac + b"\x08\x06" + arp


def icmp_offset(frame: bytes) -> int:
    return 14 + (frame[14] & 0x0F) * 4


def is_echo_request(frame: bytes) -> bool:
    return (
        ethertype(frame) == 0x0800
        and frame[14 + 9] == 1
        and len(frame) > icmp_offset(frame)
        and frame[icmp_offset(frame)] == 8
    )


def echo_reply(request: bytes) -> bytes:
    """The reply to an ICMP echo request frame, addresses swapped."""
    start = icmp_offset(request)
    total = int.from_bytes(request[16:18], "big")
    ip = bytearray(request[14:start])
    ip[12:16], ip[16:20] = request[30:34], request[26:30]
    ip[8] = 64
    ip[10:12] = b"\0\0"
    ip[10:12] = checksum(bytes(ip)).to_bytes(2, "big")
    icmp = bytearray(request[start : 14 + total])
    icmp[0] = 0
    icmp[2:4] = b"\0\0"
    icmp[2:4] = checksum(bytes(icmp)).to_bytes(2, "big")
    return request[6:12] + request[0:6] + b"\x08\x00" + bytes(ip) + bytes(icmp)


def ping_command(address: str) -> list[str]:
    if shutil.which("ping"):
        return ["ping", "-n", "-c", "1", "-W", str(int(WAIT)), address]
    return ["busybox", "ping", "-c", "1", "-W", str(int(WAIT)), address]


def test_ping_round_trip(netns: Namespace, frame_server: FrameServer, start_tap_tool):
    start_tap_tool(frame_server.url, netns, *DEVICE_ARGS)
    assert frame_server.origin == "http://localhost"

    ping = netns.popen(*ping_command(GATEWAY_IP))
    try:
        request = frame_server.wait_frame(is_arp_request, what="an ARP request")
        assert request[0:6] == b"\xff" * 6
        assert request[6:12] == mac(DEVICE_MAC)
        assert request[28:32] == socket.inet_aton(DEVICE_IP)
        assert request[38:42] == socket.inet_aton(GATEWAY_IP)

        frame_server.send(arp_reply(request, mac(GATEWAY_MAC)))
        echo = frame_server.wait_frame(is_echo_request, what="an ICMP echo request")
        assert echo[0:6] == mac(GATEWAY_MAC)
        assert echo[6:12] == mac(DEVICE_MAC)
        assert echo[30:34] == socket.inet_aton(GATEWAY_IP)

        frame_server.send(echo_reply(echo))
        assert ping.wait(WAIT) == 0
    finally:
        if ping.poll() is None:
            ping.kill()
            ping.wait(WAIT)
    assert netns.neighbour(GATEWAY_IP) == GATEWAY_MAC


# --------------------------------------------------------------------------
# Faults. "out" frames are UDP broadcasts numbered in their payload; "in"
# frames are broadcasts of a local experimental EtherType that the kernel
# counts and drops.

SEQ = b"vexlo-seq-"


def sequence_number(frame: bytes) -> int | None:
    if ethertype(frame) != 0x0800 or frame[14 + 9] != 17:
        return None
    payload = frame[icmp_offset(frame) + 8 :]
    return int(payload[len(SEQ) :]) if payload.startswith(SEQ) else None


def send_numbered_broadcasts(ns: Namespace, count: int):
    script = (
        "import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
        f"for i in range({count}):\n"
        f"    s.sendto({SEQ!r} + str(i).encode(), ('10.13.37.255', 9))\n"
    )
    ns.exec(sys.executable, "-c", script)


OUT_FRAMES = 7


@pytest.mark.parametrize(
    "args, expected",
    [
        pytest.param((), list(range(OUT_FRAMES)), id="none"),
        pytest.param(("--drop-out", "1"), [], id="drop"),
        pytest.param(
            ("--dup-out", "1"), [i for i in range(OUT_FRAMES) for _ in (0, 1)], id="duplicate"
        ),
        # A hold time far longer than the test: a held frame leaves after its
        # successor, and the last one, which has none, on the clean stop.
        pytest.param(
            ("--reorder-out", "1", "--reorder-hold-ms", "60000"),
            [1, 0, 3, 2, 5, 4, 6],
            id="reorder",
        ),
        # Faults of the other direction leave this one alone.
        pytest.param(
            ("--dup-in", "1", "--drop-in", "1"), list(range(OUT_FRAMES)), id="in_faults_only"
        ),
    ],
)
def test_out_faults(netns, frame_server, start_tap_tool, args, expected):
    tool = start_tap_tool(frame_server.url, netns, *DEVICE_ARGS, "--seed", "1", *args)
    send_numbered_broadcasts(netns, OUT_FRAMES)
    # The TAP counts a frame as sent when the tool has read it; a clean stop
    # then lets every frame it has read leave before the close.
    wait_until(lambda: netns.packets(TAP)[1] >= OUT_FRAMES, what="the tool to read every frame")
    assert tool.stop(signal.SIGTERM) == 0
    frame_server.wait_for(lambda s: s.disconnected, what="the close")
    received = [n for n in map(sequence_number, frame_server.binary) if n is not None]
    assert received == expected
    assert len(frame_server.binary) == len(received), "only the test's frames were sent"


IN_FRAMES = 7
IN_FRAME = mac("ff:ff:ff:ff:ff:ff") + mac(GATEWAY_MAC) + b"\x88\xb5" + bytes(46)


@pytest.mark.parametrize(
    "args, written",
    [
        pytest.param((), 7, id="none"),
        pytest.param(("--drop-in", "1"), 0, id="drop"),
        pytest.param(("--dup-in", "1"), 14, id="duplicate"),
        # The seventh frame has no successor: it leaves when its hold time is over.
        pytest.param(("--reorder-in", "1", "--reorder-hold-ms", "20"), 7, id="reorder"),
        pytest.param(("--drop-out", "1"), 7, id="out_faults_only"),
    ],
)
def test_in_faults_and_gateway_close(netns, frame_server, start_tap_tool, args, written):
    tool = start_tap_tool(frame_server.url, netns, *DEVICE_ARGS, "--seed", "1", *args)
    for _ in range(IN_FRAMES):
        frame_server.send(IN_FRAME)
    # Messages are handled in order, so once the text is shown every frame
    # before it has been written or dropped.
    frame_server.send("barrier")
    assert tool.stderr.wait_for_text("text from the gateway: barrier\n"), tool.stderr.text
    wait_until(lambda: netns.packets(TAP)[0] >= written, what=f"{written} frames in the TAP")
    assert netns.packets(TAP)[0] == written

    frame_server.close()
    assert tool.wait_exit() == 0
    assert tool.stderr.wait_for_text("the gateway closed the connection"), tool.stderr.text


@pytest.mark.parametrize(
    "server, message",
    [
        pytest.param(
            {"greeting": '{"type":"hello","protocol":"vexlogw"}\n'},
            "unexpected greeting",
            id="other_text",
        ),
        pytest.param(
            {"greeting": IN_FRAME}, "binary message before its greeting", id="frame_first"
        ),
        pytest.param({"origins": ["http://elsewhere"]}, "(HTTP 403)", id="origin_refused"),
    ],
)
def test_refused_before_the_interface_exists(
    netns, make_frame_server, start_tap_tool, server, message
):
    tool = start_tap_tool(make_frame_server(**server).url, netns, *DEVICE_ARGS, ready=False)
    assert tool.wait_exit() == 1
    assert message in tool.stderr.text
    assert tool.stdout.text == ""
    assert netns.exec("ip", "link", "show", TAP, check=False).returncode != 0


# --------------------------------------------------------------------------
# Errors before any interface exists: these need neither root nor a namespace.


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize(
    "args, status, message",
    [
        pytest.param([], 2, "--url is required", id="no_url"),
        pytest.param(["--url", "http://127.0.0.1:9011/"], 2, "must start with ws://", id="scheme"),
        pytest.param(["--url", "ws://127.0.0.1:0/"], 2, "bad port", id="port"),
        pytest.param(["--url", "ws://h/", "--drop-in", "1.5"], 2, "probability", id="rate"),
        pytest.param(["--url", "ws://h/", "--mac", "24:0a:c4:00:01"], 2, "--mac", id="mac_short"),
        pytest.param(
            ["--url", "ws://h/", "--mac", "01:00:5e:00:00:01"], 2, "unicast", id="mac_group"
        ),
        pytest.param(
            ["--url", "ws://h/", "--address", "10.13.37.2/33"], 2, "--address", id="prefix"
        ),
        pytest.param(["--url", "ws://h/", "--tap", "x" * 16], 2, "--tap", id="tap_name"),
        pytest.param(["--url", "ws://h/", "--bogus"], 2, "unknown argument", id="unknown"),
        pytest.param(
            ["--url", "ws://h/", "--netns", "vexlo-test-absent"], 1, "not found", id="netns"
        ),
        pytest.param(["--url", "ws://127.0.0.1:{port}/"], 1, "refused", id="nobody_listens"),
    ],
)
def test_command_line_errors(tap_tool_bin, args, status, message):
    args = [a.format(port=_closed_port()) for a in args]
    result = run(tap_tool_bin, *args)
    assert result.returncode == status, result.stderr
    assert result.stdout == ""
    assert result.stderr.startswith("vexlo-tap: ")
    assert message in result.stderr


def test_help(tap_tool_bin):
    result = run(tap_tool_bin, "--help")
    assert result.returncode == 0
    for flag in ("--url", "--netns", "--drop-out", "--reorder-hold-ms", "--seed"):
        assert flag in result.stdout


def run(*cmd: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        cmd, capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL
    )
