"""Hotspot control end to end: a page's control messages, the real sh script
that the gateway writes, and a stand-in nmcli that keeps NetworkManager's
side in a file (stand_ins/nmcli). Nothing here touches the machine's own
networking: the stand-in is first on the gateway's PATH, and the script
lives under a private runtime directory the test makes."""

from __future__ import annotations

import json
import os
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import GREETING, OP_TEXT, WAIT, Gateway, WsConn, frame, free_port

STAND_INS = Path(__file__).parent / "stand_ins"
CONSOLE_ON = (
    'Hotspot "{}" is on \u2014 join it from your phone and open http://192.168.137.1:9080\n'
)
RESTORED = "Hotspot settings restored.\n"
STOPPED = b'{"type":"qarn-hotspot-stopped","ok":true}'
PROFILE = "vexlo-hotspot"


class NetworkManager:
    """The stand-in's state and call log."""

    def __init__(self, root: Path):
        self.state_path = root / "nm-state.json"
        self.log_path = root / "nm-calls.jsonl"
        self.log_path.write_text("")
        self.write(
            {"connectivity": "full", "devices": [["eth0", "ethernet"], ["wlan0", "wifi"]]}
        )

    def write(self, state: dict):
        self.state_path.write_text(json.dumps(state))

    def update(self, **changes):
        state = self.read()
        state.update(changes)
        self.write(state)

    def read(self) -> dict:
        return json.loads(self.state_path.read_text())

    def profile(self) -> dict | None:
        return self.read().get("profiles", {}).get(PROFILE)

    def calls(self) -> list[dict]:
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def argv_text(self) -> str:
        return "\n".join(" ".join(call["argv"]) for call in self.calls())


@pytest.fixture
def nm(tmp_path) -> NetworkManager:
    return NetworkManager(tmp_path)


@pytest.fixture
def hotspot_env(tmp_path, nm) -> dict:
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ)
    env.update(
        PATH=f"{STAND_INS}:/usr/bin:/bin",
        XDG_RUNTIME_DIR=str(runtime),
        NMCLI_STATE=str(nm.state_path),
        NMCLI_LOG=str(nm.log_path),
    )
    return env


@pytest.fixture
def hotspot_gateway(vexlogw_bin, hotspot_env, monkeypatch):
    started: list[Gateway] = []

    def start() -> Gateway:
        port = free_port()
        # CapturedProcess passes the test's environment on to the gateway.
        with monkeypatch.context() as m:
            for key, value in hotspot_env.items():
                m.setenv(key, value)
            gw = Gateway(vexlogw_bin, ["--listenPort", str(port)], port)
        started.append(gw)
        gw.wait_accepting()
        return gw

    yield start
    for gw in started:
        gw.stop()


def page(gw: Gateway) -> WsConn:
    conn = WsConn(gw.port)
    assert conn.greeting == (OP_TEXT, GREETING)
    return conn


def request(conn: WsConn, message: dict | str) -> bytes:
    text = message if isinstance(message, str) else json.dumps(message)
    conn.send(frame(OP_TEXT, text.encode()))
    opcode, payload = conn.read_frame()
    assert opcode == OP_TEXT
    return payload


START = {"type": "qarn-hotspot", "ssid": " Lab net ", "password": "pass word:\\1"}
START_REPLY = b'{"type":"qarn-hotspot","ok":true,"ssid":" Lab net ","address":"192.168.137.1"}'


def assert_switched(nm: NetworkManager):
    profile = nm.profile()
    assert profile["active"] and profile["ssid"] == "Lab net"
    assert profile["psk"] == START["password"]
    assert profile["settings"]["ipv4.addresses"] == "192.168.137.1/24"
    assert profile["settings"]["802-11-wireless.mode"] == "ap"
    assert profile["settings"]["ifname"] == "wlan0"


def assert_passphrases_never_on_a_command_line(nm: NetworkManager, *passphrases: str):
    text = nm.argv_text()
    for secret in passphrases:
        assert secret not in text


