"""Sessions of the spool store through the JSON API: made, filled by PUT
(odd names, large files, directories), listed and deleted; uploads cut off,
refused by the path rules, by a link and by the session's quota leave
nothing behind; another user's session is not found; a job submitted by
POST burns a virtual CD after its client has gone. The API drives the
command protocol, so each refusal carries the protocol's own text. Every
answer is checked against the schemas the daemon serves."""

import base64
import http.client
import json
import os
import re
import socket
import time
import urllib.parse

import pytest

from test_api import Schemas
from test_api_auth import basic
from test_burn import FAST, ONE_CD_WRITER, WAIT_LIMIT, disc_image, iso_file, iso_listing, session, wait_until
from test_client_daemon import add_account

ALICE = ("alice", "alice-pw")
BOB = ("bob", "bob-pw")


def quote(path):
    return urllib.parse.quote(path, safe="/")


class Api:
    """Requests of one user with http.client, every answer checked against
    the served schemas."""

    def __init__(self, d, schemas, account):
        self.d, self.schemas = d, schemas
        self.auth = basic(*account) if account else None

    def call(self, method, path, body=None, headers=None, doc_path=None, expect=None):
        c = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=WAIT_LIMIT)
        h = dict(headers or {})
        if self.auth:
            h["Authorization"] = self.auth
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        assert r.getheader("Content-Type") == "application/json", (r.status, data)
        value = json.loads(data)
        if r.status >= 400:
            self.schemas.check_error(value)
        if doc_path:
            self.schemas.check(doc_path, method, r.status, value)
        if expect is not None:
            assert r.status == expect, (method, path, r.status, value)
        return r.status, value

    def put_file(self, sid, path, data, expect=201):
        return self.call("PUT", f"/api/v1/sessions/{sid}/files/{quote(path)}", body=data,
                         headers={"Content-Type": "application/octet-stream"},
                         doc_path="/api/v1/sessions/{id}/files/{path}", expect=expect)

    def listing(self, sid):
        return self.call("GET", f"/api/v1/sessions/{sid}", doc_path="/api/v1/sessions/{id}", expect=200)[1]


def daemon(burnerd_factory, settings=None, drives=None):
    s = {"useUTF8": "on", "ejectOnReservation": "off", "ejectOnDone": "off"}
    s.update(settings or {})
    d = burnerd_factory(env=FAST, drives=drives, settings=s, start=False)
    add_account(d, *ALICE)
    add_account(d, *BOB)
    d.start()
    return d


def session_files(d):
    """Every file of the sessions' tracks below the spool directory."""
    found = []
    for top, _, names in os.walk(d.spool_dir):
        if "/track" in top:
            found += [os.path.join(top, n) for n in names]
    return sorted(found)


