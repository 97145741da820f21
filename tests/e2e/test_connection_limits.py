"""Attacks on the daemon's connections from the same network, each run
against the real daemon: silent command clients that held every place for
ever, one address that took all of them, hundreds of silent TCP connections
that used up the descriptors a burn needs, and unknown commands that filled
the log directory with files."""

import os
import resource
import socket
import threading
import time
import urllib.parse

import pytest

from protocol_session import ProtocolSession
from test_faults import ONE_CD_WRITER, FAST, burn_now, make_user, logged_in, open_counts, session, upload, \
    wait_until, USER, PASSWORD

IDLE = 2
INFO_IDLE = f"INFO no command for {IDLE} seconds: connection closed"


def fd_count(d):
    return len(os.listdir(f"/proc/{d.proc.pid}/fd"))


def silent(d):
    """A command client that is greeted and then says nothing."""
    s = ProtocolSession(d, timeout=60)
    assert s.greeting()[-1] == "OK connected"
    return s


class From:
    """Stands in for the daemon when a client must come from another
    loopback address."""

    def __init__(self, d, address):
        self.d, self.address = d, address

    def connect(self, timeout=10):
        return socket.create_connection(("127.0.0.1", self.d.port), timeout=timeout,
                                        source_address=(self.address, 0))


def until(s, wanted):
    """Message lines up to the one wanted; the command must not end before."""
    while True:
        line = s.line()
        assert line is not None and not line.startswith(("OK", "ERR")), line
        if wanted(line):
            return line


# -- idle command sessions ----------------------------------------------------

def test_ten_silent_clients_no_longer_lock_out_an_eleventh(burnerd_factory):
    d = burnerd_factory(settings={"maxOpenConnections": 10, "maxClientsPerAddress": 0,
                                  "idleSecondsBeforeLogin": IDLE})
    holders = [silent(d) for _ in range(10)]
    try:
        # Each one is told why, then the connection ends.
        for s in holders:
            assert s.line() == INFO_IDLE
            assert s.line() is None
        wait_until(lambda: open_counts(d)[0] == 0, "the silent clients to be gone")
        with session(d) as eleventh:
            assert eleventh.command("newSession") == "OK "
            assert eleventh.command("quit") == "OK "
    finally:
        for s in holders:
            s.close()
    assert f"no command for {IDLE} seconds: connection closed" in d.log_text()


def test_an_idle_client_gives_up_its_session_place_to_one_waiting_for_it(burnerd_factory):
    d = burnerd_factory(settings={"maxOpenSessions": 1, "idleSecondsBeforeLogin": IDLE})
    holder, waiter = session(d), session(d)
    assert holder.command("newSession") == "OK "
    waiter.send("newSession")
    # The waiter waits in the session queue far beyond the idle limit
    # without being cut; the silent holder is, and its place is freed.
    until(waiter, lambda line: line.startswith("HINT rank"))
    # The holder works for a while (each pause shorter than the limit), then
    # falls silent.
    for _ in range(3 * IDLE):
        time.sleep(IDLE / 2)
        assert holder.command("noop") == "OK "
    assert holder.line() == INFO_IDLE
    lines = waiter.reply_lines()
    assert lines[-1] == "OK ", lines
    assert INFO_IDLE not in lines
    assert upload(waiter, "putFile w.txt 1 644 0", b"w") == ["OK file stored"]
    assert waiter.command("quit") == "OK "
    for s in (holder, waiter):
        s.close()


def test_no_idle_limit_while_logged_in_or_while_a_job_waits(burnerd_factory):
    # One writer, no disc: the first job waits for its medium, the second
    # behind it in the writer queue, both far beyond the short limit.
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER,
                        settings={"idleSecondsBeforeLogin": IDLE, "idleSecondsAfterLogin": 600,
                                  "ejectOnReservation": "off", "ejectOnDone": "off"})
    d.wait_for_log("writers = 1")
    make_user(d)
    member = logged_in(d)
    waiting, queued = session(d), session(d)
    for s in (waiting, queued):
        assert s.command("newSession") == "OK "
        assert upload(s, "putFile a.txt 5 644 0", b"hello") == ["OK file stored"]
    waiting.send("burnSession")
    until(waiting, lambda line: line == "HINT writer reserved")
    queued.send("burnSession")
    until(queued, lambda line: line.startswith("HINT rank"))
    time.sleep(3 * IDLE)
    # The logged-in client is still there, with the long limit.
    assert member.command("noop") == "OK "
    for s in (waiting, queued):
        d.simdrive("remove", 0, "--discard", check=False)
        d.simdrive("insert", 0, "CD-R")
        lines = s.reply_lines()
        assert lines[-1] == "OK cdrecord success", lines[-6:]
        assert INFO_IDLE not in lines
        # Done with its job, it is an idle client like any other.
        assert s.command("quit") == "OK "
        s.close()
    assert member.command("quit") == "OK "
    member.close()


def test_a_pending_reload_does_not_wait_behind_an_idle_logged_in_client(burnerd_factory):
    d = burnerd_factory(settings={"idleSecondsBeforeLogin": IDLE, "idleSecondsAfterLogin": 600})
    make_user(d)
    member = logged_in(d)
    started = d.log_text().count("Config::reload() started")
    body = urllib.parse.urlencode([("password", d.editor_password()), ("transferLimitMB", "321")]).encode()
    status, _, _ = d.http_raw(b"POST /config/general.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s"
                              % (len(body), body))
    assert status == 200
    assert b"Server Configuration Warning" in d.http_get("/config/general.html")[2]
    # While the reload waits the short limit holds for everybody.
    assert member.line() == INFO_IDLE
    assert member.line() is None
    member.close()
    wait_until(lambda: d.log_text().count("Config::reload() started") > started, "the reload")
    wait_until(lambda: b"Server Configuration Warning" not in d.http_get("/config/general.html")[2],
               "the warning to go")


