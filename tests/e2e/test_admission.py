"""Who gets in, what a refused request sees, and the greeting's bytes."""

import asyncio
import re

import pytest
import websockets

from conftest import (
    GREETING,
    WAIT,
    WS_KEY,
    RawConn,
    upgrade_request,
    ws_accept,
)


async def _open(port: int, origin: str):
    """Opens with a real client (which also offers compression); returns the
    first message or the refusal's HTTP status."""
    try:
        async with websockets.connect(
            f"ws://127.0.0.1:{port}/", origin=origin, open_timeout=WAIT, close_timeout=1
        ) as ws:
            return await asyncio.wait_for(ws.recv(), WAIT)
    except websockets.exceptions.InvalidStatusCode as refusal:
        return refusal.status_code


ORIGINS = [
    ("http://localhost:3000", True),
    ("http://127.0.0.1", True),
    ("http://[::1]", False),
    ("https://localhost", False),
    ("https://maker.example.com", True),
    ("https://www.maker.example.com", True),
    ("https://sim.example.com", True),
    ("https://a.b.preview.example.net", True),
    ("HTTPS://WWW.Maker.Example.COM", True),
    ("HTTP://LocalHost:3000", True),
    ("https://A.Preview.Example.NET", True),
    ("http://maker.example.com", False),
    ("http://sim.example.com", False),
    ("https://preview.example.net", False),
    ("https://x.preview.example.net.evil.com", False),
    ("https://evilmaker.example.com", False),
    ("null", False),
]


@pytest.mark.parametrize("origin,admitted", ORIGINS, ids=[o for o, _ in ORIGINS])
def test_origin_allow_list(gateway, origin, admitted):
    outcome = asyncio.run(_open(gateway.port, origin))
    client = r"^\[127\.0\.0\.1:\d+\] "
    gateway.stdout.wait_for(client + re.escape(f"Client connected ({origin})") + "$")
    if admitted:
        assert outcome == GREETING.decode()
        assert "Invalid origin" not in gateway.stdout.text
    else:
        assert outcome == 403
        gateway.stdout.wait_for(client + re.escape(f"Invalid origin: {origin}") + "$")


def test_request_without_origin_gets_403_and_keeps_the_connection(gateway):
    conn = RawConn(gateway.port)
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for _ in range(2):
        conn.send(request)
        status, _, body = conn.read_response()
        assert (status, body) == (403, b"")
    gateway.stdout.wait_for(
        "(?:^" + re.escape(conn.prefix + "Invalid origin: ") + "\n[\\s\\S]*){2}"
    )
    own = [l for l in gateway.stdout.text.splitlines() if l.startswith(conn.prefix)]
    assert own == [
        conn.prefix + "Client connected ()",
        conn.prefix + "Invalid origin: ",
    ] * 2
    conn.close()


def _refusal(code: int, reason: str, text: str, extra: str = "") -> bytes:
    return (
        f"HTTP/1.1 {code} {reason}\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        f"{extra}Content-Length: {len(text)}\r\n\r\n{text}"
    ).encode()


def _bad(header: str) -> str:
    return f'handshake error: bad "{header}" header'


REFUSALS = [
    pytest.param(
        upgrade_request(
            drop=("Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version")
        ),
        400, "Bad Request", _bad("Upgrade"), "",
        id="plain-get",
    ),
    pytest.param(
        upgrade_request(method="POST"),
        405, "Method Not Allowed", "handshake error: bad HTTP request method", "",
        id="post",
    ),
    pytest.param(
        upgrade_request(version="HTTP/1.0"),
        505, "HTTP Version Not Supported", "handshake error: bad HTTP protocol version", "",
        id="http-1.0",
    ),
    pytest.param(
        upgrade_request(extra={"Connection": "keep-alive"}),
        400, "Bad Request", _bad("Connection"), "",
        id="connection-without-upgrade",
    ),
    pytest.param(
        upgrade_request(extra={"Sec-WebSocket-Key": WS_KEY[:-1]}),
        400, "Bad Request", _bad("Sec-WebSocket-Key"), "",
        id="short-key",
    ),
    pytest.param(
        upgrade_request(extra={"Sec-WebSocket-Version": "8"}),
        426, "Upgrade Required", _bad("Sec-WebSocket-Version"), "Sec-WebSocket-Version: 13\r\n",
        id="version-8",
    ),
    pytest.param(
        upgrade_request(drop=("Sec-WebSocket-Version",)),
        400, "Bad Request", _bad("Sec-WebSocket-Version"), "",
        id="no-version",
    ),
]


@pytest.mark.parametrize("request_bytes,code,reason,text,extra", REFUSALS)
def test_refused_upgrade(gateway, request_bytes, code, reason, text, extra):
    conn = RawConn(gateway.port)
    conn.send(request_bytes)
    # The refusal is the last thing on the connection: it is closed after it.
    assert conn.read_to_end() == _refusal(code, reason, text, extra)
    gateway.stdout.wait_for("^" + re.escape(conn.prefix + "Web socket error: " + text) + "$")
    own = [l for l in gateway.stdout.text.splitlines() if l.startswith(conn.prefix)]
    assert own == [
        conn.prefix + "Client connected (http://localhost)",
        conn.prefix + "Web socket error: " + text,
    ]
    conn.close()


@pytest.mark.parametrize(
    "offer",
    [
        {},
        {"Sec-WebSocket-Protocol": "chat, superchat"},
        {"Sec-WebSocket-Extensions": "permessage-deflate; client_max_window_bits"},
        {"Upgrade": "WebSocket", "Connection": "keep-alive, Upgrade"},
    ],
    ids=["plain", "subprotocol", "compression", "mixed-case-tokens"],
)
def test_upgrade_answer_and_greeting_bytes(gateway, offer):
    conn = RawConn(gateway.port)
    conn.send(upgrade_request(extra=offer))
    expected = (
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        f"Sec-WebSocket-Accept: {ws_accept(WS_KEY)}\r\n\r\n"
    ).encode()
    assert conn.read_exact(len(expected)) == expected
    # Neither the subprotocol nor compression is taken, so the greeting is a
    # plain text frame: final, unmasked, 80 bytes.
    assert conn.read_exact(2 + len(GREETING)) == b"\x81\x50" + GREETING
    gateway.stdout.wait_for(
        "^" + re.escape(conn.prefix + "Client connected (http://localhost)") + "$"
    )
    conn.close()


@pytest.mark.parametrize(
    "request_bytes",
    [
        b"GET / HTTP/1.1\r\nHost 127.0.0.1\r\nOrigin: http://localhost\r\n\r\n",
        b"GET / HTTP/1.1\r\nOrigin: http://localhost\r\n\r\n",
    ],
    ids=["malformed-header", "no-host"],
)
def test_requests_the_http_server_refuses_print_nothing(gateway, request_bytes):
    conn = RawConn(gateway.port)
    conn.send(request_bytes)
    status, _, _ = conn.read_response()
    assert status == 400
    conn.close()
    # A later request's line shows output has caught up; the handler prints
    # before it answers, so a line for the refused request would be there.
    later = RawConn(gateway.port)
    later.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert later.read_response()[0] == 403
    gateway.stdout.wait_for("^" + re.escape(later.prefix + "Invalid origin: ") + "$")
    connected = [l for l in gateway.stdout.text.splitlines() if "Client connected" in l]
    assert connected == [later.prefix + "Client connected ()"]
    later.close()