def test_files_uploaded_listed_and_the_refusals(burnerd_factory):
    d = daemon(burnerd_factory, {"maxMBytesPerSession": 8})
    schemas = Schemas(d)
    alice = Api(d, schemas, ALICE)

    status, made = alice.call("POST", "/api/v1/sessions", body={"name": "photos"}, doc_path="/api/v1/sessions")
    assert status == 201 and made == {"id": "photos", "files": [], "bytes": 0}
    # A fresh name when none is given; unguessable, so two differ.
    fresh = [alice.call("POST", "/api/v1/sessions", doc_path="/api/v1/sessions", expect=201)[1]["id"]
             for _ in range(2)]
    assert fresh[0] != fresh[1] and all(len(n) >= 20 for n in fresh)

    big = os.urandom(5 * 1024 * 1024 + 17)
    files = {
        "with blanks/a file.txt": b"blanks\n",
        "100% sure%41.txt": b"percent\n",
        "caf\u00e9/na\u00efve \u00e0 la.txt": "accents \u00e9\n".encode(),
        "big.bin": big,
    }
    for path, data in files.items():
        assert alice.put_file("photos", path, data)[1] == {"path": path, "size": len(data)}
    assert alice.call("PUT", "/api/v1/sessions/photos/dirs/empty/inner", doc_path="/api/v1/sessions/{id}/dirs/{path}",
                      expect=201)[1] == {"path": "empty/inner"}
    listed = alice.listing("photos")
    got = {e["path"]: (e["type"], e["size"]) for e in listed["files"]}
    for path, data in files.items():
        assert got[path] == ("file", len(data)), (path, got)
    for dirname in ("with blanks", "caf\u00e9", "empty", "empty/inner"):
        assert got[dirname][0] == "dir", got
    assert listed["bytes"] == sum(len(v) for v in files.values())
    stored = [p for p in session_files(d) if p.endswith("/big.bin")]
    assert len(stored) == 1 and open(stored[0], "rb").read() == big
    before = session_files(d)

    # Cut off: fewer bytes than announced, then the client is gone.
    raw = socket.create_connection(("127.0.0.1", d.port), timeout=30)
    raw.sendall(f"PUT /api/v1/sessions/photos/files/cut.bin HTTP/1.0\r\nAuthorization: {alice.auth}\r\n"
                f"Content-Length: 3000000\r\n\r\n".encode() + os.urandom(1000000))
    raw.close()
    wait_until(lambda: "upload cut off" in d.log_text(), "the cut-off upload in the log")
    wait_until(lambda: "incomplete file removed" in d.log_text(), "the partial file removed")
    assert session_files(d) == before
    assert "cut.bin" not in {e["path"] for e in alice.listing("photos")["files"]}

    # A link of the session to a directory of the export directory (made over
    # the command protocol) is not written through, not even in a request
    # that opens the session again.
    os.mkdir(os.path.join(d.export_dir, "shared"))
    s = session(d)
    assert s.command(f"login {ALICE[0]} {ALICE[1]}") == "OK LOGIN completed"
    assert s.command("openSession photos") == "OK "
    assert s.command("linkFile shared lnk") == "OK file linked"
    s.close()
    before = session_files(d)

    refusals = [
        # path, body, status, code, text of the answer (part)
        ("../x", b"x", 400, "bad_path", "/../"),
        ("a/../../x", b"x", 400, "bad_path", "/../"),
        ("/etc/x", b"x", 400, "bad_path", "absolute"),
        ("lnk/x", b"x", 400, "bad_path", "link"),
        ("smile \U0001F600.txt", b"x", 400, "bad_path", "U+FFFF"),
        ("a//b", b"x", 400, "bad_path", "empty"),
        ("over.bin", os.urandom(9 * 1024 * 1024), 507, "insufficient_storage", "session too big"),
    ]
    for path, body, want, code, text in refusals:
        # Dots escaped: a target with ".." never reaches the API (the pages' rule).
        target = "/api/v1/sessions/photos/files/" + urllib.parse.quote(path, safe="").replace(".", "%2E")
        status, value = alice.call("PUT", target, body=body, doc_path="/api/v1/sessions/{id}/files/{path}")
        assert (status, value.get("code")) == (want, code), (path, value)
        assert text in value["error"], (path, value)
    assert session_files(d) == before
    assert os.listdir(os.path.join(d.export_dir, "shared")) == []

    # Without a length, for no session, with no account, for another user.
    c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30)
    c.putrequest("PUT", "/api/v1/sessions/photos/files/nolength")
    c.putheader("Authorization", alice.auth)
    c.endheaders()
    r = c.getresponse()
    value = json.loads(r.read())
    assert (r.status, value["code"]) == (411, "length_required")
    schemas.check("/api/v1/sessions/{id}/files/{path}", "PUT", 411, value)
    bob = Api(d, schemas, BOB)
    for api, method, path in [(alice, "GET", "/api/v1/sessions/nothing"),
                              (bob, "GET", "/api/v1/sessions/photos"),
                              (bob, "DELETE", "/api/v1/sessions/photos"),
                              (bob, "PUT", "/api/v1/sessions/photos/files/x"),
                              (bob, "PUT", "/api/v1/sessions/photos/dirs/x"),
                              (bob, "POST", "/api/v1/sessions/photos/jobs")]:
        status, value = api.call(method, path, body=b"x" if method == "PUT" else None)
        assert (status, value["code"]) == (404, "not_found"), (method, path, value)
    # An anonymous caller (anonymousUse is on) gets sessions of its own,
    # never an account's.
    anonymous = Api(d, schemas, None)
    for method, path in [("GET", "/api/v1/sessions/photos"), ("PUT", "/api/v1/sessions/photos/files/x")]:
        status, value = anonymous.call(method, path, body=b"x" if method == "PUT" else None)
        assert (status, value["code"]) == (404, "not_found"), (method, path, value)
    bad_bodies = [({"name": 7}, "bad_type"), ({"name": "../x"}, "bad_value"), ({"nom": "x"}, "unknown_field"),
                  (b"{", "bad_json"), (b"[]", "bad_type")]
    for body, code in bad_bodies:
        status, value = alice.call("POST", "/api/v1/sessions", body=body, doc_path="/api/v1/sessions")
        assert (status, value["code"]) == (400, code), (body, value)
    assert alice.call("POST", "/api/v1/sessions", body={"name": "photos"}, doc_path="/api/v1/sessions",
                      expect=409)[1]["code"] == "exists"
    assert session_files(d) == before

    # Bob's own session of the same name is another one.
    assert bob.call("POST", "/api/v1/sessions", body={"name": "photos"}, expect=201)
    assert bob.listing("photos")["files"] == []
    assert alice.call("DELETE", "/api/v1/sessions/photos", doc_path="/api/v1/sessions/{id}",
                      expect=200)[1] == {"id": "photos", "deleted": True}
    assert alice.call("GET", "/api/v1/sessions/photos", expect=404)
    assert not [p for p in session_files(d) if p.endswith("/big.bin")]
    assert bob.listing("photos")["files"] == []


