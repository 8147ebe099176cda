"""The gateway's DNS server with the Linux kernel's dig as the client.

The device is a network namespace joined through vexlo-tap with a fixed
address. Only names of the gateway's zone and `localhost.`, which the
computer's hosts file answers, are asked, so no query leaves the machine.
"""

import re
import shutil
import subprocess

import pytest

from netns import join_device, make_netns, netns_support, start_tap_tool, tap_tool_bin  # noqa: F401


ANSWER = re.compile(r"^(\S+)\s+(\d+)\s+IN\s+(\S+)\s+(\S+)$", re.M)


@pytest.fixture(autouse=True)
def needs_dig():
    if not shutil.which("dig"):
        pytest.skip("dig is not installed")



def dig(ns, name, qtype):
    result = ns.exec(
        "dig", "@10.13.37.1", "+time=2", "+tries=2", "+noall", "+comments", "+answer", name,
        qtype, check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    status = re.search(r"status: (\w+)", result.stdout)
    flags = re.search(r";; flags: ([a-z ]+);", result.stdout)
    assert status and flags, result.stdout
    return status.group(1), flags.group(1).split(), ANSWER.findall(result.stdout)


@pytest.mark.parametrize(
    "name, qtype, status, addresses",
    [
        ("gateway.vexlo.internal.", "A", "NOERROR", ["10.13.37.1"]),
        ("host.vexlo.internal.", "A", "NOERROR", ["10.13.37.254"]),
        ("other.vexlo.internal.", "A", "NXDOMAIN", []),
        ("GATEWAY.vexlo.internal.", "A", "NXDOMAIN", []),
        ("localhost.", "A", "NOERROR", ["127.0.0.1"]),
        ("gateway.vexlo.internal.", "AAAA", "NOERROR", []),
    ],
)
def test_dig_over_udp(gateway, join_device, name, qtype, status, addresses):
    ns = join_device(gateway)
    got_status, flags, answers = dig(ns, name, qtype)
    assert got_status == status
    assert "ra" in flags and "aa" not in flags and "tc" not in flags, flags
    assert [a[3] for a in answers] == addresses, answers
    for owner, ttl, rtype, _ in answers:
        assert (owner, ttl, rtype) == (name, "0", qtype)


def test_capture_shows_the_dns_exchange(start_gateway, join_device, tmp_path):
    if not shutil.which("tshark"):
        pytest.skip("tshark is not installed")
    capture = tmp_path / "dns.pcap"
    gateway = start_gateway("--captureFile", str(capture))
    ns = join_device(gateway)
    assert dig(ns, "gateway.vexlo.internal.", "A")[0] == "NOERROR"

    rows = subprocess.run(
        ["tshark", "-r", str(capture), "-Y", "dns", "-T", "fields", "-e", "ip.src", "-e",
         "udp.srcport", "-e", "ip.dst", "-e", "dns.flags.response", "-e", "dns.qry.name", "-e",
         "dns.a"],
        capture_output=True, text=True, timeout=20, check=True,
    ).stdout.splitlines()
    exchange = [row.split("\t") for row in rows if row]
    assert len(exchange) == 2, exchange
    query, reply = exchange
    assert query[0] == "10.13.37.2" and query[2:] == ["10.13.37.1", "0", "gateway.vexlo.internal", ""]
    assert reply == ["10.13.37.1", "53", "10.13.37.2", "1", "gateway.vexlo.internal", "10.13.37.1"]
