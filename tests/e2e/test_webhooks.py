"""Job events pushed to webhook receivers by the real daemon: a receiver in
the test gets every state change of a burn, in the order of the job's own
events stream, each signed with HMAC-SHA256 of its body, and one it refused
once again; a receiver that accepts and never answers holds up neither the
job nor the other receiver."""

import base64
import hashlib
import hmac
import http.client
import http.server
import json
import socket
import ssl
import subprocess
import threading
import time

from test_burn import WAIT_LIMIT, lines_until
from test_client_jobs import PASSWORD, alice_session, daemon_with_alice

SECRET = "hook-secret-42"


class Receiver:
    """An HTTP receiver on a loopback port that records every post; the
    first `refuse` posts are answered 503."""

    def __init__(self, refuse=0):
        self.posts = []
        self.refuse = refuse
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.posts.append((self.path, dict(self.headers), body))
                    refused = outer.refuse > 0
                    outer.refuse -= 1 if refused else 0
                self.send_response(503 if refused else 204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/hook" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def events(self):
        with self.lock:
            return [json.loads(body) for _, _, body in self.posts]

    def wait_for_end(self):
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            if any(e["event"]["type"] == "end" for e in self.events()):
                return
            time.sleep(0.1)
        raise AssertionError(self.events())

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class HangingReceiver:
    """Accepts, reads what comes and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d/hang" % self.sock.getsockname()[1]
        self.received = b""
        self.accepted = 0
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.held.append(c)
            threading.Thread(target=self._read, args=(c,), daemon=True).start()

    def _read(self, c):
        while True:
            try:
                chunk = c.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.received += chunk

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def authorization():
    return "Basic " + base64.b64encode(("alice:" + PASSWORD).encode()).decode()


def stream_states(d, job_id):
    """The state changes and the end of the job as its events stream gives them."""
    c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=WAIT_LIMIT)
    c.request("GET", f"/api/v1/jobs/{job_id}/events", headers={"Authorization": authorization()})
    r = c.getresponse()
    assert r.status == 200
    found, kind = [], None
    for raw in r:
        line = raw.decode().rstrip("\r\n")
        if line.startswith("event: "):
            kind = line[7:]
        elif line.startswith("data: ") and kind in ("state", "end"):
            data = json.loads(line[6:])
            found.append((kind, data["seq"], data["state"]))
            if kind == "end":
                break
    c.close()
    return found


def only_job(d):
    c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=20)
    c.request("GET", "/api/v1/jobs", headers={"Authorization": authorization()})
    (job,) = json.loads(c.getresponse().read())["jobs"]
    return job


def burn(d):
    s = alice_session(d)
    s.send("burnSession")
    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "))
    s.close()
    assert lines[-1] == "OK cdrecord success", lines[-5:]
    return only_job(d)


def hooked_daemon(burnerd_factory, urls):
    d = daemon_with_alice(burnerd_factory, medium=None, settings={"webhookURLs": " ".join(urls),
                                                                  "webhookSecret": SECRET})
    d.simdrive("insert", 0, "CD-R")
    return d


def test_every_state_change_arrives_signed_and_a_refused_post_is_retried(burnerd_factory):
    receiver = Receiver(refuse=1)
    try:
        # A target that is no URL of the two kinds, or carries a password, is
        # ignored with one line that does not show the password.
        d = hooked_daemon(burnerd_factory, [receiver.url, "http://u:pw-in-url@127.0.0.1:1/", "ftp://x/"])
        job = burn(d)
        receiver.wait_for_end()
        with receiver.lock:
            posts = list(receiver.posts)
        for path, headers, body in posts:
            assert path == "/hook"
            assert headers["Content-Type"] == "application/json"
            expected = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
            assert hmac.compare_digest(headers["X-Burnerd-Signature"], expected), headers
        # The refused first post came again, the same bytes.
        assert posts[0][2] == posts[1][2]
        events = [json.loads(body) for _, _, body in posts[1:]]
        got = [(e["event"]["type"], e["event"]["seq"], e["event"]["state"]) for e in events]
        # Every state change and the end, in the order of the job's own stream.
        assert got == stream_states(d, job["id"]), got
        assert [g[2] for g in got][0] == "queued" and got[-1][:1] == ("end",)
        assert {"writing", "fixating"} <= {g[2] for g in got}, got
        assert all(e["job"]["id"] == job["id"] and e["job"]["user"] == "alice" for e in events)
        assert events[-1]["job"]["state"] == "done" and events[-1]["job"]["result"] == job["result"]
        log = d.log_text()
        assert SECRET not in log
        ignored = [l for l in log.splitlines() if "webhook target" in l]
        assert len(ignored) == 2 and "pw-in-url" not in "".join(ignored), ignored
        assert 'webhook target "ftp://x/" ignored' in log
        assert 'webhook target "(one with an @)" ignored' in log
    finally:
        receiver.close()


def test_a_receiver_that_hangs_holds_up_neither_the_job_nor_the_other_receiver(burnerd_factory):
    receiver = Receiver()
    hanging = HangingReceiver()
    try:
        d = hooked_daemon(burnerd_factory, [hanging.url, receiver.url])
        job = burn(d)
        # The burn's result is in while the hanging receiver still waits on
        # the first of its posts: none of the later ones, the end least of
        # all, has reached it.
        with hanging.lock:
            assert hanging.accepted >= 1
            assert b'"type":"end"' not in hanging.received
        receiver.wait_for_end()
        assert [e["event"]["type"] for e in receiver.events()][-1] == "end"
        with hanging.lock:
            assert b'"type":"end"' not in hanging.received
        # The daemon serves on.
        assert only_job(d)["state"] == "done" == job["state"]
    finally:
        hanging.close()
        receiver.close()


def test_an_https_receiver_is_checked_against_the_system_store(burnerd_factory, tmp_path):
    """A receiver whose certificate no authority of the system signed gets
    nothing: each attempt ends in the handshake, and the log says why."""
    key, crt = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(crt),
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    receiver = Receiver()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(crt), str(key))
    receiver.server.socket = ctx.wrap_socket(receiver.server.socket, server_side=True)
    url = receiver.url.replace("http://", "https://")
    try:
        d = hooked_daemon(burnerd_factory, [url])
        burn(d)
        d.wait_for_log(f"webhook {url}: J1 queued not delivered after 3 attempts: certificate not trusted",
                       timeout=WAIT_LIMIT)
        assert receiver.events() == []
    finally:
        receiver.close()
