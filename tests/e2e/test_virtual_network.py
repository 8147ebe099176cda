"""The virtual network with the Linux kernel as the device.

Each device is a network namespace whose TAP interface vexlo-tap joins to the
gateway as a page would. Only addresses inside the namespaces are used: the
gateway answers pings for any address itself, so nothing leaves the machine.
"""

import re
import shutil
import subprocess

import pytest

from conftest import DEFAULT_FORWARD_TABLE, assert_cli_error, banner

from netns import make_netns, netns_support, start_tap_tool, tap_tool_bin, wait_until  # noqa: F401

DEVICE_MAC = "24:0a:c4:00:01:10"
OTHER_MAC = "24:0a:c4:00:01:11"
GATEWAY_MAC = "42:13:37:55:aa:01"


def join(start_tap_tool, make_netns, gateway, address, mac=DEVICE_MAC, *extra):
    ns = make_netns()
    tool = start_tap_tool(
        f"ws://127.0.0.1:{gateway.port}/", ns, "--mac", mac, "--address", address, "--up", *extra
    )
    ns.exec("ip", "route", "add", "default", "via", "10.13.37.1", "dev", "vexlo0")
    return ns, tool


def ping(ns, address, count=2):
    return ns.exec("ping", "-c", str(count), "-W", "2", "-i", "0.2", address, check=False)


@pytest.mark.parametrize("address", ["10.13.37.1", "10.13.37.254", "192.0.2.1"])
def test_gateway_answers_pings_for_any_address(gateway, start_tap_tool, make_netns, address):
    ns, _ = join(start_tap_tool, make_netns, gateway, "10.13.37.2/24")
    result = ping(ns, address)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"from {address}" in result.stdout
    # On-link addresses are resolved themselves; the rest go via 10.13.37.1.
    hop = address if address.startswith("10.13.37.") else "10.13.37.1"
    assert ns.neighbour(hop) == GATEWAY_MAC


def test_arp_is_withheld_for_addresses_nobody_holds(gateway, start_tap_tool, make_netns):
    if not shutil.which("arping"):
        pytest.skip("arping is not installed")
    ns, _ = join(start_tap_tool, make_netns, gateway, "10.13.37.2/24")
    answered = ns.exec("arping", "-c", "1", "-w", "2", "-I", "vexlo0", "10.13.37.254", check=False)
    assert answered.returncode == 0, answered.stdout
    assert GATEWAY_MAC in answered.stdout.lower()
    silent = ns.exec("arping", "-c", "2", "-w", "2", "-I", "vexlo0", "10.13.37.99", check=False)
    assert silent.returncode != 0
    assert "Received 0 response" in silent.stdout


def test_two_devices_reach_each_other_through_the_switch(gateway, start_tap_tool, make_netns):
    first, _ = join(start_tap_tool, make_netns, gateway, "10.13.37.2/24")
    second, _ = join(start_tap_tool, make_netns, gateway, "10.13.37.3/24", OTHER_MAC)
    result = ping(first, "10.13.37.3")
    assert result.returncode == 0, result.stdout + result.stderr
    assert first.neighbour("10.13.37.3") == OTHER_MAC


def test_page_leaving_ends_its_port_once(gateway, start_tap_tool, make_netns):
    ns, tool = join(start_tap_tool, make_netns, gateway, "10.13.37.2/24")
    assert ping(ns, "10.13.37.1", count=1).returncode == 0
    tool.stop()
    line = gateway.stderr.wait_for(
        r'level=error msg="cannot receive packets from 127\.0\.0\.1:\d+, disconnecting: [^"]+"'
    )
    # A new page for the same device gets a new port, and the MAC moves there.
    ns2, _ = join(start_tap_tool, make_netns, gateway, "10.13.37.2/24")
    assert ping(ns2, "10.13.37.1", count=1).returncode == 0
    assert len(re.findall("cannot receive packets", gateway.stderr.text)) == 1, line


