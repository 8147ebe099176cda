#!/usr/bin/env bash
# Smoke test of the Windows build: the .exe carries its version block, manifest
# and icon and needs no mingw DLLs; under wine it prints its banner, listens on
# 127.0.0.1, greets an admitted page over WebSocket, and ends with status 0 on
# Ctrl+C (wine turns SIGINT into the console's Ctrl+C event).
#
# Usage: tests/e2e/windows_smoke.sh [path/to/vexlogw.exe]
#        (default: build-windows/cmd/vexlogw/vexlogw.exe, as scripts/build-windows.sh leaves it)
#
# Runs in a fresh wine prefix in a temporary directory, which it removes, with
# every wine process of that prefix, on every way out.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
exe=${1:-"$root/build-windows/cmd/vexlogw/vexlogw.exe"}
python=/usr/bin/python3
objdump=x86_64-w64-mingw32-objdump

expected_version="1.1.1.0"
expected_greeting='{"type":"aloha","protocol":"vexlogw","version":1,"gatewayVersion":"qarn-1.1.1"}'
startup_seconds=60

step() { printf 'windows-smoke: %s\n' "$*"; }
fail() {
  printf 'windows-smoke: FAIL: %s\n' "$*" >&2
  exit 1
}

# Debian's wine64 package installs its loader outside PATH; the wine package
# adds the usual wrappers.
find_tool() { # name, fallbacks...
  local candidate
  for candidate in "$@"; do
    if command -v "$candidate" >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vexlogw-windows-smoke.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=""
wineserver=""
gateway_pid=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $gateway_pid ]] && kill -0 "$gateway_pid" 2>/dev/null; then
    step "stopping the gateway (pid $gateway_pid)"
    kill -KILL "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  if [[ -n $wineserver && -d $WINEPREFIX ]]; then
    step "stopping every wine process of the test prefix"
    timeout 20 "$wineserver" -k 2>/dev/null || true
    timeout 20 "$wineserver" -w 2>/dev/null || true
    # wineserver keeps its socket in a directory of its own under /tmp, named
    # after the prefix's device and inode, and leaves it behind.
    local key dir
    key=$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")
    for dir in /tmp/wine-*/"server-$key" "${TMPDIR:-/tmp}"/wine-*/"server-$key"; do
      [[ -d $dir ]] && rm -rf "$(dirname "$dir")"
    done
  fi
  step "removing $work"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "checking the tools"
[[ -x $python ]] || fail "$python not found"
"$python" -c 'import websockets' 2>/dev/null || fail "python3-websockets is not installed"
command -v "$objdump" >/dev/null || fail "$objdump not found (binutils-mingw-w64-x86-64)"
wine=$(find_tool wine wine64 /usr/lib/wine/wine64) || fail "wine not found (wine64)"
wineserver=$(find_tool wineserver wineserver64 /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver) ||
  fail "wineserver not found (wine64)"
[[ -f $exe ]] || fail "no executable at $exe (build it with scripts/build-windows.sh)"

step "checking that $exe imports no mingw runtime DLL and neither user32 nor gdi32"
imports=$("$objdump" -p "$exe" | awk '/DLL Name:/ {print tolower($3)}')
[[ -n $imports ]] || fail "objdump lists no imported DLL; is $exe a PE file?"
for dll in $imports; do
  case $dll in
  libstdc++*.dll | libgcc*.dll | libwinpthread*.dll)
    fail "$exe imports $dll: it must be linked statically" ;;
  # A console program that loads either of these no longer receives the
  # log-off and shut-down events, so the hotspot would not be put back then.
  user32.dll | gdi32.dll)
    fail "$exe imports $dll, which turns off log-off and shut-down console events" ;;
  esac
done
echo "imports: ${imports//$'\n'/ }"

step "checking the version block ($expected_version), the manifest and the icon in the resources"
"$python" - "$exe" "$expected_version" <<'PY' || fail "the resources of $exe are not as expected"
import struct
import sys
import xml.etree.ElementTree as ET

path, expected = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def check(cond, what):
    if not cond:
        print(f"resources: {what}", file=sys.stderr)
        sys.exit(1)


