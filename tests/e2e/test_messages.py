"""What the gateway does with the frames a page sends after the greeting."""

import re

import pytest

from conftest import (
    GREETING,
    OP_BINARY,
    OP_CLOSE,
    OP_CONT,
    OP_PING,
    OP_PONG,
    OP_TEXT,
    WsConn,
    close_payload,
    frame,
)

MIB = 1 << 20


@pytest.fixture
def conn(gateway):
    c = WsConn(gateway.port)
    assert c.greeting == (OP_TEXT, GREETING)
    yield c
    c.close()


@pytest.fixture
def bystander(gateway):
    """A second page, open the whole time, that trouble elsewhere must spare."""
    c = WsConn(gateway.port)
    yield c
    c.close()


def _incoming(conn, text: str) -> str:
    return "^" + re.escape(f"{conn.prefix}Incoming message: {text}") + "$"


# (frames sent, pong payloads expected back, the text the message joins to)
TEXTS = [
    pytest.param([frame(OP_TEXT, b"hello")], [], "hello", id="single-frame"),
    pytest.param(
        [
            frame(OP_TEXT, b"hel", fin=False),
            frame(OP_PING, b"mid"),
            frame(OP_CONT, b"lo"),
        ],
        [b"mid"],
        "hello",
        id="fragments-with-ping-between",
    ),
    # Only the message as a whole must be UTF-8; a character may straddle.
    pytest.param(
        [frame(OP_TEXT, b"caf\xc3", fin=False), frame(OP_CONT, b"\xa9")],
        [],
        "caf\u00e9",
        id="character-split-across-fragments",
    ),
]


@pytest.mark.parametrize("frames,pongs,text", TEXTS)
def test_text_message_is_printed(gateway, conn, frames, pongs, text):
    conn.send(b"".join(frames))
    for payload in pongs:
        assert conn.read_frame() == (OP_PONG, payload)
    gateway.stdout.wait_for(_incoming(conn, text))
    conn.ping()


@pytest.mark.parametrize("payload", [b"abc", b"", b"x" * 125], ids=["abc", "empty", "125-bytes"])
def test_ping_is_answered_and_the_connection_goes_on(gateway, conn, payload):
    conn.send(frame(OP_PING, payload))
    assert conn.read_frame() == (OP_PONG, payload)
    conn.send(frame(OP_TEXT, b"still here"))
    gateway.stdout.wait_for(_incoming(conn, "still here"))


def test_pong_and_binary_messages_print_nothing(gateway, conn):
    conn.send(frame(OP_PONG, b"unasked") + frame(OP_BINARY, b"\x00\x01frame"))
    conn.send(frame(OP_TEXT, b"after"))
    gateway.stdout.wait_for(_incoming(conn, "after"))
    own = [l for l in gateway.stdout.text.splitlines() if l.startswith(conn.prefix)]
    assert own == [
        conn.prefix + "Client connected (http://localhost)",
        conn.prefix + "Incoming message: after",
    ]


CLOSES = [
    pytest.param(b"", b"", id="no-payload"),
    pytest.param(close_payload(1000, b"bye"), b"\x03\xe8", id="1000-bye"),
    pytest.param(
        b"\x03", close_payload(1002, b"status code is not in use"), id="one-byte"
    ),
    pytest.param(
        close_payload(1004),
        close_payload(1002, b"status code has no meaning yet"),
        id="1004",
    ),
    pytest.param(
        close_payload(1005),
        close_payload(1002, b"status code is only application level"),
        id="1005",
    ),
    pytest.param(
        close_payload(3000, b"\xff"),
        close_payload(1002, b"invalid utf8 sequence in close reason"),
        id="reason-not-utf8",
    ),
]


@pytest.mark.parametrize("sent,answer", CLOSES)
def test_close_is_answered_then_the_connection_ends(conn, sent, answer):
    conn.send(frame(OP_CLOSE, sent))
    assert conn.read_frame() == (OP_CLOSE, answer)
    assert conn.read_to_end() == b""


PROTOCOL_ERRORS = [
    pytest.param(frame(OP_TEXT, b"hello", masked=False), id="unmasked"),
    pytest.param(frame(OP_TEXT, b"\xff\xfehello"), id="text-not-utf8"),
    pytest.param(frame(3, b"hello"), id="reserved-opcode"),
    pytest.param(frame(OP_TEXT, b"hello", rsv=4), id="rsv1-set"),
    pytest.param(frame(OP_PING, b"x" * 126), id="ping-over-125-bytes"),
    pytest.param(frame(OP_PING, b"x", fin=False), id="fragmented-ping"),
    pytest.param(frame(OP_CONT, b"hello"), id="continuation-without-message"),
    pytest.param(
        frame(OP_TEXT, b"he", fin=False) + frame(OP_TEXT, b"llo"),
        id="new-message-inside-fragmented-one",
    ),
]


@pytest.mark.parametrize("bad", PROTOCOL_ERRORS)
def test_protocol_error_ends_only_that_connection_without_close_frame(
    gateway, bystander, conn, bad
):
    conn.send_quietly(bad)
    assert conn.read_to_end() == b""
    assert conn.prefix + "Incoming message" not in gateway.stdout.text
    bystander.ping()
    assert gateway.proc.poll() is None


def test_message_of_exactly_1_mib_is_taken(gateway, conn):
    # Text, because a binary message carries one Ethernet frame, and the
    # switch refuses frames that large.
    conn.send(frame(OP_TEXT, b"x" * MIB))
    conn.ping()
    gateway.stdout.wait_for(re.escape(conn.prefix + "Incoming message: xxx"))


@pytest.mark.parametrize(
    "oversized",
    [
        pytest.param([frame(OP_BINARY, bytes(MIB + 1))], id="one-frame"),
        pytest.param(
            [
                frame(OP_BINARY, bytes(MIB // 2), fin=False),
                frame(OP_CONT, bytes(MIB // 2), fin=False),
                frame(OP_CONT, b"\x00"),
            ],
            id="fragments",
        ),
        # A length that must never be taken as an allocation size.
        pytest.param(
            [frame(OP_BINARY, bytes(MIB + 1), length=1 << 40)], id="announced-1-tib"
        ),
    ],
)
def test_message_over_1_mib_ends_the_connection(gateway, bystander, conn, oversized):
    for f in oversized:
        conn.send_quietly(f)
    rest = conn.read_to_end()
    # A close frame (1009, message too big) is fine; anything else is not.
    assert rest == b"" or rest[0] == 0x88, rest[:16]
    bystander.ping()
    assert gateway.proc.poll() is None