def test_capture_file_and_trace(start_gateway, start_tap_tool, make_netns, tmp_path):
    if not shutil.which("tshark"):
        pytest.skip("tshark is not installed")
    capture = tmp_path / "vnet.pcap"
    gateway = start_gateway("--captureFile", str(capture))
    ns, _ = join(start_tap_tool, make_netns, gateway, "10.13.37.2/24")
    assert ping(ns, "10.13.37.1", count=1).returncode == 0

    header = capture.read_bytes()[:24]
    assert header[:8] == bytes.fromhex("d4c3b2a102000400")
    assert header[16:] == bytes.fromhex("ffffffff65000000")

    rows = subprocess.run(
        ["tshark", "-r", str(capture), "-T", "fields", "-e", "frame.len", "-e", "frame.protocols"],
        capture_output=True, text=True, timeout=20, check=True,
    ).stdout.split("\n")
    records = [tuple(row.split("\t")) for row in rows if row]
    # The device asks for the gateway's MAC (a 28-byte ARP packet, which the
    # raw-IP link type shows as data), gets it, pings and gets the reply.
    assert records[:2] == [("28", "raw:data"), ("28", "raw:data")], records
    assert [proto for _, proto in records[2:4]] == ["raw:ip:icmp:data"] * 2, records

    trace = gateway.stderr.text
    assert re.search(r"^I\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ \S+\] recv arp 10\.13\.37\.2 "
                     r"\(24:0a:c4:00:01:10\) -> 10\.13\.37\.1 \(00:00:00:00:00:00\) valid:true$",
                     trace, re.M), trace
    assert re.search(r"\] send arp 10\.13\.37\.1 \(42:13:37:55:aa:01\) -> 10\.13\.37\.2", trace)
    assert re.search(r"\] recv icmp 10\.13\.37\.2 -> 10\.13\.37\.1 echo len:\d+ id:[0-9a-f]{4} code:0$",
                     trace, re.M), trace
    assert re.search(r"\] send icmp 10\.13\.37\.1 -> 10\.13\.37\.2 echo reply ", trace), trace


def test_capture_file_that_cannot_be_created_stops_start_up(run_vexlogw, tmp_path):
    result = run_vexlogw("--listenPort", "0", "--captureFile", str(tmp_path / "no" / "x.pcap"))
    # The banner and the forward table come first; nothing listens.
    assert result.stdout == banner(0, "vsock") + DEFAULT_FORWARD_TABLE
    error = assert_cli_error("", result.stderr, result.returncode)
    assert error == (
        "error setting up backend: error creating network cannot create capture file: "
        "No such file or directory"
    )


def test_dhcp_leases_the_reserved_and_then_the_first_free_address(
    gateway, start_tap_tool, make_netns, tmp_path
):
    if not shutil.which("busybox"):
        pytest.skip("busybox is not installed")
    script = tmp_path / "lease.sh"
    # udhcpc hands the lease to this script in its environment.
    script.write_text(
        '#!/bin/sh\n[ "$1" = bound ] && echo "ip=$ip mask=$mask router=$router dns=$dns" >> "$0.out"\n'
    )
    script.chmod(0o755)
    leases = []
    for mac in (DEVICE_MAC, OTHER_MAC):
        ns = make_netns()
        start_tap_tool(f"ws://127.0.0.1:{gateway.port}/", ns, "--mac", mac, "--up")
        result = subprocess.run(
            ["ip", "netns", "exec", ns.name, "busybox", "udhcpc", "-i", "vexlo0", "-f", "-q",
             "-n", "-t", "4", "-T", "1", "-s", str(script)],
            capture_output=True, text=True, timeout=20,
        )
        assert result.returncode == 0, result.stdout + result.stderr
    leases = (tmp_path / "lease.sh.out").read_text().splitlines()
    assert leases == [
        "ip=10.13.37.2 mask=24 router=10.13.37.1 dns=10.13.37.1",
        "ip=10.13.37.3 mask=24 router=10.13.37.1 dns=10.13.37.1",
    ]


def test_large_pings_are_reassembled_and_answered_in_fragments(gateway, start_tap_tool, make_netns):
    ns, _ = join(start_tap_tool, make_netns, gateway, "10.13.37.2/24")
    # 4000 bytes of data: the kernel sends three fragments, and the reply
    # comes back in three too.
    result = ns.exec("ping", "-c", "2", "-W", "2", "-i", "0.2", "-s", "4000", "192.0.2.1", check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "4008 bytes from 192.0.2.1" in result.stdout
