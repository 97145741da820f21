"""discloom against the real daemon: greeting, login, password change,
option refusals and TLS."""

import os
import subprocess

import pytest

from conftest import BUILD

DISCLOOM = os.path.join(BUILD, "client", "discloom")
RUN_LIMIT = 60

pytestmark = pytest.mark.skipif(not os.path.exists(DISCLOOM), reason="discloom is not built")


def run(daemon, args, env=None, ssl=False):
    e = {k: v for k, v in os.environ.items() if not k.startswith("DISCLOOM_")}
    e.update(env or {})
    cmd = [DISCLOOM, "--server", "127.0.0.1:%d" % daemon.port] + args
    p = subprocess.run(cmd, env=e, capture_output=True, timeout=RUN_LIMIT, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def add_account(daemon, name, password):
    tool = os.path.join(BUILD, "src", "Brnuseradd")
    if not os.path.exists(tool):
        pytest.skip("Brnuseradd is not built")
    p = subprocess.run([tool, name], input=(password + "\n").encode(), env=daemon.env, capture_output=True,
                       timeout=RUN_LIMIT)
    assert p.returncode == 0, p.stdout + p.stderr


def test_greeting_and_options_reach_the_daemon(burnerd_factory):
    d = burnerd_factory(settings={"anonymousUse": "on", "DVDSupport": "off"})
    rc, out, err = run(d, ["--verbose", "blank", "--medium", "DVD+R"])
    # The medium is refused before any blanking starts, with the daemon's text.
    assert rc == 1, err
    assert "DVD+R support disabled!" in err
    assert "<- INFO Burnerd Pro 2.7.3" in err
    assert "<- OK connected" in err
    log = d.log_text()
    assert "command: <setProtocol 6>" in log
    assert "command: <setMedium DVD+R>" in log
    assert "command: <blank" not in log


def test_anonymous_use_off_needs_a_login(burnerd_factory):
    d = burnerd_factory(settings={"anonymousUse": "off"})
    rc, out, err = run(d, ["writers"])
    assert rc == 2
    assert "--user" in err
    assert "command: <listWriters" not in d.log_text()


def test_login_and_password_change(burnerd_factory, tmp_path):
    d = burnerd_factory(settings={"anonymousUse": "off"}, start=False)
    add_account(d, "alice", "first")
    d.start()
    pw = tmp_path / "pw"
    pw.write_text("first\n")
    rc, out, err = run(d, ["--user", "alice", "--password-file", str(pw), "passwd"],
                       env={"DISCLOOM_NEW_PASSWORD": "second"})
    assert rc == 0, err
    assert "password changed" in out
    # The old password is refused now, the new one accepted.
    rc, out, err = run(d, ["--user", "alice", "--password-file", str(pw), "passwd"],
                       env={"DISCLOOM_NEW_PASSWORD": "third"})
    assert rc == 1
    assert "Invalid password." in err
    rc, out, err = run(d, ["--user", "alice", "passwd"],
                       env={"DISCLOOM_PASSWORD": "second", "DISCLOOM_NEW_PASSWORD": "third"})
    assert rc == 0, err
    rc, out, err = run(d, ["--user", "nobody-here", "passwd"],
                       env={"DISCLOOM_PASSWORD": "x", "DISCLOOM_NEW_PASSWORD": "y"})
    assert rc == 1 and "Unknown user." in err
    # The password never shows in the daemon's log.
    log = d.log_text()
    assert "second" not in log and "third" not in log


@pytest.fixture
def tls_daemon(burnerd_factory, tmp_path):
    d = burnerd_factory(settings={"anonymousUse": "on", "SSL": "on"}, start=False)
    key, crt = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(crt),
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True, timeout=RUN_LIMIT)
    with open(os.path.join(d.config_dir, "ssl.pem"), "w") as f:
        f.write(crt.read_text() + key.read_text())
    d.start()
    return d, crt


def test_tls_session_with_the_daemon(tls_daemon):
    d, crt = tls_daemon
    # An account request over TLS reaches the command loop; this daemon
    # cannot mail, so it refuses with its own text.
    rc, out, err = run(d, ["--ssl", "--ca", str(crt), "--verbose", "account", "new", "dave", "dave@example.org"])
    assert "<- OK connected" in err, err
    assert "TLS: TLS" in err
    assert "command: <newAccount dave dave@example.org>" in d.log_text()
    assert rc in (0, 1)
    if rc == 1:
        assert "dave@example.org" in err


def test_tls_certificate_is_checked(tls_daemon):
    d, crt = tls_daemon
    rc, out, err = run(d, ["--ssl", "writers"])
    assert rc == 3
    assert "not trusted" in err


def test_login_with_non_ascii_name_and_password(burnerd_factory):
    d = burnerd_factory(settings={"anonymousUse": "off"}, start=False)
    add_account(d, "j\u00fcrgen", "p\u00e4ssw\u00f6rd")
    d.start()
    env = {"DISCLOOM_NEW_PASSWORD": "n\u00e9u"}
    rc, out, err = run(d, ["--user", "j\u00fcrgen", "passwd"], env=dict(env, DISCLOOM_PASSWORD="p\u00e4ssw\u00f6rd"))
    assert rc == 0, err
    rc, out, err = run(d, ["--user", "j\u00fcrgen", "passwd"], env=dict(env, DISCLOOM_PASSWORD="p\u00e4ssw\u00f6rd"))
    assert rc == 1 and "Invalid password." in err
    rc, out, err = run(d, ["--user", "j\u00fcrgen", "passwd"], env=dict(env, DISCLOOM_PASSWORD="n\u00e9u"))
    assert rc == 0, err
