"""Start-up, the listener and the ways the process ends."""

import signal
import socket
import time

import pytest

from conftest import (
    DEFAULT_FORWARD_TABLE,
    GREETING,
    WAIT,
    WsConn,
    assert_cli_error,
    banner,
    other_local_addresses,
    port_is_free,
    tcp_listeners,
)


@pytest.mark.parametrize(
    "args",
    [[], ["--listenPort", "0x2333"]],
    ids=["no-flags", "hex-listen-port"],
)
def test_default_port_banner_and_forward_table(start_gateway, args):
    if not port_is_free(9011):
        pytest.skip("port 9011 is taken on this machine")
    gw = start_gateway(*args, port=9011)
    gw.stdout.wait_for(r"^  :9080 -> 10\.13\.37\.2:80\n\n")
    assert gw.stdout.text.startswith(banner(9011, "vsock") + DEFAULT_FORWARD_TABLE)
    assert ("127.0.0.1", 9011) in tcp_listeners(gw.proc.pid)


def test_bridge_mode_prints_no_forward_table(start_gateway):
    gw = start_gateway("--bridge", wait=False)
    gw.stdout.wait_for(r"^Listening on TCP Port \d+ \(mode: bridge\)\n")
    try:
        gw.wait_accepting()
    except AssertionError:
        # Without the rights to open a TAP adapter the backend cannot be set
        # up; that failure is still reported the documented way.
        message = assert_cli_error("", gw.stderr.text, gw.wait_exit())
        assert message.startswith("error setting up backend: error creating TAP interface: ")
    assert gw.stdout.text.startswith(banner(gw.port, "bridge"))
    assert "Port forwards" not in gw.stdout.text


def test_listen_port_0_lets_the_system_pick(start_gateway):
    gw = start_gateway("--listenPort", "0", wait=False)
    gw.stdout.wait_for(r"^  :9080 -> 10\.13\.37\.2:80\n\n")
    assert gw.stdout.text.startswith(banner(0, "vsock") + DEFAULT_FORWARD_TABLE)
    deadline = time.monotonic() + WAIT
    ports = []
    while not ports and time.monotonic() < deadline and gw.proc.poll() is None:
        ports = [p for ip, p in tcp_listeners(gw.proc.pid) if ip == "127.0.0.1"]
        time.sleep(0.05)
    assert len(ports) == 1, f"listeners on 127.0.0.1: {ports}, stderr: {gw.stderr.text}"
    conn = WsConn(ports[0])
    assert conn.greeting == (1, GREETING)
    conn.close()


def test_taken_listen_port_fails_after_the_banner(start_gateway):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        gw = start_gateway("--listenPort", str(port), wait=False)
        status = gw.wait_exit()
    assert gw.stdout.text.startswith(banner(port, "vsock") + DEFAULT_FORWARD_TABLE)
    message = assert_cli_error("", gw.stderr.text, status)
    assert f"127.0.0.1:{port}" in message


def _addresses_that_must_refuse():
    # Any loopback address but 127.0.0.1 reaches this machine, so it shows a
    # listener bound to every address; so does an address of a real interface.
    params = [pytest.param("127.0.0.2", id="127.0.0.2")]
    others = other_local_addresses()
    params.append(
        pytest.param(others[0], id="interface-address")
        if others
        else pytest.param(
            None,
            id="interface-address",
            marks=pytest.mark.skip(reason="no IPv4 address besides loopback"),
        )
    )
    return params


@pytest.mark.parametrize("address", _addresses_that_must_refuse())
def test_listens_on_127_0_0_1_only(gateway, address):
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((address, gateway.port), timeout=WAIT).close()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_signal_while_serving_ends_with_status_0(gateway, sig):
    # A connected page must not hold the process up.
    conn = WsConn(gateway.port)
    gateway.proc.send_signal(sig)
    assert gateway.wait_exit() == 0
    assert "Error" not in gateway.stderr.text
    conn.close()

