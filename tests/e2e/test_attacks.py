"""The daemon seen by an attacker on its port: paths that try to leave the
web tree, markup smuggled into texts that pages show, oversized requests and
command lines, commands before login, garbage instead of a TLS handshake,
encoded paths in session commands, and passwords that must never reach a
log, a history file or a page."""

import os
import shutil
import socket
import time

import pytest

from conftest import SOURCE
from protocol_session import ProtocolSession
from test_protocol import assert_no_secret_in_tree, brnuseradd, give_accounts_to_daemon
from test_protocol_ssl import make_credentials

SECRET = "Outside-The-Web-Tree-7f3a"
TIMEOUT = 30


def web_tree_beside_a_secret(top):
    """A copy of the web tree in top with, next to it, a file and a whole
    tree that no request may reach."""
    web = os.path.join(top, "web")
    shutil.copytree(os.path.join(SOURCE, "http"), web)
    with open(os.path.join(top, "secret.txt"), "w") as f:
        f.write(SECRET + "\n")
    outside = os.path.join(top, "outside")
    os.makedirs(outside)
    for name, text in (("index.html", f"<html>{SECRET}</html>\n"), ("secret.txt", SECRET + "\n")):
        with open(os.path.join(outside, name), "w") as f:
            f.write(text)
    return web


def alive(d):
    """The daemon still runs and still answers a plain request."""
    assert d.proc.poll() is None, d.log_text()[-3000:]
    status, _, _ = d.http_get("/index.html")
    assert status == 200


def head_status(answer):
    first = answer.split(b"\r\n", 1)[0].split(b"\n", 1)[0]
    parts = first.split()
    return int(parts[1]) if len(parts) >= 2 and parts[1].isdigit() else None


# Request lines that try to leave the web tree; none may show the secret.
TRAVERSAL_URIS = [
    "/../secret.txt",
    "/../../secret.txt",
    "/a/../../secret.txt",
    "/./../secret.txt",
    "/%2e%2e/secret.txt",
    "/%2E%2E/%2E%2E/secret.txt",
    "/..%2fsecret.txt",
    "/.%2e/secret.txt",
    "/..\\secret.txt",
    "//../secret.txt",
    "/../outside/",
    "/../outside/index.html",
    "http://localhost/../secret.txt",
    "../secret.txt",
    "/cgi-bin/../../secret.txt",
    "/index.html/../../secret.txt",
    "/..;/secret.txt",
]


@pytest.fixture
def secret_daemon(burnerd_factory):
    # Inside the daemon's scratch tree, which is handed to the service user.
    d = burnerd_factory(start=False)
    d.http_dir = web_tree_beside_a_secret(os.path.join(d.root, "site"))
    d.env["HTTPDIR"] = d.http_dir
    return d.start()


def test_request_paths_stay_in_the_web_tree(secret_daemon):
    d = secret_daemon
    for uri in TRAVERSAL_URIS:
        for method in ("GET", "HEAD", "POST"):
            request = f"{method} {uri} HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"
            answer = d.exchange(request.encode("latin-1"), timeout=TIMEOUT)
            assert SECRET.encode() not in answer, (method, uri)
            if b".." in uri.encode() and answer:
                assert head_status(answer) in (404, 501), (method, uri, answer[:200])
    alive(d)


@pytest.mark.parametrize("host", [
    "..", "../outside", "../outside:80", "/", "/tmp", ".", "..:12411", "%2e%2e", "../../",
    "outside/..", "./../outside", "..\\outside",
])
def test_host_header_cannot_choose_a_tree_outside(secret_daemon, host):
    d = secret_daemon
    for uri in ("/", "/index.html", "/secret.txt", "/status.html"):
        status, _, body = d.http_get(uri, {"Host": host})
        assert SECRET.encode() not in body, (host, uri, status)
    alive(d)


def test_host_tree_is_only_a_plain_name_below_the_web_tree(secret_daemon):
    # A host tree inside the web tree is used; a symbolic name for one
    # outside it is not a reason to leave.
    d = secret_daemon
    inside = os.path.join(d.http_dir, "burner.example")
    os.makedirs(inside)
    with open(os.path.join(inside, "index.html"), "w") as f:
        f.write("<html>inside host tree</html>\n")
    os.chmod(inside, 0o755)
    os.chmod(os.path.join(inside, "index.html"), 0o644)
    _, _, body = d.http_get("/index.html", {"Host": "burner.example"})
    assert b"inside host tree" in body
    _, _, body = d.http_get("/../secret.txt", {"Host": "burner.example"})
    assert SECRET.encode() not in body


