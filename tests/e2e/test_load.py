"""Load the daemon must hold: hundreds of browsers at once, idle and slow
ones among them, and tens of command clients uploading and burning on four
writers at the same time. Everything is answered (or, for a client that
never sends its request, let go after the head's time limit), every byte
arrives unchanged, and afterwards the daemon has as many threads and open
descriptors as before."""

import glob
import os
import socket
import subprocess
import threading
import time

import pytest

from protocol_session import ProtocolSession

HEAD_LIMIT = 10
SETTLE = 30
LIMIT = 90


def counts(d):
    """(threads, open descriptors) of the daemon process."""
    pid = d.proc.pid
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def settled_counts(d, before, slack=2):
    """Wait until the daemon is back to the thread and descriptor counts it
    had before the load (threads end a little after their connection)."""
    deadline = time.monotonic() + SETTLE
    now = counts(d)
    while time.monotonic() < deadline:
        now = counts(d)
        if now[0] <= before[0] + slack and now[1] <= before[1] + slack:
            return now
        time.sleep(0.2)
    raise AssertionError(f"threads and descriptors before {before}, still {now} after the load")


def read_all(sock, limit):
    chunks = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def run_all(targets, limit=LIMIT):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=limit)
    assert not any(t.is_alive() for t in threads), "clients still running after the time limit"


@pytest.mark.slow
def test_500_browsers_at_once_with_idle_and_slow_ones(burnerd_factory):
    d = burnerd_factory(env={"BURNERD_HEAD_TIMEOUT": str(HEAD_LIMIT)})
    status, _, expected = d.http_get("/index.html")
    assert status == 200
    time.sleep(1)
    before = counts(d)
    results = {"normal": [], "slow": [], "idle": []}
    request = b"GET /index.html HTTP/1.0\r\n\r\n"

    def normal():
        try:
            with socket.create_connection(("127.0.0.1", d.port), timeout=LIMIT) as s:
                s.sendall(request)
                data = read_all(s, LIMIT)
        except OSError as e:
            data = repr(e).encode()
        results["normal"].append(data)

    def slow():
        # The trickle takes 1.4 s; on a loaded machine this client's own
        # thread may be held up for longer (hundreds of threads share one
        # interpreter), so the time it really took to send is kept with the
        # answer: only a request that was whole well inside the head's limit
        # must have been served. One that fails before it has sent it all
        # counts as in time, so the error shows.
        sent = 0
        try:
            with socket.create_connection(("127.0.0.1", d.port), timeout=LIMIT) as s:
                start = time.monotonic()
                for i in range(len(request)):
                    s.sendall(request[i:i + 1])
                    time.sleep(0.05)
                sent = time.monotonic() - start
                data = read_all(s, LIMIT)
        except OSError as e:
            data = repr(e).encode()
        results["slow"].append((sent, data))

    def idle():
        # Connects and says nothing: the daemon must let it go by itself.
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", d.port), timeout=LIMIT) as s:
                read_all(s, LIMIT)
        except OSError:
            pass
        results["idle"].append(time.monotonic() - start)

    # All in one burst, the idle ones among them: the daemon listens with the
    # system's backlog and takes every queued connection at each wake-up, so
    # no handshake is dropped (a dropped one would leave an idle client
    # waiting for its own time limit instead of the daemon's).
    run_all([idle] * 50 + [normal] * 400 + [slow] * 50)
    assert len(results["normal"]) == 400 and len(results["slow"]) == 50
    in_time = [a for sent, a in results["slow"] if sent < HEAD_LIMIT - 2]
    late = [sent for sent, a in results["slow"] if sent >= HEAD_LIMIT - 2]
    assert len(in_time) >= 10, f"the slow clients themselves took too long to send: {sorted(late)}"
    for kind, answers in (("normal", results["normal"]), ("slow", in_time)):
        bad = [a[:80] for a in answers if not a.startswith(b"HTTP/1.0 200") or not a.endswith(expected)]
        assert not bad, (kind, len(bad), bad[:3])
    # Idle ones were let go, not held until the client gave up.
    assert len(results["idle"]) == 50
    assert all(t < LIMIT - 5 for t in results["idle"]), max(results["idle"])
    assert d.proc.poll() is None
    settled_counts(d, before)
    status, _, body = d.http_get("/index.html")
    assert status == 200 and body == expected


FOUR_CD_WRITERS = [("create", "--kind", "cd")] * 4
CLIENTS = 50
BURNERS = 12


