"""Who the JSON API takes a caller for: HTTP Basic with the command
protocol's accounts and Bearer tokens made with "discloom token new", taken
only over HTTPS or from a loopback address; anonymous callers where
anonymousUse allows; admins from adminAccounts. Every answer is checked
against the schemas the daemon serves."""

import base64
import json
import os
import socket
import ssl
import stat
import subprocess

import pytest

from conftest import BUILD
from protocol_session import ProtocolSession
from test_api import Schemas
from test_client_daemon import DISCLOOM, add_account, run
from test_protocol import assert_no_secret_in_tree
from test_protocol_ssl import make_credentials

OTHER_ADDRESS = "10.213.0.1"
CHALLENGE = 'Basic realm="Burnerd"'


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def request(d, path, authorization=None, cafile=None, source=None, method="GET"):
    """One API request, over HTTPS when cafile is given, from the address
    source when given; returns (status, headers, parsed JSON body)."""
    head = f"{method} {path} HTTP/1.0\r\n"
    if authorization is not None:
        head += f"Authorization: {authorization}\r\n"
    head = (head + "\r\n").encode()
    target = source or "127.0.0.1"
    raw = socket.create_connection((target, d.port), timeout=30,
                                   source_address=(source, 0) if source else None)
    with raw:
        s = raw
        if cafile:
            ctx = ssl.create_default_context(cafile=cafile)
            ctx.check_hostname = False  # the test certificate names no host of ours
            s = ctx.wrap_socket(raw)
        s.sendall(head)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    hdr, _, payload = data.partition(b"\r\n\r\n")
    lines = hdr.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    hdrs = {l.partition(":")[0].strip().lower(): l.partition(":")[2].strip() for l in lines[1:]}
    assert hdrs["content-type"] == "application/json", (status, hdrs, payload)
    return status, hdrs, json.loads(payload)


@pytest.fixture
def auth_daemon(burnerd_factory):
    """A daemon with TLS credentials, the accounts alice and boss (an admin),
    anonymous use off."""
    d = burnerd_factory(start=False, settings={"anonymousUse": "off", "adminAccounts": "ops, boss"})
    cert = make_credentials(os.path.join(d.config_dir, "ssl.pem"))
    add_account(d, "alice", "alice-secret")
    add_account(d, "boss", "boss-secret")
    d.start()
    return d, cert


@pytest.fixture
def other_address():
    """A second address of this machine that is no loopback address: on a
    dummy interface, or on lo where the kernel has no dummy interfaces."""
    if os.geteuid() != 0:
        pytest.skip("needs root: adds a network address to the machine")

    def ip(*args):
        return subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=30)

    ip("link", "del", "brnt0")
    undo = None
    if ip("link", "add", "brnt0", "type", "dummy").returncode == 0:
        if ip("addr", "add", OTHER_ADDRESS + "/32", "dev", "brnt0").returncode == 0 and \
                ip("link", "set", "brnt0", "up").returncode == 0:
            undo = ("link", "del", "brnt0")
        else:
            ip("link", "del", "brnt0")
    if undo is None:
        r = ip("addr", "add", OTHER_ADDRESS + "/32", "dev", "lo")
        if r.returncode != 0 and "exists" not in r.stderr:
            pytest.skip(f"cannot add {OTHER_ADDRESS} to this machine: {r.stderr.strip()}")
        undo = ("addr", "del", OTHER_ADDRESS + "/32", "dev", "lo")
    try:
        yield OTHER_ADDRESS
    finally:
        ip(*undo)