MARKUP = [
    "<script>alert(1)</script>",
    "<img/src=x/onerror=alert(2)>",
    "\"><b>bold</b>",
    "<iframe/src=//evil>",
]


def shown_raw(page, texts):
    return [t for t in texts if t.encode("latin-1") in page]


def test_client_texts_are_escaped_on_the_support_page(burnerd_factory):
    d = burnerd_factory(settings={"supportForm": "on", "logLevel": 6})
    password = d.editor_password()
    assert password, d.output_text()
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        for i, text in enumerate(MARKUP):
            # Blanks would split the argument; the markup above has none.
            assert s.command(f"user {text} {text}") == "OK ", text
            assert s.command(f"system {text} {text}") == "OK ", text
            assert s.command(f"client {text}") == "OK ", text
        assert s.command(f"newSession {MARKUP[1]}") == "OK "
        assert s.command(MARKUP[0]) == "ERR unknown command"
        assert s.command("quit") == "OK "
    body = f"password={password}".encode()
    request = (b"POST /config/support.html HTTP/1.0\r\nHost: localhost\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    answer = d.exchange(request, timeout=TIMEOUT)
    assert head_status(answer) == 200, answer[:300]
    # The page shows the log (the commands are in it) with the markup made harmless.
    assert b"&lt;script&gt;alert(1)&lt;/script&gt;" in answer, answer[-2000:]
    assert shown_raw(answer, MARKUP) == []
    for uri in ("/status.html", "/support.html", "/index.html"):
        _, _, page = d.http_get(uri)
        assert shown_raw(page, MARKUP) == [], uri
    alive(d)


def test_markup_in_the_host_header_is_not_placed_into_pages(daemon):
    for host in ('"><script>alert(3)</script>', "x<img/src=x/onerror=alert(4)>"):
        for uri in ("/index.html", "/status.html", "/support.html"):
            _, _, page = daemon.http_get(uri, {"Host": host})
            assert b"<script>alert(3)" not in page and b"<img/src=x" not in page, (host, uri)


def recv_all(sock, limit=TIMEOUT):
    sock.settimeout(limit)
    chunks = []
    try:
        while True:
            c = sock.recv(65536)
            if not c:
                break
            chunks.append(c)
    except (ConnectionResetError, BrokenPipeError):
        pass
    return b"".join(chunks)


def send_and_close(d, data, read=True):
    with d.connect(TIMEOUT) as sock:
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            return b""
        return recv_all(sock) if read else b""


@pytest.mark.parametrize("what, data", [
    ("request line of 200 kB", b"GET /" + b"a" * 200000 + b" HTTP/1.0\r\n\r\n"),
    ("method of 100 kB", b"G" * 100000 + b" / HTTP/1.0\r\n\r\n"),
    ("header of 1 MB", b"GET /index.html HTTP/1.0\r\nX-Big: " + b"b" * 1000000 + b"\r\n\r\n"),
    ("20000 headers", b"GET /index.html HTTP/1.0\r\n" + b"X-H: v\r\n" * 20000 + b"\r\n"),
    ("Accept-Language of 5000 ranges",
     b"GET /index.html HTTP/1.0\r\nAccept-Language: " + b"de-de;q=0.5," * 5000 + b"\r\n\r\n"),
    ("Content-Length beyond int", b"POST /x.jnlp HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\nab"),
    ("negative Content-Length", b"POST /config/config.html HTTP/1.0\r\nContent-Length: -5\r\n\r\nab"),
    ("body shorter than announced",
     b"POST /config/config.html HTTP/1.0\r\nContent-Length: 10000000\r\n\r\n" + b"logLevel=1&" * 1000),
    ("Web Start body of 2 MB",
     b"POST /Discloom/x.jnlp HTTP/1.0\r\nContent-Length: 2000000\r\n\r\n" + b"%41" * 666666 + b"xx"),
    ("bad date", b"GET /default.css HTTP/1.0\r\nIf-Modified-Since: Sun, 99 Foo 99999999999 99:99:99 GMT\r\n\r\n"),
    ("binary head", bytes(range(256)) * 64),
], ids=lambda v: v if isinstance(v, str) else "")
def test_oversized_or_broken_requests_leave_the_daemon_serving(daemon, what, data):
    send_and_close(daemon, data)
    alive(daemon)


def test_oversized_command_lines_and_arguments(daemon):
    with ProtocolSession(daemon) as s:
        assert s.greeting()[-1] == "OK connected"
        # An argument far longer than the line buffer: the session must
        # stay in step, answering every piece, and go on serving.
        s.send("user " + "u" * 5000 + " " + "n" * 5000)
        # A reply no piece of the flood can give marks its end.
        s.send("getSessionInfo end of-flood")
        seen = []
        while not seen or seen[-1] != "ERR in command getSessionInfo":
            line = s.line()
            assert line is not None and len(seen) < 100, seen[-5:]
            seen.append(line)
        assert all(l.startswith(("OK", "ERR")) for l in seen), seen
        assert s.command("noop") == "OK "
        # Five arguments of the largest size the line allows, percent-encoded.
        assert s.command("setProtocol 6") == "OK "
        assert s.command("noop " + " ".join(["%41" * 60] * 5)).startswith("OK")
        # A line with a control character ends the session.
        s.send("noop a\x01b")
        assert s.reply() == "ERR command contains control-characters"
        assert s.at_end()
    alive(daemon)


def test_upload_size_claims_do_not_overrun_the_session(burnerd_factory):
    d = burnerd_factory(settings={"maxMBytesPerSession": 1})
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("newSession sizes") == "OK "
        # Sizes that are no byte count: each is refused at once, and the
        # line after it is read as a command. (A plausible but large size
        # is refused too, yet its bytes are still read to keep in step.)
        for i, size in enumerate(("-1", "99999999999999999999", "-2147483648", "x")):
            s.send(f"putFile f{i} {size} 644 0")
            reply = s.reply()
            assert reply is not None and reply.startswith("ERR"), (size, reply)
        assert s.command("noop") == "OK "
    alive(d)


# Commands that need a login (or anonymous use) and touch the spool, the
# export directory, projects or the writers.
GUARDED = [
    "newSession s", "openSession s", "listSessions", "getSessionInfo s", "closeSession",
    "putFile a 0 644 0", "putFileStart a", "putDummy a 1 644 0 x", "mkdir a 755 0", "remove a",
    "linkFile a b", "list .", "stat .", "listProjects", "saveProject p", "loadProject p",
    "listWriters", "burnSession", "createImage", "blank fast", "burnCopy", "readImage",
    "setSpeed 8", "setMedium CD-R", "changePassword new-one", "noop", "quit",
]


def test_commands_before_login_without_anonymous_use(burnerd_factory):
    d = burnerd_factory(settings={"anonymousUse": "off"})
    r = brnuseradd(d, "member", "Member-Pass-1")
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        # The few commands allowed before a login.
        assert s.command("setProtocol 6") == "OK "
        assert s.command("user someone Some") == "OK "
        assert s.command("system Linux x") == "OK "
        assert s.command("client discloom") == "OK "
        for command in GUARDED:
            assert s.command(command) == "ERR Anonymous use is not permitted.", command
        assert s.command("login member wrong-pass") == "ERR Invalid password."
        assert s.command("newSession s") == "ERR Anonymous use is not permitted."
        assert s.command("login nobody-here x") == "ERR Unknown user."
        assert s.command("newSession s") == "ERR Anonymous use is not permitted."
        # Clients of protocol 2 and older get their login acknowledged
        # unchecked, and stay anonymous.
        assert s.command("setProtocol 2") == "OK "
        assert s.command("login member anything") == "OK LOGIN completed"
        assert s.command("newSession s") == "ERR Anonymous use is not permitted."
        assert s.command("setProtocol 6") == "OK "
        assert s.command("login member Member-Pass-1") == "OK LOGIN completed"
        assert s.command("newSession s") == "OK "
        assert s.command("quit") == "OK "
    assert not [n for n in os.listdir(d.spool_dir) if n.startswith(":")]


@pytest.fixture
def tls_daemon(burnerd_factory):
    d = burnerd_factory(start=False)
    make_credentials(os.path.join(d.config_dir, "ssl.pem"))
    return d.start()


@pytest.mark.parametrize("garbage", [
    b"\x00" * 64,
    b"GET / HTTP/1.0\r\n\r\n",
    b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00",   # a handshake record cut short
    b"\x16\x03\x01\xff\xff" + os.urandom(4000),      # a record claiming 64 kB
    os.urandom(20000),
], ids=["zeros", "http", "short-record", "long-record", "random"])
def test_garbage_instead_of_a_tls_handshake(tls_daemon, garbage):
    daemon = tls_daemon
    with daemon.connect(TIMEOUT) as sock:
        sock.sendall(b"BrnPS\n")
        line = b""
        sock.settimeout(TIMEOUT)
        while not line.endswith(b"\n"):
            c = sock.recv(1)
            assert c, line
            line += c
        assert line.startswith(b"SSL: "), line
        try:
            sock.sendall(garbage)
            sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = recv_all(sock)
        # No greeting in the clear follows a failed handshake.
        assert b"INFO" not in answer and b"OK connected" not in answer
    alive(daemon)
    # A proper TLS client is still served afterwards.
    with ProtocolSession(daemon, tls=True) as s:
        assert s.greeting()[-1] == "OK connected"


def test_tls_client_that_goes_silent_does_not_block_others(tls_daemon):
    daemon = tls_daemon
    with daemon.connect(TIMEOUT) as silent:
        silent.sendall(b"BrnPS\n")
        with ProtocolSession(daemon) as s:
            assert s.greeting()[-1] == "OK connected"
            assert s.command("noop") == "OK "
        with ProtocolSession(daemon, tls=True) as s:
            assert s.greeting()[-1] == "OK connected"
    alive(daemon)


def anonymous_ids(d):
    return sorted(os.listdir(d.spool_dir))


def inside(path, top):
    path, top = os.path.realpath(path), os.path.realpath(top)
    return path == top or path.startswith(top + os.sep)


@pytest.mark.parametrize("protocol, encoded", [
    (6, "%2E%2E/x"),
    (6, "a/%2e%2e/%2e%2e/x"),
    (6, "%u002e%u002e/x"),
    (6, "..%2Fx"),
    (3, ".\\./x"),
    (3, "a/\\.\\./\\.\\./x"),
])
def test_encoded_traversal_in_session_paths(daemon, protocol, encoded):
    d = daemon
    os.makedirs(os.path.join(d.export_dir, "shared"))
    d.give_tree_to_service_user()
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command(f"setProtocol {protocol}") == "OK "
        assert s.command("newSession enc") == "OK "
        for command, data in [
            (f"putFile {encoded} 4 644 0", b"noop"),
            (f"putFileStart {encoded}", b""),
            (f"mkdir {encoded} 755 0", b""),
            (f"putDummy {encoded} 100 644 0 x", b""),
            (f"remove {encoded}", b""),
            (f"linkFile shared {encoded}", b""),
            (f"linkFile {encoded} here", b""),
            (f"list {encoded}", b""),
            (f"stat {encoded}", b""),
        ]:
            s.send_raw(command.encode() + b"\n" + data)
            reply = s.reply()
            assert reply == "ERR file name contains /../", (command, reply)
        assert s.command("noop") == "OK "
        assert s.command("quit") == "OK "
    assert not os.path.exists(os.path.join(d.spool_dir, "x"))
    assert not os.path.exists(os.path.join(d.root, "x"))


@pytest.mark.parametrize("name", ["../../escape", "..", "/tmp/escape", "a/../../../escape", "%2e%2e%2fescape"])
def test_session_and_user_names_stay_in_the_spool(daemon, name):
    d = daemon
    before = set(os.listdir(d.root))
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("setProtocol 6") == "OK "
        assert s.command(f"system {name} {name}") == "OK "
        assert s.command(f"user {name} {name}") == "OK "
        for command in (f"newSession {name}", "closeSession", f"openSession {name}", "closeSession"):
            reply = s.command(command)
            assert reply is not None and reply.startswith(("OK", "ERR")), (command, reply)
        s.send(f"getSessionInfo {name}")
        lines = s.reply_lines()
        assert lines and lines[-1].startswith(("OK", "ERR")), lines
        for sid in os.listdir(d.spool_dir):
            assert inside(os.path.join(d.spool_dir, sid), d.spool_dir), sid
            assert "/" not in sid
        assert s.command("quit") == "OK "
    assert set(os.listdir(d.root)) == before
    assert not os.path.exists("/tmp/escape")


def test_passwords_never_reach_logs_history_or_pages(burnerd_factory):
    d = burnerd_factory(settings={"logLevel": 9, "debug": "all", "supportForm": "on"})
    first, second, wrong = "First-Secret-91", "Second-Secret-92", "Wrong-Secret-93"
    r = brnuseradd(d, "keeper", first)
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)
    editor = d.editor_password()
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("setProtocol 4") == "OK "
        assert s.command(f"login keeper {wrong}") == "ERR Invalid password."
        assert s.command(f"LOGIN keeper {first}") == "OK LOGIN completed"
        assert s.command(f"changePassword {second}") == "OK "
        # Percent-encoded, as protocol 4 clients send it.
        encoded = "".join(f"%{ord(c):02X}" for c in second)
        assert s.command(f"login keeper {encoded}") == "OK LOGIN completed"
        assert s.command("quit") == "OK "
    # A wrong and a right editor password on the support form.
    for pw in (wrong, editor):
        body = f"password={pw}&x=1".encode()
        d.exchange(b"POST /config/support.html HTTP/1.0\r\nContent-Length: " + str(len(body)).encode()
                   + b"\r\n\r\n" + body, timeout=TIMEOUT)
    pages = b""
    for uri in ("/status.html", "/support.html", "/config.html", "/index.html"):
        pages += d.http_get(uri)[2]
    secrets = [first, second, wrong, encoded, editor]
    for secret in secrets:
        assert secret.encode() not in pages, secret
    # The editor password is printed once at the first start, by design.
    assert_no_secret_in_tree(d, [first, second, wrong, encoded])
    log = d.log_text()
    assert log.count(editor) <= 1
    # The history shows the connection happened.
    assert "keeper" in d.read(os.path.join(d.log_dir, "connects"))