JOB_OPTION_ERRORS = [
    ({"copies": "2"}, "bad_type"),
    ({"verify": 1}, "bad_type"),
    ({"writer": 1.5}, "bad_type"),
    ({"copies": 0}, "bad_value"),
    ({"priority": 10}, "bad_value"),
    ({"colour": "red"}, "unknown_field"),
    (b"{\"medium\": ", "bad_json"),
]


def test_a_job_burns_after_its_client_has_gone(burnerd_factory):
    d = daemon(burnerd_factory, drives=ONE_CD_WRITER)
    d.wait_for_log("writers = 1")
    d.simdrive("insert", 0, "CD-R")
    schemas = Schemas(d)
    alice = Api(d, schemas, ALICE)
    alice.call("POST", "/api/v1/sessions", body={"name": "disc"}, expect=201)
    tree = {"data/random.bin": os.urandom(300000), "docs/read me.txt": b"hello disc\n"}
    for path, data in tree.items():
        alice.put_file("disc", path, data)

    for body, code in JOB_OPTION_ERRORS:
        status, value = alice.call("POST", "/api/v1/sessions/disc/jobs", body=body,
                                   doc_path="/api/v1/sessions/{id}/jobs")
        assert (status, value["code"]) == (400, code), (body, value)
    # Refused by the protocol's option commands, with their texts.
    for body, want, code, text in [({"priority": 9}, 403, "forbidden", "priority above the default not permitted"),
                                   ({"writer": 7}, 400, "bad_value", "no writer number 7")]:
        status, value = alice.call("POST", "/api/v1/sessions/disc/jobs", body=body,
                                   doc_path="/api/v1/sessions/{id}/jobs")
        assert (status, value["code"], value["error"]) == (want, code, text), value
    assert not alice.call("GET", "/api/v1/jobs", expect=200)[1]["jobs"]

    # The request is sent and the client leaves once the job is accepted.
    status, job = alice.call("POST", "/api/v1/sessions/disc/jobs",
                             body={"medium": "CD-R", "copies": 1, "writer": 1, "volume": "API_DISC", "close": True},
                             doc_path="/api/v1/sessions/{id}/jobs")
    assert status == 202, job
    assert job["kind"] == "burn" and job["user"] == ALICE[0] and job["session"] == "disc"
    assert job["state"] not in ("failed", "cancelled"), job

    # Followed from another connection while it runs: every state in order.
    c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=WAIT_LIMIT)
    c.request("GET", f"/api/v1/jobs/{job['id']}/events", headers={"Authorization": alice.auth})
    stream = c.getresponse()
    assert stream.status == 200 and stream.getheader("Content-Type").startswith("text/event-stream")
    events, fields = [], {}
    while line := stream.readline():
        line = line.decode().rstrip("\n")
        if line == "" and fields:
            events.append((fields["event"], json.loads(fields["data"])))
            fields = {}
        elif line and not line.startswith(":"):
            name, _, value = line.partition(": ")
            fields[name] = value
    c.close()
    states = [data["state"] for kind, data in events if kind in ("state", "end")]
    assert states == ["queued", "waiting for medium", "making image", "writing", "fixating", "done"], states
    assert events[-1][0] == "end" and events[-1][1]["text"] == "OK cdrecord success", events[-1]

    def finished():
        _, now = alice.call("GET", f"/api/v1/jobs/{job['id']}", doc_path="/api/v1/jobs/{id}", expect=200)
        return now if now["ended"] else None

    done = wait_until(finished, "the job's end")
    assert done["state"] == "done" and done["result"] == "OK cdrecord success", done
    image = disc_image(d)
    listing = iso_listing(image)
    assert "/data/random.bin" in listing and "/docs/read me.txt" in listing, listing
    assert iso_file(image, "/data/random.bin") == tree["data/random.bin"]
    # The internal session is gone with its job: the next client gets a place.
    s = session(d)
    s.close()


