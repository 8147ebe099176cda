"""The gateway host's TCP with the Linux kernel's TCP as the device.

The device is a network namespace joined through vexlo-tap with a fixed
address. DNS over TCP is the gateway host's own TCP service.
"""

import re
import shutil

import pytest

from netns import join_device, make_netns, netns_support, start_tap_tool, tap_tool_bin  # noqa: F401




@pytest.mark.parametrize(
    "name, status, addresses",
    [
        ("gateway.vexlo.internal.", "NOERROR", ["10.13.37.1"]),
        ("host.vexlo.internal.", "NOERROR", ["10.13.37.254"]),
        ("other.vexlo.internal.", "NXDOMAIN", []),
    ],
)
def test_dig_over_tcp(gateway, join_device, name, status, addresses):
    if not shutil.which("dig"):
        pytest.skip("dig is not installed")
    ns = join_device(gateway)
    result = ns.exec(
        "dig", "+tcp", "@10.13.37.1", "+time=3", "+tries=1", "+noall", "+comments", "+answer",
        name, "A", check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"status: (\w+)", result.stdout).group(1) == status, result.stdout
    found = re.findall(r"^\S+\s+0\s+IN\s+A\s+(\S+)$", result.stdout, re.M)
    assert found == addresses, result.stdout


def test_several_queries_share_one_connection(gateway, join_device):
    if not shutil.which("dig"):
        pytest.skip("dig is not installed")
    ns = join_device(gateway)
    result = ns.exec(
        "dig", "+tcp", "+keepopen", "@10.13.37.1", "+time=3", "+tries=1", "+short",
        "gateway.vexlo.internal.", "A", "host.vexlo.internal.", "A", check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == ["10.13.37.1", "10.13.37.254"]
