"""HTTP/1.0 exchanges with the daemon: headers, files, pages, conditional
requests, refused requests, redirects and the time limit for request heads."""

import email.utils
import os
import shutil
import socket
import time

import pytest


def head_lines(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), body


def check_common_headers(headers):
    assert headers["server"] == "Burnerd/2.7.3"
    assert headers["connection"] == "close"


def test_page_has_the_standard_headers(daemon):
    status, headers, body = daemon.http_get("/index.html")
    assert status == 200
    check_common_headers(headers)
    assert headers["content-type"] == "text/html"
    assert int(headers["content-length"]) == len(body)
    text = body.decode("utf-8", "replace")
    assert "<i18n>" not in text and "@PRODUCT@" not in text
    raw = daemon.exchange(b"GET /index.html HTTP/1.0\r\n\r\n")
    assert raw.startswith(b"HTTP/1.0 200 OK\r\n")


def test_static_file(daemon):
    path = os.path.join(daemon.http_dir, "default.css")
    status, headers, body = daemon.http_get("/default.css")
    assert status == 200
    check_common_headers(headers)
    assert headers["content-type"] == "text/css"
    with open(path, "rb") as f:
        assert body == f.read()
    assert int(headers["content-length"]) == len(body)
    assert headers["last-modified"] == email.utils.formatdate(int(os.stat(path).st_mtime), usegmt=True)

    status, headers, body = daemon.http_get("/penguin.png")
    assert status == 200
    assert headers["content-type"] == "image/png"   # from the MIME table


def test_head_sends_no_body(daemon):
    _, get_headers, get_body = daemon.http_get("/default.css")
    raw = daemon.exchange(b"HEAD /default.css HTTP/1.0\r\n\r\n")
    lines, body = head_lines(raw)
    assert lines[0] == "HTTP/1.0 200 OK"
    assert body == b""
    assert f"Content-Length: {len(get_body)}" in lines
    raw = daemon.exchange(b"HEAD /index.html HTTP/1.0\r\n\r\n")
    lines, body = head_lines(raw)
    assert lines[0] == "HTTP/1.0 200 OK" and body == b""
    assert any(l.startswith("Content-Length: ") and int(l.split()[1]) > 0 for l in lines)


def test_unchanged_file_gives_304(daemon):
    _, headers, _ = daemon.http_get("/default.css")
    since = headers["last-modified"]
    status, h304, body = daemon.http_get("/default.css", {"If-Modified-Since": since})
    assert status == 304
    assert body == b""
    assert "content-length" not in h304 and "content-type" not in h304
    check_common_headers(h304)
    # An older date gets the file again.
    old = email.utils.formatdate(0, usegmt=True)
    status, _, body = daemon.http_get("/default.css", {"If-Modified-Since": old})
    assert status == 200 and body


@pytest.mark.parametrize("request_line", [
    b"GET /../etc/passwd HTTP/1.0",
    b"GET /config/../index.html HTTP/1.0",
    b"GET index.html HTTP/1.0",
    b"HEAD http://localhost/index.html HTTP/1.0",
    b"POST ../x.jnlp HTTP/1.0",
])
def test_refused_paths_give_404(daemon, request_line):
    status, headers, body = daemon.http_raw(request_line + b"\r\n\r\n")
    assert status == 404
    assert b"Error 404: Not Found" in body
    assert headers["content-type"] == "text/html"


@pytest.mark.parametrize("request_bytes", [
    b"PUT /index.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
    b"DELETE /index.html HTTP/1.0\r\n\r\n",
    b"POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b",
    b"POST /status.html HTTP/1.0\r\n\r\n",
])
def test_unsupported_requests_give_501(daemon, request_bytes):
    status, headers, body = daemon.http_raw(request_bytes)
    assert status == 501
    assert b"Error 501: Not Implemented" in body


def test_directory_without_slash_is_redirected(daemon):
    status, headers, body = daemon.http_get("/config")
    assert status == 301
    assert headers["location"] == "/config/"
    status, headers, body = daemon.http_get("/config/")
    assert status == 200
    assert b"<h1>" in body


def test_lower_case_method_is_get(daemon):
    status, _, body = daemon.http_raw(b"get /default.css HTTP/1.0\r\n\r\n")
    assert status == 200 and body


def test_malformed_head_gets_no_response(daemon):
    assert daemon.exchange(b"GET /a,b HTTP/1.0\r\n\r\n") == b""
    assert "EOL expected" in daemon.wait_for_log("EOL expected", timeout=10)


def test_oversized_form_is_refused(daemon):
    status, _, _ = daemon.http_raw(b"POST /config/general.html HTTP/1.0\r\nContent-Length: 5000000\r\n\r\nx=1")
    assert status == 413


def test_missing_cgi_program_gives_501(daemon):
    status, _, _ = daemon.http_raw(b"POST /cgi-bin/burnerd-test-none HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
    assert status == 501


def test_access_log_line(daemon):
    daemon.http_get("/default.css")
    out = daemon.wait_for_log('"GET /default.css HTTP/1.0" 200 ', timeout=10)
    assert "127.0.0.1 - - [" in out


def test_silent_and_slow_clients_are_let_go(burnerd_factory):
    # The limit for a request head is shortened for the test (60 s normally).
    d = burnerd_factory(env={"BURNERD_HEAD_TIMEOUT": "2"})
    with d.connect(timeout=60) as silent:
        assert silent.recv(100) == b""   # the daemon ends its side
    with d.connect(timeout=60) as slow:
        slow.sendall(b"GET / HTTP/1.0\r\n")
        deadline = time.monotonic() + 60
        ended = False
        slow.settimeout(0.5)
        while time.monotonic() < deadline and not ended:
            try:
                slow.sendall(b"X-Trickle: a\r\n")
            except OSError:
                ended = True
                break
            try:
                ended = slow.recv(100) == b""
            except socket.timeout:
                pass
        assert ended
    # The daemon still serves.
    status, _, _ = d.http_get("/default.css")
    assert status == 200