def test_user_name_of_a_reserving_client_is_escaped_on_the_status_page(daemon):
    # A blank on a writer without a disc keeps the writer reserved while the
    # daemon waits for one; the status page then names the reserving user.
    name = "<script>alert(5)</script>"
    with ProtocolSession(daemon) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("setProtocol 6") == "OK "
        assert s.command(f"user noID {name}") == "OK "
        s.send("blank fast")
        s.sock.settimeout(2)
        early = s.line()
        s.sock.settimeout(TIMEOUT)
        if early == "ERR not available":
            pytest.skip("the blank job is not in this build")
        page = b""
        for _ in range(300):
            _, _, page = daemon.http_get("/status.html")
            if b"&lt;script&gt;alert(5)" in page:
                break
            time.sleep(0.1)
        assert b"&lt;script&gt;alert(5)&lt;/script&gt;" in page, page[-3000:]
        assert name.encode() not in page
        s.send("cancel")
        lines = s.reply_lines()
        assert lines and lines[-1].startswith("ERR"), lines
    alive(daemon)


@pytest.mark.parametrize("protocol, name", [
    (6, "%2E%2E%2Fescape"), (6, "%2e%2e"), (6, "a%2F..%2F..%2Fescape"), (3, "\\.\\./escape"), (6, "%2Fetc%2Fescape"),
])
def test_encoded_project_names_stay_in_the_projects_directory(burnerd_factory, protocol, name):
    d = burnerd_factory()
    r = brnuseradd(d, "planner", "Planner-Pass-1")
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("setProtocol 6") == "OK "
        assert s.command("login planner Planner-Pass-1") == "OK LOGIN completed"
        assert s.command(f"setProtocol {protocol}") == "OK "
        for command in ("saveProject", "loadProject"):
            reply = s.command(f"{command} {name}")
            assert reply is not None and reply.startswith("ERR"), (command, reply)
        assert s.command("noop") == "OK "
        assert s.command("quit") == "OK "
    assert os.listdir(d.projects_dir) in ([], ["planner"])
    for top in (d.root, os.path.dirname(d.projects_dir), "/etc"):
        assert not os.path.exists(os.path.join(top, "escape"))
