"""The Windows runner for real: the cross-built gateway under wine, with a
stand-in powershell.exe (stand_ins/powershell.c, built here with mingw) on
wine's PATH that records the arguments it was given and the script file it
was pointed at.

Skips unless VEXLOGW_WINDOWS_EXE names the cross-built vexlogw.exe and wine
and the mingw C compiler are installed. Every wine process of the test's own
prefix is ended afterwards."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import OP_TEXT, Gateway, WsConn, frame, free_port

STARTUP = 180.0  # a fresh wine prefix on a loaded machine
STAND_IN = Path(__file__).parent / "stand_ins" / "powershell.c"
MINGW_CC = "x86_64-w64-mingw32-gcc"


def _tool(*names: str) -> str | None:
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


@pytest.fixture
def windows_gateway(tmp_path, monkeypatch):
    exe = os.environ.get("VEXLOGW_WINDOWS_EXE")
    wine = _tool("wine", "wine64", "/usr/lib/wine/wine64")
    wineserver = _tool("wineserver", "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver")
    if not exe or not wine or not wineserver or not shutil.which(MINGW_CC):
        pytest.skip("needs VEXLOGW_WINDOWS_EXE, wine and " + MINGW_CC)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    subprocess.run(
        [MINGW_CC, "-O1", "-o", str(bin_dir / "powershell.exe"), str(STAND_IN), "-lshell32"],
        check=True,
        timeout=120,
    )
    record = tmp_path / "record.txt"
    env = {
        "WINEPREFIX": str(tmp_path / "prefix"),
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "WINEPATH": "Z:" + str(bin_dir).replace("/", "\\"),
        "STANDIN_RECORD": "Z:" + str(record).replace("/", "\\"),
    }
    port = free_port()
    with monkeypatch.context() as m:
        for key, value in env.items():
            m.setenv(key, value)
        gw = Gateway(wine, [exe, "--listenPort", str(port)], port)
    try:
        gw.wait_accepting(STARTUP)
        yield gw, record
    finally:
        gw.stop()
        with monkeypatch.context() as m:
            m.setenv("WINEPREFIX", env["WINEPREFIX"])
            subprocess.run([wineserver, "-k"], timeout=30, check=False)
            subprocess.run([wineserver, "-w"], timeout=30, check=False)


def runs(record: Path) -> list[list[str]]:
    """The argument lists of the stand-in's runs so far."""
    blocks = record.read_text(encoding="utf-8").split("\n\n")
    return [block.split("\n") for block in blocks if block]


def request(conn: WsConn, text: str) -> bytes:
    conn.send(frame(OP_TEXT, text.encode()))
    opcode, payload = conn.read_frame()
    assert opcode == OP_TEXT
    return payload


def test_runner_quotes_arguments_and_writes_the_script(windows_gateway):
    gw, record = windows_gateway
    conn = WsConn(gw.port)
    secret = 'pa"ss\\\\ word\\'
    start = '{"type":"qarn-hotspot","ssid":" my lab ","password":%s}' % (
        '"' + secret.replace("\\", "\\\\").replace('"', '\\"') + '"'
    )
    assert request(conn, start) == (
        b'{"type":"qarn-hotspot","ok":true,"ssid":" my lab ","address":"192.168.137.1"}'
    )
    (args,) = runs(record)
    script = args[5]
    assert args[:5] == ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"]
    assert script.endswith("\\qarn-gateway-hotspot.ps1") and "\\\\" not in script[2:]
    assert args[6:] == ["-Action", "start", "-Ssid", "my lab", "-Pass", secret]
    text = Path(str(record) + ".ps1").read_bytes()
    assert text.startswith(b"param([string]$Action, [string]$Ssid, [string]$Pass)\n")
    assert b"\r" not in text and max(text) < 0x80

    # The stand-in reported "On", "home" and "homepass": the stop puts those back.
    assert request(conn, '{"type":"qarn-hotspot-stop"}') == b'{"type":"qarn-hotspot-stopped","ok":true}'
    assert gw.stdout.wait_for_text("Hotspot settings restored.\n")
    assert runs(record)[1][6:] == ["-Action", "restore-on", "-Ssid", "home", "-Pass", "homepass"]

    failed = request(conn, '{"type":"qarn-hotspot","ssid":"fail","password":"secret12"}')
    assert failed == b'{"type":"qarn-hotspot","ok":false,"ssid":"fail","error":"exit status 3"}'
    conn.close()
