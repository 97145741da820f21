"""The jobs of the JSON API: jobs started over the command protocol are
listed with their live state, their events stream (followed during the burn
and read late) shows every state in order and ends with `end`, a cancel by
the API ends a waiting protocol job with the protocol's own cancel reply,
nobody sees another owner's job, finished jobs go after their retention, and
/metrics counts what was burnt. Every answer is checked against the schemas
the daemon serves."""

import base64
import json
import os
import socket
import subprocess
import threading
import time

from prometheus_client.parser import text_string_to_metric_families

from conftest import BUILD
from protocol_session import ProtocolSession
from test_api import Schemas, api
from test_burn import (TREE, WAIT_LIMIT, lines_until, new_session, one_writer, session, upload_tree,
                       wait_until)

JOB_PATHS = {"/api/v1/jobs", "/api/v1/jobs/{id}", "/api/v1/jobs/{id}/events", "/api/v1/jobs/{id}/report"}
# Every state of a verified CD burn, in order.
BURN_STATES = ["queued", "waiting for medium", "making image", "writing", "fixating", "verifying", "done"]


class EventStream:
    """GET /api/v1/jobs/ID/events read event by event."""

    def __init__(self, d, job_id, last_event_id=None, source=None):
        self.sock = socket.create_connection(("127.0.0.1", d.port), timeout=WAIT_LIMIT,
                                             source_address=(source, 0) if source else None)
        extra = f"Last-Event-ID: {last_event_id}\r\n" if last_event_id is not None else ""
        self.sock.sendall(f"GET /api/v1/jobs/{job_id}/events HTTP/1.0\r\n{extra}\r\n".encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            assert chunk, self.buffer
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {l.partition(":")[0].strip().lower(): l.partition(":")[2].strip() for l in lines[1:]}

    def next(self):
        """(id, event, data) of the next event; None at the stream's end.
        Comment lines (keep-alive) are skipped."""
        while True:
            while b"\n\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    assert self.buffer == b"", self.buffer
                    return None
                self.buffer += chunk
            block, _, self.buffer = self.buffer.partition(b"\n\n")
            fields = {}
            for line in block.decode("utf-8").split("\n"):
                if line.startswith(":"):
                    continue
                name, _, value = line.partition(": ")
                assert name not in fields, block
                fields[name] = value
            if fields:
                return int(fields["id"]), fields["event"], json.loads(fields["data"])

    def all(self):
        events = []
        while (ev := self.next()) is not None:
            events.append(ev)
        self.sock.close()
        return events


def jobs(d, schemas, query=""):
    status, _, body = api(d, "GET", "/api/v1/jobs" + query)
    assert status == 200, body
    schemas.check("/api/v1/jobs", "GET", 200, body)
    return body["jobs"]


def job(d, schemas, job_id):
    status, _, body = api(d, "GET", f"/api/v1/jobs/{job_id}")
    if status == 200:
        schemas.check("/api/v1/jobs/{id}", "GET", 200, body)
    else:
        schemas.check_error(body)
    return status, body


def check_events(schemas, events):
    for seq, kind, data in events:
        schemas.validate({"$ref": "#/components/schemas/JobEvent"}, data)
        assert data["seq"] == seq and kind in ("state", "progress", "message", "end")


def state_order(events):
    return [data["state"] for _, kind, data in events if kind in ("state", "end")]


def test_a_protocol_burn_followed_through_the_api(burnerd_factory):
    d = one_writer(burnerd_factory, settings={"showUsers": "on"})
    schemas = Schemas(d)
    assert JOB_PATHS <= set(schemas.doc["paths"])
    assert jobs(d, schemas) == []
    # A slow fixation keeps the job running while the API looks at it.
    d.simdrive("fault", 0, "slowfix", "--param", "300")
    s = session(d)
    new_session(s)
    assert s.command("setVerify") == "OK "
    upload_tree(s, TREE)
    s.send("burnSession")
    (listed,) = wait_until(lambda: jobs(d, schemas), "the job in the list")
    assert listed["kind"] == "burn" and listed["user"] == "unknown" and listed["ended"] is None
    job_id = listed["id"]
    # The stream, followed from its own connection during the burn.
    live = {}
    reader = threading.Thread(target=lambda: live.update(events=EventStream(d, job_id).all()))
    reader.start()
    # The writer shows the job's id while it writes; the list its live state.
    def writing():
        status, _, w = api(d, "GET", "/api/v1/writers")
        schemas.check("/api/v1/writers", "GET", 200, w)
        return w["writers"][0] if w["writers"][0]["state"] == "fixating" else None
    writer = wait_until(writing, "the fixation")
    assert writer["job"]["id"] == job_id
    (running,) = jobs(d, schemas, "?state=fixating")
    assert running["id"] == job_id and running["writer"] == 1 and running["result"] is None
    assert jobs(d, schemas, "?state=done") == []

    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "))
    assert lines[-1] == "OK cdrecord success", lines[-5:]
    reader.join(WAIT_LIMIT)
    events = live["events"]
    check_events(schemas, events)
    assert state_order(events) == BURN_STATES, state_order(events)
    assert events[-1][1] == "end" and events[-1][2]["text"] == "OK cdrecord success"
    assert [e[0] for e in events] == list(range(1, len(events) + 1))
    # The lines the client was shown are the message events, in order.
    shown = [f'{data["kind"]} {data["text"]}' for _, kind, data in events if kind == "message"]
    assert [l for l in lines if l in shown] == shown
    assert "HINT making image" in shown and any(l.startswith("HINT report ") for l in shown)
    assert any(kind == "progress" and data["state"] == "writing" for _, kind, data in events)

    status, done = job(d, schemas, job_id)
    assert status == 200
    assert done["state"] == "done" and done["result"] == "OK cdrecord success" and done["progress"] == 100
    assert done["writer"] == 1 and done["started"] <= done["ended"] and done["session"]
    report_name = next(l for l in lines if l.startswith("HINT report "))[len("HINT report "):]
    assert done["report"] == report_name
    status, hdrs, body = d.http_raw(f"GET /api/v1/jobs/{job_id}/report HTTP/1.0\r\n\r\n".encode())
    assert status == 200 and hdrs["content-type"].startswith("text/plain")
    assert body.decode().split("\n")[0] == f"job {report_name}"

    # A late client gets the same events; one that was there up to N the rest.
    assert EventStream(d, job_id).all() == events
    assert EventStream(d, job_id, last_event_id=3).all() == events[3:]
    s.close()

    # The metrics count the burn: one job done, on writer 1, with its bytes.
    found = {}
    status, _, body = d.http_raw(b"GET /metrics HTTP/1.0\r\n\r\n")
    assert status == 200
    for fam in text_string_to_metric_families(body.decode()):
        for sample in fam.samples:
            found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    wl = (("name", writer["name"]), ("writer", "1"))
    assert found[("burnerd_jobs_finished_total", (("state", "done"),))] == 1
    assert found[("burnerd_jobs_finished_total", (("state", "failed"),))] == 0
    assert found[("burnerd_jobs", (("state", "done"),))] == 1
    assert found[("burnerd_jobs", (("state", "writing"),))] == 0
    assert found[("burnerd_writer_jobs_done_total", wl)] == 1
    assert found[("burnerd_writer_jobs_failed_total", wl)] == 0
    assert found[("burnerd_writer_bytes_written_total", wl)] >= sum(len(v) for v in TREE.values())


def test_a_cancel_by_the_api_ends_a_waiting_protocol_job(burnerd_factory):
    d = one_writer(burnerd_factory, medium=None)
    schemas = Schemas(d)
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    s.send("burnSession")
    lines = lines_until(s, lambda l: l == "HINT writer reserved")
    (waiting,) = wait_until(lambda: jobs(d, schemas, "?state=waiting%20for%20medium"), "the waiting job")
    status, _, body = api(d, "DELETE", f"/api/v1/jobs/{waiting['id']}")
    assert status == 202, body
    schemas.check("/api/v1/jobs/{id}", "DELETE", 202, body)
    assert body["id"] == waiting["id"]
    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "), lines)
    # The protocol's own cancel: its status line and its reply.
    assert lines[-1] == "ERR reservation cancelled", lines[-5:]
    assert "300 cancelled" in lines
    status, ended = job(d, schemas, waiting["id"])
    assert ended["state"] == "cancelled" and ended["result"] == "ERR reservation cancelled"
    # A finished job cannot be cancelled again; the session serves on.
    status, _, body = api(d, "DELETE", f"/api/v1/jobs/{waiting['id']}")
    assert (status, body["code"]) == (409, "finished")
    schemas.check("/api/v1/jobs/{id}", "DELETE", 409, body)
    assert s.command("noop") == "OK "
    s.close()


def test_a_cancel_by_the_api_ends_an_offline_job_whose_client_has_gone(burnerd_factory):
    d = one_writer(burnerd_factory, medium=None)
    schemas = Schemas(d)
    holder = session(d)
    new_session(holder)
    upload_tree(holder, TREE)
    holder.send("burnSession")
    lines_until(holder, lambda l: l == "HINT writer reserved")
    # A second job, offline, waits in the writer's queue after its client left.
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    assert s.command("setBurnOffline") == "OK "
    s.send("burnSession")
    lines_until(s, lambda l: l.startswith("HINT rank"))
    s.close()
    time.sleep(1.5)
    queued = [j for j in jobs(d, schemas) if j["state"] == "queued"]
    assert len(queued) == 1, jobs(d, schemas)
    status, _, body = api(d, "DELETE", f"/api/v1/jobs/{queued[0]['id']}")
    assert status == 202, body
    events = EventStream(d, queued[0]["id"]).all()
    assert events[-1][2]["state"] == "cancelled"
    assert events[-1][2]["text"] == "ERR waiting for writer cancelled"
    # The job holding the writer waits on, untouched.
    (holding,) = jobs(d, schemas, "?state=waiting%20for%20medium")
    holder.send("cancel")
    assert lines_until(holder, lambda l: l.startswith("ERR "))[-1] == "ERR reservation cancelled"
    assert job(d, schemas, holding["id"])[1]["state"] == "cancelled"
    holder.close()


def test_a_client_that_goes_away_leaves_no_running_job(burnerd_factory):
    d = one_writer(burnerd_factory, medium=None)
    schemas = Schemas(d)
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    s.send("burnSession")
    lines_until(s, lambda l: l == "HINT writer reserved")
    (waiting,) = jobs(d, schemas)
    stream = EventStream(d, waiting["id"])
    s.close()
    events = stream.all()
    assert events[-1][1] == "end" and events[-1][2]["state"] == "cancelled", events[-3:]
    status, ended = job(d, schemas, waiting["id"])
    assert ended["state"] == "cancelled" and ended["ended"] is not None


def test_nobody_sees_another_owners_job_and_bad_requests_are_refused(burnerd_factory):
    d = one_writer(burnerd_factory, medium=None)
    schemas = Schemas(d)
    # An anonymous job of another address: not there for this one.
    s = session_from(d, "127.0.0.2")
    new_session(s)
    upload_tree(s, TREE)
    s.send("burnSession")
    lines_until(s, lambda l: l == "HINT writer reserved")
    from_other = wait_until(lambda: api_from(d, "127.0.0.2", "GET", "/api/v1/jobs")[1]["jobs"], "its job")
    job_id = from_other[0]["id"]
    assert jobs(d, schemas) == []
    for method, path in [("GET", f"/api/v1/jobs/{job_id}"), ("DELETE", f"/api/v1/jobs/{job_id}"),
                         ("GET", f"/api/v1/jobs/{job_id}/events"), ("GET", f"/api/v1/jobs/{job_id}/report"),
                         ("GET", "/api/v1/jobs/J999"), ("DELETE", "/api/v1/jobs/J999"),
                         ("GET", "/api/v1/jobs/nothing/events")]:
        status, _, body = api(d, method, path)
        assert (status, body["code"]) == (404, "not_found"), (method, path, body)
        schemas.check_error(body)
    # The other address's wait goes on, untouched by the refused cancel.
    status, body = api_from(d, "127.0.0.2", "GET", f"/api/v1/jobs/{job_id}")
    assert status == 200 and body["state"] == "waiting for medium"
    cases = [
        ("GET", "/api/v1/jobs?state=burning", 400, "bad_query"),
        ("GET", "/api/v1/jobs?colour=red", 400, "bad_query"),
        ("POST", "/api/v1/jobs", 405, "method_not_allowed"),
        ("PUT", f"/api/v1/jobs/{job_id}", 405, "method_not_allowed"),
        ("POST", f"/api/v1/jobs/{job_id}/events", 405, "method_not_allowed"),
    ]
    for method, path, want, code in cases:
        status, _, body = api(d, method, path, body=b"{}" if method != "GET" else b"")
        assert (status, body["code"]) == (want, code), (method, path, body)
        schemas.check_error(body)
    status, _, body = d.http_raw(f"GET /api/v1/jobs/{job_id}/events HTTP/1.0\r\nLast-Event-ID: x\r\n\r\n".encode())
    assert status == 404  # not this caller's job: never the header's fault first
    s.send("cancel")
    assert lines_until(s, lambda l: l.startswith("ERR "))[-1] == "ERR reservation cancelled"
    s.close()


def session_from(d, source):
    """A command session from another loopback address of this machine."""

    class FromSource:
        def connect(self, timeout):
            return socket.create_connection(("127.0.0.1", d.port), timeout=timeout, source_address=(source, 0))

    s = ProtocolSession(FromSource(), timeout=WAIT_LIMIT)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    return s


def api_from(d, source, method, path):
    with socket.create_connection(("127.0.0.1", d.port), timeout=20, source_address=(source, 0)) as c:
        c.sendall(f"{method} {path} HTTP/1.0\r\n\r\n".encode())
        data = b""
        while chunk := c.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), json.loads(body)