def test_start_then_stop_request_restores_the_earlier_profile(hotspot_gateway, nm):
    nm.update(
        profiles={PROFILE: {"ssid": "home:net", "psk": "home\\pass1", "active": True}}
    )
    gw = hotspot_gateway()
    conn = page(gw)
    assert request(conn, START) == START_REPLY
    gw.stdout.wait_for_text(CONSOLE_ON.format("Lab net"))
    assert_switched(nm)

    assert request(conn, {"type": "qarn-hotspot-stop", "extra": [1]}) == STOPPED
    assert gw.stdout.wait_for_text(RESTORED)
    profile = nm.profile()
    assert (profile["ssid"], profile["psk"], profile["active"]) == (
        "home:net",
        "home\\pass1",
        True,
    )
    assert_passphrases_never_on_a_command_line(nm, START["password"], "home\\pass1")
    # Idle again: a second stop is answered alike and runs nothing.
    calls = len(nm.calls())
    assert request(conn, {"type": "qarn-hotspot-stop"}) == STOPPED
    conn.ping()
    assert len(nm.calls()) == calls
    assert gw.stdout.text.count(RESTORED) == 1
    conn.close()


def test_disconnect_restores_and_removes_a_profile_that_was_not_there(hotspot_gateway, nm):
    gw = hotspot_gateway()
    conn = page(gw)
    assert request(conn, START) == START_REPLY
    assert_switched(nm)
    conn.close()
    assert gw.stdout.wait_for_text(RESTORED)
    assert nm.profile() is None
    assert_passphrases_never_on_a_command_line(nm, START["password"])


def test_interrupt_while_switched_restores_before_exit(hotspot_gateway, nm):
    nm.update(profiles={PROFILE: {"ssid": "home", "psk": "homepass", "active": False}})
    gw = hotspot_gateway()
    conn = page(gw)
    assert request(conn, START) == START_REPLY
    gw.proc.send_signal(signal.SIGINT)
    assert gw.wait_exit(WAIT * 4) == 0
    assert gw.stdout.text.endswith(RESTORED)
    profile = nm.profile()
    assert (profile["ssid"], profile["active"]) == ("home", False)
    conn.close()


@pytest.mark.parametrize(
    "state,error",
    [
        pytest.param({"connectivity": "none"}, "NO_INTERNET", id="no-internet"),
        pytest.param({"devices": [["eth0", "ethernet"]]}, "no Wi-Fi device found", id="no-wifi"),
        pytest.param(
            {"refuse_up": "No suitable device found."},
            "START_FAILED activation Error: Connection activation failed: "
            "No suitable device found.",
            id="activation-refused",
        ),
    ],
)
def test_failing_script_error_reaches_the_page(hotspot_gateway, nm, state, error):
    nm.update(**state)
    gw = hotspot_gateway()
    conn = page(gw)
    want = {"type": "qarn-hotspot", "ok": False, "ssid": " Lab net ", "error": error}
    assert request(conn, START) == json.dumps(want, separators=(",", ":")).encode()
    # A failed start is reported to the page only, and saves nothing.
    assert "Hotspot" not in gw.stdout.text
    calls = len(nm.calls())
    assert request(conn, {"type": "qarn-hotspot-stop"}) == STOPPED
    assert len(nm.calls()) == calls
    conn.close()


def test_refused_name_runs_no_script(hotspot_gateway, nm):
    gw = hotspot_gateway()
    conn = page(gw)
    reply = request(conn, {"type": "qarn-hotspot", "ssid": "x" * 33, "password": "secret12"})
    assert reply == b'{"type":"qarn-hotspot","ok":false,"ssid":"' + b"x" * 33 + b'","error":"BAD_SSID"}'
    assert nm.calls() == []
    conn.close()


def test_script_file_answers_status_and_is_private(hotspot_gateway, hotspot_env, nm):
    gw = hotspot_gateway()
    conn = page(gw)
    assert request(conn, START) == START_REPLY
    script = Path(hotspot_env["XDG_RUNTIME_DIR"]) / "vexlogw" / "qarn-gateway-hotspot.sh"
    assert script.parent.stat().st_mode & 0o777 == 0o700
    assert script.stat().st_mode & 0o077 == 0
    status = subprocess.run(
        ["sh", str(script), "status"],
        env=hotspot_env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=WAIT,
    )
    assert (status.returncode, status.stdout) == (0, "OK|On|Lab net|\n")
    conn.close()