def test_api_work_counts_as_a_connection_of_the_callers_address(burnerd_factory):
    d = daemon(burnerd_factory, {"maxClientsPerAddress": 1})
    schemas = Schemas(d)
    alice = Api(d, schemas, ALICE)
    # Making the session already needs the place; a client of the address holds it.
    holder = session(d)
    status, value = alice.call("POST", "/api/v1/sessions", body={"name": "s"}, doc_path="/api/v1/sessions")
    assert (status, value["code"]) == (503, "busy"), value
    assert value["error"] == "1 users (the maximum) are already connected from 127.0.0.1", value
    assert not os.path.exists(os.path.join(d.spool_dir, "alice-s"))
    holder.close()
    # Once it has gone, the request gets the place, and gives it back after.
    wait_until(lambda: alice.call("POST", "/api/v1/sessions", body={"name": "s"})[0] == 201, "a free place")
    alice.put_file("s", "f.txt", b"data")
    s = session(d)
    s.close()


def test_an_api_job_waiting_for_its_medium_is_cancelled_by_the_api(burnerd_factory):
    d = daemon(burnerd_factory, {"maxClientsPerAddress": 2}, drives=ONE_CD_WRITER)
    d.wait_for_log("writers = 1")
    schemas = Schemas(d)
    alice = Api(d, schemas, ALICE)
    alice.call("POST", "/api/v1/sessions", body={"name": "w"}, expect=201)
    alice.put_file("w", "f.txt", b"waiting\n")
    job = alice.call("POST", "/api/v1/sessions/w/jobs", body={}, expect=202)[1]

    def state():
        return alice.call("GET", f"/api/v1/jobs/{job['id']}", expect=200)[1]["state"]

    wait_until(lambda: state() == "waiting for medium", "the wait for a medium")
    # The job's session holds one of the address's two places while it waits.
    holder = session(d)
    status, _ = alice.call("POST", "/api/v1/sessions", body={"name": "x"})
    assert status == 503
    holder.close()
    assert alice.call("DELETE", f"/api/v1/jobs/{job['id']}", doc_path="/api/v1/jobs/{id}", expect=202)

    def ended():
        now = alice.call("GET", f"/api/v1/jobs/{job['id']}", expect=200)[1]
        return now if now["ended"] else None

    done = wait_until(ended, "the cancelled job's end")
    assert (done["state"], done["result"]) == ("cancelled", "ERR reservation cancelled"), done
    # Its session has gone with it: both places are free again.
    first, second = session(d), session(d)
    first.close()
    second.close()


ANONYMOUS_ID = re.compile(r"^anon[0-9a-f]{32}$")


def spool_ids(d):
    return sorted(os.listdir(d.spool_dir))