def test_finished_jobs_go_after_their_retention(burnerd_factory):
    d = one_writer(burnerd_factory, medium=None, settings={"jobRetentionCount": "2"})
    schemas = Schemas(d)
    s = session(d)
    ids = []
    for _ in range(3):
        new_session(s)
        upload_tree(s, TREE)
        s.send("burnSession")
        lines_until(s, lambda l: l == "HINT writer reserved")
        s.send("cancel")
        lines_until(s, lambda l: l.startswith("ERR "))
        ids.append(jobs(d, schemas)[-1]["id"])
    # The oldest finished job gave way.
    assert [j["id"] for j in jobs(d, schemas)] == ids[1:]
    assert job(d, schemas, ids[0])[0] == 404
    s.close()

    d2 = one_writer(burnerd_factory, medium=None, settings={"jobRetentionMinutes": "0"})
    schemas2 = Schemas(d2)
    s = session(d2)
    new_session(s)
    upload_tree(s, TREE)
    s.send("burnSession")
    lines_until(s, lambda l: l == "HINT writer reserved")
    (waiting,) = jobs(d2, schemas2)
    s.send("cancel")
    lines_until(s, lambda l: l.startswith("ERR "))
    # No minute to stay: gone as soon as it has ended (a second passed).
    time.sleep(1.2)
    assert jobs(d2, schemas2) == []
    assert job(d2, schemas2, waiting["id"])[0] == 404
    s.close()