def test_basic_credentials_from_loopback_and_over_https(auth_daemon):
    d, cert = auth_daemon
    schemas = Schemas(d)
    assert "/api/v1/whoami" in schemas.doc["paths"]
    for cafile in (None, cert):
        status, hdrs, body = request(d, "/api/v1/whoami", basic("alice", "alice-secret"), cafile)
        assert status == 200, body
        assert body == {"user": "alice", "anonymous": False, "admin": False}
        schemas.check("/api/v1/whoami", "GET", 200, body)
        status, _, body = request(d, "/api/v1/whoami", basic("boss", "boss-secret"), cafile)
        assert (status, body) == (200, {"user": "boss", "anonymous": False, "admin": True})
        schemas.check("/api/v1/whoami", "GET", 200, body)

    # Without credentials, with wrong ones or a header that is none: 401 and
    # the scheme to use.
    for authorization in (None, basic("alice", "wrong"), basic("mallory", "x"), "Basic !!!",
                          "Digest username=alice", "Bearer brn_" + "0" * 64):
        status, hdrs, body = request(d, "/api/v1/whoami", authorization)
        assert status == 401, (authorization, body)
        assert body["code"] == "unauthorized"
        assert hdrs["www-authenticate"] == CHALLENGE
        schemas.check("/api/v1/whoami", "GET", 401, body)
    # The writers and the description need no credentials.
    assert request(d, "/api/v1/writers")[0] == 200
    assert request(d, "/api/v1/openapi.json")[0] == 200
    # A refused password is told in the log as the protocol's login tells it.
    assert "API credentials from 127.0.0.1 refused: Invalid password." in d.log_text()
    assert_no_secret_in_tree(d, ["alice-secret", "boss-secret"])


def test_anonymous_callers_where_anonymous_use_is_on(burnerd_factory):
    d = burnerd_factory(settings={"anonymousUse": "on"})
    status, _, body = request(d, "/api/v1/whoami")
    assert (status, body) == (200, {"user": None, "anonymous": True, "admin": False})
    Schemas(d).check("/api/v1/whoami", "GET", 200, body)
    # Credentials that are given are still checked.
    status, hdrs, body = request(d, "/api/v1/whoami", basic("nobody", "x"))
    assert status == 401 and hdrs["www-authenticate"] == CHALLENGE


def test_credentials_in_the_clear_from_another_address_are_refused(auth_daemon, other_address):
    d, cert = auth_daemon
    schemas = Schemas(d)
    for authorization in (basic("alice", "alice-secret"), basic("alice", "wrong"), "Bearer brn_" + "1" * 64):
        status, hdrs, body = request(d, "/api/v1/whoami", authorization, source=other_address)
        assert status == 403, body
        assert body["code"] == "insecure_credentials"
        assert "www-authenticate" not in hdrs
        schemas.check("/api/v1/whoami", "GET", 403, body)
    # Over HTTPS from the same address they are taken.
    status, _, body = request(d, "/api/v1/whoami", basic("alice", "alice-secret"), cert, source=other_address)
    assert (status, body) == (200, {"user": "alice", "anonymous": False, "admin": False})
    # Refused unchecked: the wrong password above counted as no failed login.
    assert "refused: Invalid password." not in d.log_text()
    # Over HTTPS the address checked and slowed down is the TLS client's.
    status, _, body = request(d, "/api/v1/whoami", basic("alice", "wrong"), cert, source=other_address)
    assert status == 401, body
    assert f"API credentials from {other_address} refused: Invalid password." in d.log_text()
    # A route that needs no caller still answers there.
    assert request(d, "/api/v1/writers", source=other_address)[0] == 200