def test_one_address_cannot_take_every_place(burnerd_factory):
    d = burnerd_factory(settings={"maxOpenConnections": 10, "maxClientsPerAddress": 2})
    mine = [silent(d) for _ in range(2)]
    try:
        with ProtocolSession(d) as third:
            greeting = third.greeting()
            assert greeting[-1] == "ERR 2 users (the maximum) are already connected from 127.0.0.1"
            assert third.line() is None
        # Another machine still gets in.
        with ProtocolSession(From(d, "127.0.0.2")) as other:
            assert other.greeting()[-1] == "OK connected"
            assert other.command("quit") == "OK "
        # A place of its own that frees up is taken again.
        assert mine[0].command("quit") == "OK "
        mine.pop(0).close()
        with ProtocolSession(d) as again:
            assert again.greeting()[-1] == "OK connected"
            assert again.command("quit") == "OK "
    finally:
        for s in mine:
            s.close()


# -- descriptors ----------------------------------------------------------------

SILENT = 600


def open_silent(d, count):
    socks = []
    for _ in range(count):
        socks.append(socket.create_connection(("127.0.0.1", d.port), timeout=30))
    return socks


@pytest.mark.slow
def test_hundreds_of_silent_connections_leave_a_burn_working(burnerd_factory):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4 * SILENT:
        pytest.skip(f"the hard descriptor limit {hard} is too low for this test")
    d = burnerd_factory(env=dict(FAST, BURNERD_HEAD_TIMEOUT="300"), drives=ONE_CD_WRITER, start=False,
                        settings={"ejectOnReservation": "off", "ejectOnDone": "off"})
    # The daemon starts with the usual soft limit of 1024 and raises it.
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    try:
        d.start()
    finally:
        # Room for this test's own sockets.
        mine = max(soft, 4 * SILENT) if hard == resource.RLIM_INFINITY else min(hard, max(soft, 4 * SILENT))
        resource.setrlimit(resource.RLIMIT_NOFILE, (mine, hard))
    d.wait_for_log("writers = 1")
    with open(f"/proc/{d.proc.pid}/limits") as f:
        line = next(l for l in f if l.startswith("Max open files"))
    raised = line.split()[3]
    assert raised == line.split()[4] or hard == resource.RLIM_INFINITY, line
    assert int(raised) > 1024, line
    before = fd_count(d)
    socks = open_silent(d, SILENT)
    try:
        wait_until(lambda: fd_count(d) >= before + SILENT, "the daemon to take the connections")
        # One descriptor per connection.
        assert fd_count(d) <= before + SILENT + 5
        burn_now(d)
        assert fd_count(d) >= before + SILENT, "the silent connections went before the burn was done"
    finally:
        for s in socks:
            s.close()


def test_connections_beyond_the_cap_are_told_so(burnerd_factory):
    cap = 20
    d = burnerd_factory(env={"BURNERD_HEAD_TIMEOUT": "300"}, settings={"maxConnections": cap})
    before = fd_count(d)
    socks = open_silent(d, cap)
    try:
        wait_until(lambda: fd_count(d) >= before + cap, "the daemon to take the connections")
        status, _, body = d.http_get("/index.html")
        assert status == 503 and b"Service Unavailable" in body
        # A command client, in the clear or asking for TLS, gets one line.
        for greeting in (b"BrnP\n", b"BrnPS\n"):
            assert d.exchange(greeting) == f"ERR {cap} connections (the maximum) are already open\n".encode()
    finally:
        for s in socks:
            s.close()
    wait_until(lambda: d.http_get("/index.html")[0] == 200, "pages to be served again")
    with session(d) as s:
        assert s.command("quit") == "OK "


# -- unknown commands ------------------------------------------------------------

def unknown_lines(d, lines):
    """Sends the lines at once on one anonymous connection; every one must
    still be answered."""
    s = session(d)
    payload = "".join(line + "\n" for line in lines).encode()
    sender = threading.Thread(target=s.send_raw, args=(payload,))
    sender.start()
    answers = [s.reply() for _ in lines]
    sender.join(timeout=60)
    assert answers == ["ERR unknown command"] * len(lines)
    assert s.command("quit") == "OK "
    s.close()


def saved_lines(d):
    top = os.path.join(d.log_dir, "lineStr")
    out = []
    for name in os.listdir(top):
        with open(os.path.join(top, name)) as f:
            out.append(f.read())
    return sorted(out)


def test_unknown_commands_cannot_fill_the_disk(burnerd_factory):
    # The defaults: the first ten lines of a connection are kept.
    d = burnerd_factory()
    unknown_lines(d, [f"bogus{i}" for i in range(20000)])
    assert saved_lines(d) == sorted(f"bogus{i}\n" for i in range(10))
    # In all at most maxLineStrFiles; the oldest give way.
    d = burnerd_factory(settings={"maxLineStrFiles": 15, "maxLineStrPerClient": 10})
    for c in range(3):
        unknown_lines(d, [f"c{c}-{i}" for i in range(20)])
    assert saved_lines(d) == sorted([f"c1-{i}\n" for i in range(5, 10)] + [f"c2-{i}\n" for i in range(10)])
