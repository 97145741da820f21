"""The JSON API under /api/v1/: the writers with what runs on them, the
OpenAPI description, and the errors of unknown paths and wrong methods.
Every answer is checked against the schemas the daemon itself serves."""

import json
import os
import ssl
import socket
import time

import jsonschema
import pytest

from protocol_session import ProtocolSession
from test_burn import FAST, ONE_CD_WRITER, WAIT_LIMIT, session, new_session, upload
from test_protocol_ssl import make_credentials


def api(d, method, path, body=b"", tls_cafile=None):
    """One request; returns (status, headers, parsed JSON body)."""
    head = f"{method} {path} HTTP/1.0\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    if tls_cafile:
        ctx = ssl.create_default_context(cafile=tls_cafile)
        ctx.check_hostname = False
        with socket.create_connection(("127.0.0.1", d.port), timeout=20) as raw:
            with ctx.wrap_socket(raw) as s:
                s.sendall(head)
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
        hdr, _, payload = data.partition(b"\r\n\r\n")
        lines = hdr.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        hdrs = {l.partition(":")[0].strip().lower(): l.partition(":")[2].strip() for l in lines[1:]}
    else:
        status, hdrs, payload = d.http_raw(head)
    assert hdrs["content-type"] == "application/json", (status, hdrs, payload)
    if method == "HEAD":
        assert payload == b""
        return status, hdrs, None
    assert int(hdrs["content-length"]) == len(payload)
    return status, hdrs, json.loads(payload)


class Schemas:
    """The served OpenAPI document, and checks of answers against it."""

    def __init__(self, d):
        status, _, doc = api(d, "GET", "/api/v1/openapi.json")
        assert status == 200
        assert doc["openapi"].startswith("3.")
        self.doc = doc

    def validate(self, schema, value):
        # The document's own components resolve the references.
        root = dict(schema, components=self.doc["components"])
        jsonschema.Draft202012Validator.check_schema(root)
        jsonschema.validate(value, root, cls=jsonschema.Draft202012Validator)

    def check(self, path, method, status, value):
        responses = self.doc["paths"][path][method.lower()]["responses"]
        assert str(status) in responses, (path, method, status)
        self.validate(responses[str(status)]["content"]["application/json"]["schema"], value)

    def check_error(self, value):
        self.validate({"$ref": "#/components/schemas/Error"}, value)


def test_writers_idle_and_busy_and_the_errors(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER,
                        settings={"ejectOnReservation": "off", "showUsers": "on"})
    d.wait_for_log("writers = 1")
    d.simdrive("insert", 0, "CD-R")
    schemas = Schemas(d)
    # The description validates itself against its own path list.
    schemas.check("/api/v1/openapi.json", "GET", 200, schemas.doc)
    assert set(schemas.doc["paths"]) == {"/api/v1/writers", "/api/v1/openapi.json", "/api/v1/whoami",
                                         "/api/v1/jobs", "/api/v1/jobs/{id}", "/api/v1/jobs/{id}/events",
                                         "/api/v1/jobs/{id}/report", "/api/v1/sessions", "/api/v1/sessions/{id}",
                                         "/api/v1/sessions/{id}/files/{path}", "/api/v1/sessions/{id}/dirs/{path}",
                                         "/api/v1/sessions/{id}/tracks", "/api/v1/sessions/{id}/jobs",
                                         "/api/v1/limits"}
    status, _, limits = api(d, "GET", "/api/v1/limits")
    assert status == 200
    schemas.check("/api/v1/limits", "GET", 200, limits)
    assert limits["media"]["CD-R"] == 360000 * 2048 and limits["maxSessionBytes"] == 800 * 1024 * 1024

    status, _, idle = api(d, "GET", "/api/v1/writers")
    assert status == 200
    schemas.check("/api/v1/writers", "GET", 200, idle)
    (writer,) = idle["writers"]
    assert writer["number"] == 1 and writer["state"] == "free" and writer["job"] is None
    assert "CD-R" in writer["media"] and "CD-RW" in writer["media"]
    assert writer["name"]
    # HEAD: the same head, no body.
    status, hdrs, _ = api(d, "HEAD", "/api/v1/writers?x=1")
    assert status == 200 and int(hdrs["content-length"]) == len(json.dumps(idle, separators=(",", ":")))

    # A burn whose fixation takes long: the writer shows it, with its user.
    d.simdrive("fault", 0, "slowfix", "--param", "3000")
    s = session(d)
    try:
        new_session(s)
        assert upload(s, "putFile f.txt 5 644 1000000", b"hello") == ["OK file stored"]
        s.send("burnSession")
        deadline = time.monotonic() + WAIT_LIMIT
        seen = []
        while time.monotonic() < deadline:
            status, _, busy = api(d, "GET", "/api/v1/writers")
            assert status == 200
            schemas.check("/api/v1/writers", "GET", 200, busy)
            seen.append(busy["writers"][0]["state"])
            if seen[-1] == "fixating":
                break
            time.sleep(0.2)
        assert seen[-1] == "fixating", seen
        job = busy["writers"][0]["job"]
        assert job["activity"] == "fixating"
        assert 0 <= job["percentDone"] <= 100
        assert job["startedAt"] <= time.time() + 1
        assert job["user"].endswith("@127.0.0.1"), job
    finally:
        s.close()

    # Errors: each a JSON object of the documented shape, the daemon serving on.
    cases = [
        ("GET", "/api/v1/nothing", 404, "not_found"),
        ("GET", "/api/v1", 404, "not_found"),
        ("GET", "/api/v1/writers/1", 404, "not_found"),
        ("POST", "/api/v1/writers", 405, "method_not_allowed"),
        ("POST", "/api/v1/openapi.json", 405, "method_not_allowed"),
    ]
    for method, path, want, code in cases:
        status, hdrs, body = api(d, method, path, body=b"{}" if method == "POST" else b"")
        assert (status, body["code"]) == (want, code), (method, path, status, body)
        schemas.check_error(body)
        if want == 405:
            assert hdrs["allow"] == "GET, HEAD"
            schemas.check(path, method if path in schemas.doc["paths"] and
                          method.lower() in schemas.doc["paths"][path] else "GET", 405, body)
    # A path with bytes that are no UTF-8 is still answered in valid JSON.
    status, _, body = api(d, "GET", "/api/v1/\xff\xfe".encode("latin-1").decode("latin-1"))
    assert status == 404
    schemas.check_error(body)
    # The pages in the clear are untouched by the API beside them.
    assert d.http_get("/status.html")[0] == 200


def test_api_over_tls(burnerd_factory):
    d = burnerd_factory(start=False)
    cert = make_credentials(os.path.join(d.config_dir, "ssl.pem"))
    d.start()
    schemas = Schemas(d)
    status, _, answer = api(d, "GET", "/api/v1/writers", tls_cafile=cert)
    assert status == 200
    schemas.check("/api/v1/writers", "GET", 200, answer)
    assert answer == api(d, "GET", "/api/v1/writers")[2]
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