def test_anonymous_sessions_kept_under_unguessable_names(burnerd_factory):
    d = daemon(burnerd_factory, {"anonymousUse": "on"}, drives=ONE_CD_WRITER)
    d.wait_for_log("writers = 1")
    d.simdrive("insert", 0, "CD-R")
    schemas = Schemas(d)
    anonymous = Api(d, schemas, None)
    alice = Api(d, schemas, ALICE)
    alice.call("POST", "/api/v1/sessions", body={"name": "mine"}, expect=201)
    alice.put_file("mine", "a.txt", b"alice\n")

    made = [anonymous.call("POST", "/api/v1/sessions", doc_path="/api/v1/sessions", expect=201)[1]
            for _ in range(2)]
    sid, other = made[0]["id"], made[1]["id"]
    assert ANONYMOUS_ID.match(sid) and ANONYMOUS_ID.match(other) and sid != other, made
    # The name is the caller's key: it is never chosen.
    status, value = anonymous.call("POST", "/api/v1/sessions", body={"name": "shared"},
                                   doc_path="/api/v1/sessions")
    assert (status, value["code"]) == (400, "bad_value"), value
    tree = {"docs/read me.txt": b"anonymous disc\n", "data.bin": os.urandom(100000)}
    for path, data in tree.items():
        anonymous.put_file(sid, path, data)
    # Kept in the spool between requests, as an anonymous session of the store.
    assert {e["path"] for e in anonymous.listing(sid)["files"]} == {"docs", "docs/read me.txt", "data.bin"}
    kept = [i for i in spool_ids(d) if i.endswith(sid)]
    assert len(kept) == 1 and kept[0].startswith(":"), spool_ids(d)

    # An account does not reach it, nor an anonymous caller a temporary
    # session of an anonymous command client (named by its connection).
    assert alice.call("GET", f"/api/v1/sessions/{sid}", expect=404)
    client = session(d)
    assert client.command("newSession") == "OK "
    temporary = [i for i in spool_ids(d) if i.startswith(":") and not i.endswith((sid, other))]
    assert len(temporary) == 1, spool_ids(d)
    number = temporary[0].rsplit("-", 1)[1]
    for method, path in [("GET", f"/api/v1/sessions/{number}"), ("PUT", f"/api/v1/sessions/{number}/files/x"),
                         ("DELETE", f"/api/v1/sessions/{number}")]:
        status, value = anonymous.call(method, path, body=b"x" if method == "PUT" else None)
        assert (status, value["code"]) == (404, "not_found"), (method, path, value)
    client.close()

    status, job = anonymous.call("POST", f"/api/v1/sessions/{sid}/jobs", body={"volume": "ANON"},
                                 doc_path="/api/v1/sessions/{id}/jobs")
    assert status == 202 and job["session"] == sid, job

    def ended():
        now = anonymous.call("GET", f"/api/v1/jobs/{job['id']}", doc_path="/api/v1/jobs/{id}", expect=200)[1]
        return now if now["ended"] else None

    done = wait_until(ended, "the anonymous job's end")
    # Other anonymous callers of the address see the job, but not the key to its session.
    assert (done["state"], done["session"]) == ("done", None), done
    listed = anonymous.call("GET", "/api/v1/jobs", doc_path="/api/v1/jobs", expect=200)[1]["jobs"]
    assert [(j["id"], j["session"]) for j in listed] == [(job["id"], None)], listed
    assert sid not in json.dumps(listed)
    # Whoever names the session learns its jobs (the page's resume looks so).
    for query, want in [(sid, [(job["id"], sid)]), (other, []), ("0001", [])]:
        found = anonymous.call("GET", f"/api/v1/jobs?session={query}", doc_path="/api/v1/jobs", expect=200)[1]
        assert [(j["id"], j["session"]) for j in found["jobs"]] == want, (query, found)
    assert alice.call("GET", f"/api/v1/jobs?session={sid}", expect=200)[1] == {"jobs": []}
    image = disc_image(d)
    assert iso_file(image, "/docs/read me.txt") == tree["docs/read me.txt"]

    # Unused for longer than an hour, an anonymous session goes at the next
    # anonymous request; the account's stays.
    info = os.path.join(d.spool_dir, [i for i in spool_ids(d) if i.endswith(other)][0], "Burnerd.info")
    old = time.time() - 3700
    os.utime(info, (old, old))
    anonymous.call("GET", f"/api/v1/sessions/{sid}", expect=200)
    assert not [i for i in spool_ids(d) if i.endswith(other)], spool_ids(d)
    assert anonymous.call("GET", f"/api/v1/sessions/{other}", expect=404)
    assert "API: unused anonymous session removed" in d.log_text()
    assert [e["path"] for e in alice.listing("mine")["files"]] == ["a.txt"]


def test_anonymous_sessions_make_room_only_by_evicting_anonymous_ones(burnerd_factory):
    d = daemon(burnerd_factory, {"anonymousUse": "on", "maxMBytesInSpoolDir": 3, "maxMBytesPerSession": 3})
    schemas = Schemas(d)
    anonymous = Api(d, schemas, None)
    alice = Api(d, schemas, ALICE)
    alice.call("POST", "/api/v1/sessions", body={"name": "mine"}, expect=201)
    alice.put_file("mine", "a.bin", os.urandom(1536 * 1024))
    first, second = (anonymous.call("POST", "/api/v1/sessions", expect=201)[1]["id"] for _ in range(2))
    anonymous.put_file(first, "f.bin", os.urandom(1200 * 1024))
    # No room for both: the older anonymous session gives way, the account's stays.
    anonymous.put_file(second, "s.bin", os.urandom(1200 * 1024))
    assert anonymous.call("GET", f"/api/v1/sessions/{first}", expect=404)
    assert [e["path"] for e in anonymous.listing(second)["files"]] == ["s.bin"]
    third = anonymous.call("POST", "/api/v1/sessions", expect=201)[1]["id"]
    # Room for this one only by evicting the account's session: refused.
    status, value = anonymous.put_file(third, "t.bin", os.urandom(2 * 1024 * 1024), expect=None)
    assert (status, value["code"]) == (507, "insufficient_storage"), value
    assert "out of disk space" in value["error"], value
    assert [e["path"] for e in alice.listing("mine")["files"]] == ["a.bin"]
