"""The command line as the process reports it: help, refusals, exit status.

The parsing rules themselves are unit-tested; here each row checks that the
refusal reaches the user through the right stream, in the three-part error
report, with status 1 and nothing on standard output.
"""

import pytest

from conftest import HELP, assert_cli_error

NOT_FORMATTED = (
    "arg ``%s`` is not formatted using the syntax '[udp:]localPort:addr:remotePort'"
)
BRIDGE_WITH_FORWARD = (
    "bridge mode does not support port forwarding. remove the --forward flag"
)


@pytest.mark.parametrize(
    "args",
    [
        ["-h"],
        ["--help"],
        # The checks must not run once help was asked for.
        ["-h", "--listenPort", "65536"],
        ["--bridge", "--forward", "8080:10.13.37.2:80", "--help"],
    ],
    ids=["short", "long", "with-bad-port", "with-bridge-forward"],
)
def test_help_goes_to_stdout_and_ends_with_status_0(run_vexlogw, args):
    result = run_vexlogw(*args)
    assert result.returncode == 0
    assert result.stdout == HELP
    assert result.stderr == ""


# (arguments, error text; a text ending in "..." is a prefix followed by the
# number parser's own wording)
ERRORS = [
    pytest.param(["--nope"], "unknown flag: --nope", id="unknown-flag"),
    pytest.param(["--nope=1"], "unknown flag: --nope", id="unknown-flag-with-value"),
    pytest.param(["-x"], "unknown shorthand flag: 'x' in -x", id="unknown-shorthand"),
    pytest.param(
        ["--listenPort"], "flag needs an argument: --listenPort", id="missing-value"
    ),
    pytest.param(
        ["--listenPort", "65536"], "invalid listen port specified (65536)", id="port-high"
    ),
    pytest.param(
        ["--listenPort", "-1"], "invalid listen port specified (-1)", id="port-negative"
    ),
    pytest.param(
        ["--listenPort", "09011"],
        'invalid argument "09011" for "--listenPort" flag: ...',
        id="port-malformed-octal",
    ),
    pytest.param(["--forward", "8080"], NOT_FORMATTED % "8080", id="forward-one-part"),
    pytest.param(
        ["--forward", "UDP:53:10.13.37.2:53"],
        NOT_FORMATTED % "UDP:53:10.13.37.2:53",
        id="forward-upper-case-udp",
    ),
    pytest.param(
        ["--forward", "65536:10.13.37.2:80"],
        "invalid local port specified in forward argument (65536:10.13.37.2:80)",
        id="forward-local-port-high",
    ),
    # The first forward is fine; the second one is the one reported.
    pytest.param(
        ["--forward", "8080:10.13.37.2:80,9090:10.13.37.2:x"],
        "invalid remote port specified in forward argument (9090:10.13.37.2:x): ...",
        id="forward-second-remote-port",
    ),
    pytest.param(
        ["--bridge", "--forward", "8080:10.13.37.2:80"],
        BRIDGE_WITH_FORWARD,
        id="bridge-with-forward",
    ),
    # Bridge mode refuses before any forward is looked at.
    pytest.param(
        ["--forward", "junk", "--bridge"], BRIDGE_WITH_FORWARD, id="bridge-with-bad-forward"
    ),
]


@pytest.mark.parametrize("args,expected", ERRORS)
def test_refused_command_line_reports_on_stderr_with_status_1(run_vexlogw, args, expected):
    result = run_vexlogw(*args)
    message = assert_cli_error(result.stdout, result.stderr, result.returncode)
    if expected.endswith("..."):
        prefix = expected[:-3]
        assert message.startswith(prefix)
        assert len(message) > len(prefix), "the number parser's error is missing"
    else:
        assert message == expected