@pytest.mark.skipif(not os.path.exists(DISCLOOM), reason="discloom is not built")
def test_tokens_made_with_discloom_work_until_revoked(auth_daemon):
    d, cert = auth_daemon
    schemas = Schemas(d)
    alice = {"DISCLOOM_PASSWORD": "alice-secret"}
    rc, out, err = run(d, ["--user", "alice", "token", "new", "ci-pipeline"], env=alice)
    assert rc == 0, err
    token = out.strip()
    assert token.startswith("brn_") and "\n" not in token
    rc, out2, err = run(d, ["--user", "alice", "token", "new", "laptop"], env=alice)
    assert rc == 0, err
    second = out2.strip()
    # A name in use is refused with the server's text.
    rc, _, err = run(d, ["--user", "alice", "token", "new", "laptop"], env=alice)
    assert rc == 1 and "token laptop already exists" in err
    # Anonymous clients get none.
    rc, _, err = run(d, ["token", "list"])
    assert rc == 2 and "--user" in err

    for cafile in (None, cert):
        status, _, body = request(d, "/api/v1/whoami", "Bearer " + token, cafile)
        assert (status, body) == (200, {"user": "alice", "anonymous": False, "admin": False})
        schemas.check("/api/v1/whoami", "GET", 200, body)

    # The list names the tokens, never shows them, and is alice's own.
    rc, out, err = run(d, ["--user", "alice", "token", "list"], env=alice)
    assert rc == 0, err
    assert [l.split()[0] for l in out.splitlines()] == ["ci-pipeline", "laptop"]
    assert token not in out and second not in out
    rc, out, err = run(d, ["--user", "boss", "token", "list"], env={"DISCLOOM_PASSWORD": "boss-secret"})
    assert (rc, out) == (0, ""), err
    rc, _, err = run(d, ["--user", "boss", "token", "revoke", "laptop"], env={"DISCLOOM_PASSWORD": "boss-secret"})
    assert rc == 1 and "no token laptop" in err
    with ProtocolSession(d) as s:
        s.greeting()
        assert s.command("setProtocol 6") == "OK "
        assert s.command("login alice alice-secret") == "OK LOGIN completed"
        s.send("listTokens")
        lines = s.reply_lines()
        assert [l.split(" ")[:2] for l in lines[:-1]] == [["INFO", "ci-pipeline"], ["INFO", "laptop"]]
        assert all(l.split(" ")[2].isdigit() and len(l.split(" ")) == 3 for l in lines[:-1])
        assert lines[-1] == "OK "
        assert s.command("quit") == "OK "

    rc, out, err = run(d, ["--user", "alice", "token", "revoke", "ci-pipeline"], env=alice)
    assert rc == 0, err
    status, hdrs, body = request(d, "/api/v1/whoami", "Bearer " + token)
    assert status == 401 and body["code"] == "unauthorized" and hdrs["www-authenticate"] == CHALLENGE
    # The other token still works.
    assert request(d, "/api/v1/whoami", "Bearer " + second)[2]["user"] == "alice"

    # A token does not outlive its account.
    accounts = os.path.join(d.config_dir, "accounts")
    kept = [l for l in d.read(accounts).splitlines(True) if not l.startswith("alice:")]
    with open(accounts, "r+") as f:
        f.truncate(0)
        f.writelines(kept)
    status, _, body = request(d, "/api/v1/whoami", "Bearer " + second)
    assert status == 401 and "no longer exists" in body["error"]

    # Only hashes are kept, in a file nobody else may read, and no token is
    # in any file or log of the daemon.
    path = os.path.join(d.log_dir, "api-tokens")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert len(d.read(path).splitlines()) == 1
    assert_no_secret_in_tree(d, [token, second, token[4:], second[4:], "alice-secret"])


def test_wrong_credentials_are_failed_logins_of_their_address(auth_daemon):
    d, _ = auth_daemon
    # Failures on the command port and at the API count together.
    with ProtocolSession(d) as s:
        s.greeting()
        assert s.command("setProtocol 6") == "OK "
        for _ in range(3):
            assert s.command("login alice guess") == "ERR Invalid password."
    # A header that is no credentials is no guess.
    assert request(d, "/api/v1/whoami", "Basic !!!")[0] == 401
    for authorization in (basic("alice", "guess"), basic("boss", "guess"), "Bearer brn_" + "2" * 64):
        assert request(d, "/api/v1/whoami", authorization)[0] == 401
    d.wait_for_log("login: 6 failed checks from 127.0.0.1", timeout=10)
    assert "login: 7 failed checks" not in d.log_text()
    # The right password still works (after its turn), from there as from elsewhere.
    assert request(d, "/api/v1/whoami", basic("alice", "alice-secret"))[0] == 200
    assert request(d, "/api/v1/whoami", basic("alice", "alice-secret"), source="127.0.0.7")[0] == 200
