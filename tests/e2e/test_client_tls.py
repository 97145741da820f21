"""discloom's TLS start ("BrnPS") against a stand-in server with its own certificate."""

import os
import shutil
import ssl
import subprocess

import pytest

from client_fake_server import FakeServer
from test_client_fake import DISCLOOM, run

pytestmark = [
    pytest.mark.skipif(not os.path.exists(DISCLOOM), reason="discloom is not built"),
    pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is not installed"),
]


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    key, crt = d / "key.pem", d / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(crt),
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True, timeout=60)
    other = d / "other.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "okey.pem"),
                    "-out", str(other), "-days", "2", "-subj", "/CN=other"],
                   check=True, capture_output=True, timeout=60)
    return key, crt, other


def context(cert):
    key, crt, _ = cert
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(crt), str(key))
    return ctx


def test_tls_with_the_servers_certificate(cert):
    s = FakeServer(tls_context=context(cert), listings={"listWriters": ["1 SIM"]})
    rc, out, err = run(["--ssl", "--ca", str(cert[1]), "--user", "u", "writers"], server=s,
                       env={"DISCLOOM_PASSWORD": "pw"})
    s.stop()
    assert rc == 0, err
    assert s.raw_lines[0] == "BrnPS"
    assert "login u pw" in s.lines
    assert out.strip() == "1 SIM"
    assert "unencrypted" not in err


@pytest.mark.parametrize("extra,code,text", [
    ([], 3, "not trusted"),            # the system store does not know the test certificate
    (["--ca", "OTHER"], 3, "not trusted"),
    (["--insecure"], 0, "not checked"),
])
def test_tls_certificate_checks(cert, extra, code, text):
    extra = [str(cert[2]) if a == "OTHER" else a for a in extra]
    s = FakeServer(tls_context=context(cert))
    rc, out, err = run(["--ssl"] + extra + ["writers"], server=s)
    s.stop()
    assert rc == code, err
    assert text in err


def test_no_fallback_to_the_clear_connection():
    s = FakeServer()
    rc, out, err = run(["--ssl", "--user", "u", "writers"], server=s, env={"DISCLOOM_PASSWORD": "pw"})
    s.stop()
    assert rc == 3
    assert "does not offer TLS" in err
    assert not any(l.startswith("login") for l in s.raw_lines)
