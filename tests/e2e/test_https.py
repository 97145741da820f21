"""HTTPS on the daemon's own port: a connection whose first byte starts a TLS
handshake gets the pages over TLS, with the credentials of the command
sessions over SSL; plain HTTP, "BrnP" and "BrnPS" beside it stay as they
were."""

import os
import shutil
import socket
import ssl
import tempfile

import pytest

from protocol_session import ProtocolSession
from test_protocol_ssl import make_credentials, run_session
from conftest import SOURCE


def tls_context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False   # the test certificate names no host of ours
    return ctx


def read_all(sock):
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def https_exchange(d, cafile, request_bytes, timeout=30):
    with socket.create_connection(("127.0.0.1", d.port), timeout=timeout) as raw:
        with tls_context(cafile).wrap_socket(raw) as s:
            s.sendall(request_bytes)
            return read_all(s)


def parse(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return lines[0], hdrs, body


@pytest.fixture
def tls_daemon(burnerd_factory):
    # A copy of the web tree with a file larger than any buffer on the way,
    # readable by the daemon's user.
    top = tempfile.mkdtemp(prefix="burnerd-https-")
    os.chmod(top, 0o755)
    tree = os.path.join(top, "http")
    shutil.copytree(os.path.join(SOURCE, "http"), tree)
    big = os.urandom(3 * 1024 * 1024 + 17)
    with open(os.path.join(tree, "big.bin"), "wb") as f:
        f.write(big)
    os.chmod(os.path.join(tree, "big.bin"), 0o644)
    try:
        d = burnerd_factory(start=False, http_dir=tree)
        cert = make_credentials(os.path.join(d.config_dir, "ssl.pem"))
        d.start()
        yield d, cert, big
    finally:
        shutil.rmtree(top, ignore_errors=True)


def test_pages_over_tls_and_everything_else_beside_them(tls_daemon):
    d, cert, big = tls_daemon
    # A large file, byte for byte, and a page made by the daemon.
    status, hdrs, body = parse(https_exchange(d, cert, b"GET /big.bin HTTP/1.0\r\n\r\n"))
    assert status.split(" ")[1] == "200"
    assert int(hdrs["content-length"]) == len(big)
    assert body == big
    status, hdrs, body = parse(https_exchange(d, cert, b"GET /status.html HTTP/1.0\r\nHost: x\r\n\r\n"))
    assert status.split(" ")[1] == "200"
    assert hdrs["content-type"].startswith("text/html")
    assert b"</html>" in body.lower()
    # The same page in the clear is the same kind of answer.
    plain_status, plain_hdrs, plain_body = d.http_get("/big.bin")
    assert plain_status == 200 and plain_body == big
    # Unknown and traversing paths are refused over TLS as in the clear.
    assert parse(https_exchange(d, cert, b"GET /../etc/passwd HTTP/1.0\r\n\r\n"))[0].split(" ")[1] == \
        str(d.http_get("/../etc/passwd")[0])
    # Inside TLS there is no command session: the greeting is not understood.
    status, _, _ = parse(https_exchange(d, cert, b"BrnP\n"))
    assert status.split(" ")[1] == "501"
    # The command protocol, plain and over SSL, on the same port.
    with ProtocolSession(d) as s:
        run_session(s)
    with ProtocolSession(d, tls=True, cafile=cert) as s:
        assert s.ssl_line == "SSL: JRE"
        run_session(s)


def test_broken_and_silent_tls_clients_leave_the_daemon_serving(tls_daemon):
    d, cert, big = tls_daemon
    # A handshake byte followed by garbage.
    with d.connect(timeout=30) as raw:
        raw.sendall(b"\x16garbage that is no handshake\r\n\r\n")
        try:
            assert b"HTTP" not in read_all(raw)
        except ConnectionResetError:
            pass
    # A client that completes the handshake and leaves without a request,
    # one that leaves in the middle of a large answer, one that stays silent.
    with socket.create_connection(("127.0.0.1", d.port), timeout=30) as raw:
        tls_context(cert).wrap_socket(raw).close()
    raw = socket.create_connection(("127.0.0.1", d.port), timeout=30)
    s = tls_context(cert).wrap_socket(raw)
    s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
    assert s.recv(100)
    s.close()
    silent = socket.create_connection(("127.0.0.1", d.port), timeout=30)
    silent_tls = tls_context(cert).wrap_socket(silent)
    try:
        status, _, body = parse(https_exchange(d, cert, b"GET /big.bin HTTP/1.0\r\n\r\n"))
        assert status.split(" ")[1] == "200" and body == big
        assert d.http_get("/big.bin")[2] == big
        with ProtocolSession(d) as p:
            run_session(p)
    finally:
        silent_tls.close()


def test_ssl_setting_off_refuses_tls_and_keeps_http(burnerd_factory):
    d = burnerd_factory(start=False, settings={"SSL": "off"})
    cert = make_credentials(os.path.join(d.config_dir, "ssl.pem"))
    d.start()
    with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
        https_exchange(d, cert, b"GET /status.html HTTP/1.0\r\n\r\n")
    d.wait_for_log("refused: SSL is off")
    assert d.http_get("/status.html")[0] == 200
    with ProtocolSession(d) as s:
        run_session(s)
