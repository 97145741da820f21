"""The command protocol over SSL ("BrnPS"): the certificate file ssl.pem, the
internal credentials, the SSL setting off, and handshakes that fail."""

import os
import subprocess

import pytest

from conftest import SOURCE
from protocol_session import ProtocolSession

SCRIPT = os.path.join(SOURCE, "scripts", "make-ssl-credentials.sh")


def make_credentials(path):
    r = subprocess.run([SCRIPT, path], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(path) as f:
        text = f.read()
    assert "-----END CERTIFICATE-----\n-----BEGIN" in text
    return path


def daemon_with(burnerd_factory, name, settings=None):
    d = burnerd_factory(start=False, settings=settings)
    path = make_credentials(os.path.join(d.config_dir, name))
    d.start()
    return d, path


def run_session(s):
    greeting = s.greeting()
    assert greeting[0] == "INFO Burnerd Pro 2.7.3"
    assert greeting[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    assert s.command("setSpeed 4") == "OK "
    assert s.command("frobnicate") == "ERR unknown command"
    s.send("cancel")
    assert s.command("noop") == "OK "
    assert s.command("quit") == "OK "
    assert s.at_end()


def test_certificate_file_is_presented_and_verifies(burnerd_factory):
    d, cert = daemon_with(burnerd_factory, "ssl.pem")
    with ProtocolSession(d, tls=True, cafile=cert) as s:
        assert s.ssl_line == "SSL: JRE"
        run_session(s)
    assert "JRE SSL_accept OK" in d.log_text()


def test_internal_credentials(burnerd_factory):
    d, cert = daemon_with(burnerd_factory, "ssl-internal.pem")
    with ProtocolSession(d, tls=True, cafile=cert) as s:
        assert s.ssl_line == "SSL: internal"
        run_session(s)
    # A later session reuses the context; a login line stays out of the log.
    with ProtocolSession(d, tls=True, cafile=cert) as s:
        s.greeting()
        assert s.command("setProtocol 4") == "OK "
        assert s.command("login nobody-such Secret-Over-TLS") in (
            "ERR Unknown user.", f"ERR Cannot open {d.config_dir}/accounts.")
        assert s.command("quit") == "OK "
    assert "Secret-Over-TLS" not in d.log_text()


def test_ssl_setting_off_continues_in_the_clear(burnerd_factory):
    d = burnerd_factory(settings={"SSL": "off"})
    with ProtocolSession(d, tls=True) as s:
        assert s.ssl_line == "SSL: not available"
        run_session(s)


def test_failed_handshakes_leave_the_daemon_serving(burnerd_factory):
    d, cert = daemon_with(burnerd_factory, "ssl.pem")
    # Plain text where the handshake should be.
    with d.connect() as raw:
        raw.sendall(b"BrnPS\n")
        f = raw.makefile("rb")
        assert f.readline() == b"SSL: JRE\n"
        raw.sendall(b"noop\nquit\n")
        raw.settimeout(30)
        rest = b""
        while True:
            try:
                chunk = raw.recv(4096)
            except (ConnectionResetError, TimeoutError):
                break
            if not chunk:
                break
            rest += chunk
        assert b"OK" not in rest
    d.wait_for_log("SSL_accept failed (")
    # A client that leaves in the middle of a session.
    s = ProtocolSession(d, tls=True, cafile=cert)
    s.greeting()
    assert s.command("noop") == "OK "
    s.close()
    # Both plain and SSL sessions still work afterwards.
    with ProtocolSession(d) as plain:
        run_session(plain)
    with ProtocolSession(d, tls=True, cafile=cert) as again:
        run_session(again)


def test_certificate_without_key_fails_the_handshake(burnerd_factory):
    d = burnerd_factory(start=False)
    full = make_credentials(os.path.join(d.root, "pair.pem"))
    with open(full) as f:
        text = f.read()
    cert_only = text[:text.index("-----BEGIN PRIVATE KEY-----")]
    with open(os.path.join(d.config_dir, "ssl.pem"), "w") as f:
        f.write(cert_only)
    d.start()
    with pytest.raises(Exception):
        with ProtocolSession(d, tls=True, cafile=full) as s:
            s.greeting()
    d.wait_for_log("SSL_accept failed (")
    with ProtocolSession(d) as plain:
        run_session(plain)


def test_credentials_stay_those_of_the_first_session(burnerd_factory):
    d, cert = daemon_with(burnerd_factory, "ssl.pem")
    with ProtocolSession(d, tls=True, cafile=cert) as s:
        assert s.ssl_line == "SSL: JRE"
        run_session(s)
    # The file goes away: the line follows the file, the certificate does not.
    kept = os.path.join(d.root, "kept.pem")
    os.rename(os.path.join(d.config_dir, "ssl.pem"), kept)
    with ProtocolSession(d, tls=True, cafile=kept) as s:
        assert s.ssl_line == "SSL: internal"
        run_session(s)


def test_scripted_session_over_tls(burnerd_factory):
    from test_protocol import brnuseradd, give_accounts_to_daemon
    d, cert = daemon_with(burnerd_factory, "ssl.pem")
    r = brnuseradd(d, "tlsuser", "Over-The-Wire")
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)
    with ProtocolSession(d, tls=True, cafile=cert) as s:
        greeting = s.greeting()
        assert greeting[0] == "INFO Burnerd Pro 2.7.3"
        assert "HINT DnD, writerSelection" in greeting
        assert greeting[-1] == "OK connected"
        script = [
            ("setProtocol 6", "OK "),
            ("system Linux tls", "OK "),
            ("user 7 Tess", "OK "),
            ("login tlsuser wrong", "ERR Invalid password."),
            ("login nosuch Over-The-Wire", "ERR Unknown user."),
            ("login tlsuser Over-The-Wire", "OK LOGIN completed"),
            ("setCopies 2", "OK "),
            ("setSpeed x", "ERR missing or invalid argument"),
            ("setVolumeID Backup", "OK "),
            ("bogus", "ERR unknown command"),
        ]
        for line, expected in script:
            assert s.command(line) == expected, line
        for silent in ("cancel", "W2 cancel", "vm"):
            s.send(silent)
            assert s.command("noop") == "OK ", silent
        assert s.command("quit") == "OK "
        assert s.at_end()
    with ProtocolSession(d, tls=True, cafile=cert) as s:
        s.greeting()
        assert s.command("noop\tx") == "ERR command contains control-characters"
        assert s.at_end()
    assert "Over-The-Wire" not in d.log_text()