check(data[:2] == b"MZ", "not an MZ executable")
pe = struct.unpack_from("<I", data, 0x3C)[0]
check(data[pe:pe + 4] == b"PE\0\0", "no PE signature")
sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
opt = pe + 24
check(struct.unpack_from("<H", data, opt)[0] == 0x20B, "not a 64-bit (PE32+) image")
rsrc_rva, rsrc_size = struct.unpack_from("<II", data, opt + 112 + 2 * 8)
check(rsrc_rva and rsrc_size, "no resource directory")
table = []
for i in range(sections):
    vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8)
    table.append((vaddr, max(vsize, raw_size), raw_ptr))


def at(rva):
    for vaddr, size, raw_ptr in table:
        if vaddr <= rva < vaddr + size:
            return raw_ptr + rva - vaddr
    check(False, f"address {rva:#x} lies in no section")


base = at(rsrc_rva)


def entries(offset):
    named, ids = struct.unpack_from("<12xHH", data, base + offset)
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * i)
        yield name, target


def resource(type_id, res_id):
    """Bytes of the first language of resource (type_id, res_id), or None."""
    for name, target in entries(0):
        if name != type_id:
            continue
        for name2, target2 in entries(target & 0x7FFFFFFF):
            if name2 != res_id:
                continue
            for _, leaf in entries(target2 & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                return data[at(rva):at(rva) + size]
    return None


def block(buf, pos):
    """One node of a version block: (key, value bytes, children, end)."""
    length, value_len, kind = struct.unpack_from("<HHH", buf, pos)
    end = pos + length
    key_end = pos + 6
    while buf[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = buf[pos + 6:key_end].decode("utf-16-le")
    cur = (key_end + 2 + 3) & ~3
    value_bytes = value_len * 2 if kind == 1 else value_len
    value = buf[cur:cur + value_bytes]
    cur = (cur + value_bytes + 3) & ~3
    children = []
    while cur < end:
        child = block(buf, cur)
        children.append(child)
        cur = (child[3] + 3) & ~3
    return key, value, children, end


version = resource(RT_VERSION, 1)
check(version is not None, "no version block (RT_VERSION 1)")
key, fixed, children, _ = block(version, 0)
check(key == "VS_VERSION_INFO", f"version block key is {key!r}")
sig, _, fms, fls, pms, pls = struct.unpack_from("<6I", fixed)
check(sig == 0xFEEF04BD, "no VS_FIXEDFILEINFO")
numbers = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
check(numbers(fms, fls) == expected, f"FILEVERSION is {numbers(fms, fls)}")
check(numbers(pms, pls) == expected, f"PRODUCTVERSION is {numbers(pms, pls)}")
strings = {}
for child in children:
    if child[0] == "StringFileInfo":
        for table_ in child[2]:
            for name, value, _, _ in table_[2]:
                strings[name] = value.decode("utf-16-le").rstrip("\0")
for name in ("FileVersion", "ProductVersion"):
    check(strings.get(name) == expected, f"string {name} is {strings.get(name)!r}")
print(f"version block: file {numbers(fms, fls)}, product {numbers(pms, pls)}, "
      f"strings FileVersion={strings['FileVersion']} ProductVersion={strings['ProductVersion']}")

manifest = resource(RT_MANIFEST, 1)
check(manifest is not None, "no manifest (RT_MANIFEST 1)")
try:
    doc = ET.fromstring(manifest)
except ET.ParseError as e:
    check(False, f"manifest is not XML: {e}")
levels = [e.attrib for e in doc.iter() if e.tag.endswith("}requestedExecutionLevel")]
check(len(levels) == 1 and levels[0].get("level") == "asInvoker", f"execution level {levels}")
check(levels[0].get("uiAccess", "false") == "false", "manifest asks for UI access")
dpi = [e.text for e in doc.iter() if e.tag.endswith("}dpiAware")]
check(dpi == ["true"], f"dpiAware is {dpi}")
supported = {e.attrib.get("Id", "").lower() for e in doc.iter() if e.tag.endswith("}supportedOS")}
wanted = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10
}
check(wanted <= supported, f"supportedOS lacks {sorted(wanted - supported)}")
print(f"manifest: {len(manifest)} bytes, asInvoker, dpiAware, {len(supported)} supported systems")

group = None
for name, target in entries(0):
    if name == RT_GROUP_ICON:
        first_id = next(entries(target & 0x7FFFFFFF))[0]
        group = resource(RT_GROUP_ICON, first_id)
check(group is not None, "no icon")
count = struct.unpack_from("<4xH", group)[0]
sizes = sorted(struct.unpack_from("<B", group, 6 + 14 * i)[0] or 256 for i in range(count))
check({16, 32} <= set(sizes), f"icon sizes are {sizes}")
for i in range(count):
    icon_id = struct.unpack_from("<H", group, 6 + 14 * i + 12)[0]
    check(resource(RT_ICON, icon_id) is not None, f"icon image {icon_id} missing")
print(f"icon: sizes {sizes}")
PY

step "creating a fresh wine prefix in $WINEPREFIX (wineboot -i)"
timeout 180 "$wine" wineboot -i >"$work/wineboot.log" 2>&1 ||
  fail "wineboot -i failed: $(tail -n 5 "$work/wineboot.log")"

step "picking a free TCP port on 127.0.0.1"
port=$("$python" -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()')
echo "port: $port"

step "starting $(basename "$exe") --listenPort $port under wine"
"$wine" "$exe" --listenPort "$port" >"$work/stdout" 2>"$work/stderr" &
gateway_pid=$!

banner_line="Listening on TCP Port $port (mode: vsock)"
step "waiting up to ${startup_seconds}s for \"$banner_line\" and for the port to accept"
"$python" - "$work/stdout" "$port" "$banner_line" "$startup_seconds" "$gateway_pid" <<'PY' || {
import os
import socket
import sys
import time

out, port, line, seconds, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), int(sys.argv[4]), int(sys.argv[5])
deadline = time.monotonic() + seconds
seen = False
while time.monotonic() < deadline:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        print("the gateway ended before it was listening", file=sys.stderr)
        sys.exit(1)
    if not seen:
        with open(out, "rb") as f:
            lines = f.read().split(b"\n")
        seen = any(l.rstrip(b"\r") == line for l in lines)
    if seen:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            sys.exit(0)
        except OSError:
            pass
    time.sleep(0.2)
print("the banner line did not appear" if not seen else "the port never accepted", file=sys.stderr)
sys.exit(1)
PY
  echo "--- standard output"
  cat "$work/stdout"
  echo "--- standard error"
  cat "$work/stderr"
  fail "the gateway did not come up"
}
echo "banner line seen, port $port accepts"

step "connecting a WebSocket client with Origin: http://localhost and reading the greeting"
timeout 60 "$python" - "$port" "$expected_greeting" <<'PY' || fail "the greeting was not as expected"
import asyncio
import sys

import websockets

port, expected = sys.argv[1], sys.argv[2] + "\n"


async def main():
    async with websockets.connect(
        f"ws://127.0.0.1:{port}/", origin="http://localhost", open_timeout=20, close_timeout=2
    ) as ws:
        first = await asyncio.wait_for(ws.recv(), 20)
    if not isinstance(first, str):
        print(f"first message is binary: {first!r}", file=sys.stderr)
        return 1
    if first != expected:
        print(f"first message is {first!r}, expected {expected!r}", file=sys.stderr)
        return 1
    print(f"greeting: {first!r}")
    return 0


sys.exit(asyncio.run(main()))
PY

step "sending Ctrl+C (SIGINT) and waiting up to 30s for the gateway to end with status 0"
kill -INT "$gateway_pid"
for _ in $(seq 1 150); do
  kill -0 "$gateway_pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$gateway_pid" 2>/dev/null && fail "the gateway still runs 30s after Ctrl+C"
status=0
wait "$gateway_pid" || status=$?
gateway_pid=""
if ((status != 0)); then
  echo "--- standard error"
  cat "$work/stderr"
  fail "the gateway ended with status $status after Ctrl+C, expected 0"
fi
echo "ended with status 0"

# The system's texts end their lines with "\n" alone; the C runtime's text
# mode would write "\r\n" instead whenever the output goes to a file or pipe.
step "checking that standard output and standard error end lines with \\n alone"
for stream in stdout stderr; do
  if grep -q $'\r' "$work/$stream"; then
    echo "--- $stream (first lines, as bytes)"
    head -n 3 "$work/$stream" | od -c | head -n 8
    fail "$stream holds \\r characters: it is written in text mode, not binary mode"
  fi
done

step "passed"
