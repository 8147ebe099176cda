"""Outbound forwarding with the Linux kernel as the device.

The device is a network namespace joined through vexlo-tap; the computer's
side is a server on this machine's loopback, which the device reaches at
10.13.37.254 through the default address translation. Nothing leaves the
machine.
"""

import hashlib
import os
import socket
import threading
from http.server import BaseHTTPRequestHandler

import pytest

from netns import join_device, make_netns, netns_support, start_tap_tool, tap_tool_bin  # noqa: F401
from servers import serve_http

BODY = os.urandom(3 * 1024 * 1024 + 17)



class Handler(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the server's naming)
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def do_PUT(self):  # noqa: N802
        length = int(self.headers["Content-Length"])
        digest = hashlib.sha256(self.rfile.read(length)).hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(digest)))
        self.end_headers()
        self.wfile.write(digest)

    def log_message(self, *args):
        pass


@pytest.fixture
def http_server():
    with serve_http(Handler) as port:
        yield port


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_download_and_upload_through_the_translated_address(
    gateway, join_device, http_server, tmp_path
):
    ns = join_device(gateway)
    got = tmp_path / "got"
    down = ns.exec("curl", "-sS", "--max-time", "60", "-o", str(got),
                   f"http://10.13.37.254:{http_server}/", check=False, timeout=70)
    assert down.returncode == 0, down.stderr
    assert hashlib.sha256(got.read_bytes()).digest() == hashlib.sha256(BODY).digest()

    sent = tmp_path / "sent"
    sent.write_bytes(BODY)
    up = ns.exec("curl", "-sS", "--max-time", "60", "-T", str(sent),
                 f"http://10.13.37.254:{http_server}/up", check=False, timeout=70)
    assert up.returncode == 0, up.stderr
    assert up.stdout == hashlib.sha256(BODY).hexdigest()


@pytest.mark.parametrize("address", ["10.13.37.254", "169.254.1.1"])
def test_refused_and_link_local_destinations_are_reset(gateway, join_device,
                                                        address):
    ns = join_device(gateway)
    port = free_port()  # nothing listens there on the computer
    result = ns.exec("curl", "-sS", "--max-time", "10", f"http://{address}:{port}/", check=False,
                     timeout=15)
    # A reset makes curl's "couldn't connect" (7); silence would end in a time-out (28).
    assert result.returncode == 7, result.stderr


def test_a_half_closed_request_still_gets_its_response(gateway, join_device):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        port = listener.getsockname()[1]

        def serve():
            conn, _ = listener.accept()
            with conn:
                request = b""
                while chunk := conn.recv(65536):  # until the device's half-close
                    request += chunk
                conn.sendall(request[::-1] * 1000)

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        ns = join_device(gateway)
        client = (
            "import socket,sys\n"
            f"s=socket.create_connection(('10.13.37.254',{port}),timeout=20)\n"
            "s.sendall(b'request-bytes')\n"
            "s.shutdown(socket.SHUT_WR)\n"
            "data=b''\n"
            "while (c:=s.recv(65536)): data+=c\n"
            "sys.stdout.write(str(len(data))+' '+data[:13].decode())\n"
        )
        result = ns.exec("python3", "-c", client, check=False, timeout=25)
        server.join(20)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{13 * 1000} setyb-tseuqer"


def test_udp_round_trip_keeps_the_address_the_device_used(gateway, join_device):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as echo:
        echo.bind(("127.0.0.1", 0))
        echo.settimeout(20)
        port = echo.getsockname()[1]
        ns = join_device(gateway)
        client = (
            "import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "s.settimeout(10)\n"
            "out=[]\n"
            "for size in (5, 60000):\n"
            f"  s.sendto(bytes(range(256))*(size//256)+b'x'*(size%256),('10.13.37.254',{port}))\n"
            "  data,peer=s.recvfrom(65535)\n"
            "  out.append(f'{len(data)} {peer[0]}:{peer[1]}')\n"
            "sys.stdout.write(','.join(out))\n"
        )
        proc = ns.popen("python3", "-c", client, stdout=-1, stderr=-1, text=True)
        senders = set()
        for _ in range(2):
            data, sender = echo.recvfrom(65535)
            senders.add(sender)
            echo.sendto(data, sender)
        stdout, stderr = proc.communicate(timeout=20)
    assert proc.returncode == 0, stderr
    assert stdout == f"5 10.13.37.254:{port},60000 10.13.37.254:{port}"
    assert len(senders) == 1  # one association, one socket on the computer
