"""The burn page without JavaScript: a plain multipart/form-data post of the
login, the options and a few files to POST /burn.html. The files are burnt
onto a virtual CD and the answer page names the job; a wrong password, a
post cut off in the middle of a file and a malformed body are refused in
words and leave no session and no file in the spool."""

import os
import socket
import time

import pytest

from test_api_auth import basic, request
from test_burn import FAST, ONE_CD_WRITER, WAIT_LIMIT, iso_file, iso_listing
from test_client_daemon import add_account

USER, PASSWORD = "dora", "form-Pw 9%"
BOUNDARY = "----WebKitFormBoundaryQ3xY7"
FILES = {
    "Strand und Meer.txt": b"sand and sea\n" * 40,
    "100% Sommer.bin": os.urandom(30000),
    "cr\u00e8me br\u00fbl\u00e9e.txt": b"dessert\n",
}


def form(fields, files):
    out = b""
    for name, value in fields:
        out += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n").encode() + \
            value.encode() + b"\r\n"
    for name, data in files.items():
        out += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{name}\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode("utf-8") + data + b"\r\n"
    return out + f"--{BOUNDARY}--\r\n".encode()


def post(d, body, length=None, cut=None, content_type=None):
    """POST /burn.html; with cut only the first cut bytes of the body are
    sent before the connection is closed. Returns (status, page text)."""
    ctype = content_type or f"multipart/form-data; boundary={BOUNDARY}"
    head = (f"POST /burn.html HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body) if length is None else length}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", d.port), timeout=WAIT_LIMIT) as s:
        s.sendall(head + (body if cut is None else body[:cut]))
        if cut is not None:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    hdr, _, page = data.partition(b"\r\n\r\n")
    return int(hdr.split(b" ")[1]), page.decode("utf-8")


def spool_sessions(d):
    """Session directories of the spool (anything but the store's own files)."""
    return sorted(n for n in os.listdir(d.spool_dir) if os.path.isdir(os.path.join(d.spool_dir, n)))


def spool_files(d):
    found = []
    for top, _, names in os.walk(d.spool_dir):
        found += [os.path.join(top, n) for n in names]
    return found


@pytest.fixture
def form_daemon(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER,
                        settings={"anonymousUse": "off", "ejectOnReservation": "off", "ejectOnDone": "off"})
    d.wait_for_log("writers = 1")
    add_account(d, USER, PASSWORD)
    return d


def fields(password=PASSWORD):
    return [("user", USER), ("password", password), ("medium", "CD-R"), ("copies", "1"), ("volume", "FORM"),
            ("verify", "on")]


def test_plain_form_post_burns_the_files(form_daemon):
    d = form_daemon
    d.simdrive("insert", 0, "CD-R")
    status, page = post(d, form(fields(), FILES))
    assert status == 200, page
    assert "your job is" in page and "<strong>J" in page, page
    job = page.split("<strong>")[1].split("</strong>")[0]
    assert "The server refused" not in page
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        status, _, j = request(d, f"/api/v1/jobs/{job}", basic(USER, PASSWORD))
        assert status == 200, j
        if j["state"] in ("done", "failed", "cancelled"):
            break
        time.sleep(0.3)
    assert j["state"] == "done", j
    # The stored session is the user's own, as one of the API's would be.
    (stored,) = spool_sessions(d)
    assert USER in stored, stored
    image = d.simdrive("image", 0).strip()
    assert {l for l in iso_listing(image) if l} == {"/" + n for n in FILES}
    for name, data in FILES.items():
        assert iso_file(image, "/" + name) == data, name


@pytest.mark.parametrize("case", ["wrong password", "cut in a file", "cut after a whole file", "malformed",
                                  "not multipart", "no file", "bad copies"])
def test_refused_posts_leave_nothing_behind(form_daemon, case):
    d = form_daemon
    before = spool_sessions(d)
    body = form(fields(), FILES)
    want, words, kw = 400, "", {}
    if case == "wrong password":
        body, want, words = form(fields("wrong"), FILES), 401, "The server refused"
    elif case == "cut in a file":
        kw = {"cut": body.index(b"dessert")}
        words = "the post was cut off"
    elif case == "cut after a whole file":
        # The first file has arrived whole and was stored; the post then ends early.
        kw = {"cut": body.index(b"100% Sommer") + 40}
        words = "the post was cut off"
    elif case == "malformed":
        body = body.replace(b"Content-Disposition: form-data; name=\"files\"", b"Content-Disposition: attachment", 1)
        words = "Content-Disposition is not form-data"
    elif case == "not multipart":
        kw = {"content_type": "application/x-www-form-urlencoded"}
        words = "not multipart/form-data"
    elif case == "bad copies":
        body = form([f if f[0] != "copies" else ("copies", "2x") for f in fields()], FILES)
        words = "copies: a number from 1 to 99"
    elif case == "no file":
        body = form(fields(), {})
        words = "choose at least one file"
    status, page = post(d, body, **kw)
    assert status == want, page
    assert words in page, page
    assert "your job is" not in page
    # The refusal is a page of the tree with its heading and site menu.
    assert "<h1>Your disc</h1>" in page and 'class="skip"' in page
    time.sleep(0.5)
    assert spool_sessions(d) == before
    assert [f for f in spool_files(d) if os.path.basename(os.path.dirname(f)).startswith("web")] == []
    # The daemon serves on.
    assert d.http_get("/burn.html")[0] == 200


def test_anonymous_form_post_where_anonymous_use_is_allowed(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER,
                        settings={"anonymousUse": "on", "ejectOnReservation": "off", "ejectOnDone": "off"})
    d.wait_for_log("writers = 1")
    d.simdrive("insert", 0, "CD-R")
    status, page = post(d, form([("user", ""), ("password", ""), ("medium", "CD-R")], FILES))
    assert status == 200, page
    job = page.split("<strong>")[1].split("</strong>")[0]
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        # Anonymous callers see the anonymous jobs of their address.
        status, _, j = request(d, f"/api/v1/jobs/{job}")
        assert status == 200, j
        if j["state"] in ("done", "failed", "cancelled"):
            break
        time.sleep(0.3)
    assert j["state"] == "done", j
    image = d.simdrive("image", 0).strip()
    assert {l for l in iso_listing(image) if l} == {"/" + n for n in FILES}
    # An anonymous session lasts as long as its connection: none is left.
    assert spool_sessions(d) == []