def api_as(d, login, method, path):
    """One request with Basic credentials from 127.0.0.1: (status, body)."""
    token = base64.b64encode(f"{login[0]}:{login[1]}".encode()).decode()
    status, hdrs, body = d.http_raw(
        f"{method} {path} HTTP/1.0\r\nAuthorization: Basic {token}\r\nContent-Length: 0\r\n\r\n".encode())
    assert hdrs["content-type"] == "application/json", (status, body)
    return status, json.loads(body)


def test_a_user_sees_and_cancels_only_their_own_jobs_and_an_admin_all(burnerd_factory):
    d = burnerd_factory(env={"BURNERD_SIM_TIMESCALE": "0.1"}, drives=[("create", "--kind", "cd")],
                        settings={"ejectOnReservation": "off", "adminAccounts": "carol"}, start=False)
    alice, bob, carol = ("alice", "pw-of-alice"), ("bob", "pw-of-bob"), ("carol", "pw-of-carol")
    for name, password in (alice, bob, carol):
        p = subprocess.run([os.path.join(BUILD, "src", "Brnuseradd"), name], input=(password + "\n").encode(),
                           env=d.env, capture_output=True, timeout=60)
        assert p.returncode == 0, p.stdout + p.stderr
    d.start()
    d.wait_for_log("writers = 1")
    schemas = Schemas(d)
    s = session(d)
    assert s.command(f"login {alice[0]} {alice[1]}") == "OK LOGIN completed"
    new_session(s)
    upload_tree(s, TREE)
    s.send("burnSession")
    lines = lines_until(s, lambda l: l == "HINT writer reserved")

    status, body = api_as(d, alice, "GET", "/api/v1/jobs")
    assert status == 200
    schemas.check("/api/v1/jobs", "GET", 200, body)
    (own,) = body["jobs"]
    assert own["user"] == "alice" and own["state"] == "waiting for medium"
    job_id = own["id"]
    # Another user, and an anonymous caller, learn nothing of it.
    assert api_as(d, bob, "GET", "/api/v1/jobs") == (200, {"jobs": []})
    for method, path in [("GET", f"/api/v1/jobs/{job_id}"), ("DELETE", f"/api/v1/jobs/{job_id}"),
                         ("GET", f"/api/v1/jobs/{job_id}/events")]:
        status, body = api_as(d, bob, method, path)
        assert (status, body["code"]) == (404, "not_found"), (method, path, body)
        schemas.check_error(body)
    assert jobs(d, schemas) == []
    assert job(d, schemas, job_id)[0] == 404
    # The admin sees every job, and filters by user.
    status, body = api_as(d, carol, "GET", "/api/v1/jobs?user=alice")
    assert status == 200 and [j["id"] for j in body["jobs"]] == [job_id]
    assert api_as(d, carol, "GET", "/api/v1/jobs?user=bob") == (200, {"jobs": []})
    status, body = api_as(d, carol, "GET", f"/api/v1/jobs/{job_id}")
    assert status == 200 and body["state"] == "waiting for medium"
    # Alice cancels her own job: her protocol session gets the cancel reply.
    status, body = api_as(d, alice, "DELETE", f"/api/v1/jobs/{job_id}")
    assert status == 202, body
    schemas.check("/api/v1/jobs/{id}", "DELETE", 202, body)
    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "), lines)
    assert lines[-1] == "ERR reservation cancelled"
    status, body = api_as(d, alice, "GET", f"/api/v1/jobs/{job_id}")
    assert body["state"] == "cancelled" and body["result"] == "ERR reservation cancelled"
    s.close()