def isoinfo(image, *args):
    return subprocess.run(["isoinfo", "-R", "-i", image, *args], capture_output=True, timeout=60).stdout


@pytest.mark.slow
def test_50_command_clients_upload_and_burn_on_four_writers(burnerd_factory):
    d = burnerd_factory(env={"BURNERD_SIM_TIMESCALE": "0.01"}, drives=FOUR_CD_WRITERS,
                        settings={"maxOpenConnections": CLIENTS + 10, "maxClientsPerAddress": 0,
                                  "maxOpenSessions": CLIENTS + 10,
                                  "ejectOnReservation": "off"})
    d.wait_for_log("writers = 4")
    for drive in range(4):
        d.simdrive("autoloader", drive, "on", "--close", "1")
        d.simdrive("stack", drive, "CD-R", BURNERS)
    time.sleep(1)
    before = counts(d)
    payloads = {i: os.urandom(50000 + 997 * i) for i in range(CLIENTS)}
    answers = {}

    def client(i):
        data = payloads[i]
        got = []
        try:
            with ProtocolSession(d, timeout=LIMIT) as s:
                got.append(s.greeting()[-1])
                got.append(s.command("setProtocol 6"))
                got.append(s.command("newSession"))
                got.append(s.command("setRockRidge"))
                half = len(data) // 2
                for name, part in ((f"c{i:02d}/a.bin", data[:half]), (f"c{i:02d}/b.bin", data[half:])):
                    s.send_raw(f"putFile {name} {len(part)} 644 0\n".encode() + part)
                    got.append(s.reply())
                if i < BURNERS:
                    s.send("burnSession")
                    got.append(s.reply())
                got.append(s.command("quit"))
        except OSError as e:
            got.append(repr(e))
        answers[i] = got

    run_all([lambda i=i: client(i) for i in range(CLIENTS)], limit=LIMIT)
    for i in range(CLIENTS):
        want = ["OK connected", "OK ", "OK ", "OK ", "OK file stored", "OK file stored"]
        if i < BURNERS:
            want.append("OK cdrecord success")
        want.append("OK ")
        assert answers.get(i) == want, (i, answers.get(i))
    # Every burnt disc holds its client's files, byte for byte.
    found = {}
    for image in glob.glob(os.path.join(d.sim_dir, "media", "*.img")):
        if os.path.getsize(image) == 0:
            continue
        listing = isoinfo(image, "-f").decode("utf-8", "replace").split("\n")
        tops = {line.split("/")[1] for line in listing if line.startswith("/c")}
        assert len(tops) == 1, (image, tops)
        top = tops.pop()
        found[top] = isoinfo(image, "-x", f"/{top}/a.bin") + isoinfo(image, "-x", f"/{top}/b.bin")
    assert sorted(found) == [f"c{i:02d}" for i in range(BURNERS)]
    for i in range(BURNERS):
        assert found[f"c{i:02d}"] == payloads[i], i
    # The anonymous sessions went with their connections.
    assert [n for n in os.listdir(d.spool_dir) if n.startswith(":")] == []
    assert d.proc.poll() is None
    settled_counts(d, before)


def test_command_clients_beyond_the_limit_are_turned_away_clearly(burnerd_factory):
    # One address here: its own limit is off, the total is what is tested.
    d = burnerd_factory(settings={"maxOpenConnections": 10, "maxClientsPerAddress": 0})
    d.http_get("/index.html")
    time.sleep(1)
    before = counts(d)
    held = []
    greetings = []
    lock = threading.Lock()

    def client():
        s = ProtocolSession(d, timeout=LIMIT)
        last = s.greeting()[-1]
        with lock:
            greetings.append(last)
            held.append(s)

    run_all([client] * 30)
    try:
        admitted = [g for g in greetings if g == "OK connected"]
        refused = [g for g in greetings if g != "OK connected"]
        # Every client counts from its arrival, and one over the limit checks
        # again each second: a client that arrived just after ten others may
        # be let in late as the turned-away ones leave, or turned away too
        # when an eleventh arrived before its first check. Never more than
        # ten, and each of the others is told why.
        assert 1 <= len(admitted) <= 10, greetings
        assert len(greetings) == 30, greetings
        assert refused == ["ERR 10 users (the maximum) are already connected"] * (30 - len(admitted)), refused
        # The admitted ones work while the others were turned away.
        working = 0
        for s in held:
            try:
                if s.command("noop") == "OK ":
                    working += 1
            except OSError:
                pass
        assert working == len(admitted)
    finally:
        for s in held:
            s.close()
    settled_counts(d, before)
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("quit") == "OK "
