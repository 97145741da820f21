"""Faults the daemon must survive without losing a user's data: clients
killed at every stage of their work, tools that crash or hang while they
write, the daemon itself killed in the middle of an upload and started
again on the same tree, a full spool file system, a configuration file
that cannot be read, and log rotation under load. After every fault the
daemon serves the next client, the writers are free, no connection or
session is left behind, and every stored byte reads back unchanged."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from protocol_session import ProtocolSession
from test_status import plain, section, status_page

HERE = os.path.dirname(os.path.abspath(__file__))
FAST = {"BURNERD_SIM_TIMESCALE": "0.1"}
ONE_CD_WRITER = [("create", "--kind", "cd")]
SETTLE = 30
JOB_LIMIT = 120
USER = "keeper"
PASSWORD = "Kee-per-9"


def wait_until(predicate, what, limit=SETTLE):
    end = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.2)


def session(d, timeout=JOB_LIMIT):
    s = ProtocolSession(d, timeout=timeout)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    return s


def upload(s, command, data):
    s.send_raw(command.encode("latin-1") + b"\n" + data)
    return s.reply_lines()


def make_user(d):
    from test_protocol import brnuseradd, give_accounts_to_daemon
    r = brnuseradd(d, USER, PASSWORD)
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)


def logged_in(d):
    s = session(d)
    assert s.command(f"login {USER} {PASSWORD}") == "OK LOGIN completed"
    return s


class KilledClient:
    """A client process that runs a plan (see fault_client.py) and is then
    killed with SIGKILL."""

    def __init__(self, d, plan):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fault_client.py"), str(d.port),
                                      json.dumps(plan)], stdout=subprocess.PIPE, text=True)
        self.output = []

    def wait_for_mark(self, limit=JOB_LIMIT):
        timer = threading.Timer(limit, self.proc.kill)
        timer.start()
        try:
            for line in self.proc.stdout:
                self.output.append(line.rstrip("\n"))
                if line.startswith("MARK"):
                    return self.output
        finally:
            timer.cancel()
        raise AssertionError(f"client ended before its mark: {self.output}")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=SETTLE)
        self.proc.stdout.close()


def writer_states(d):
    rows = re.findall(r"<tr>(.*?)</tr>", section(plain(status_page(d)), "Writers"), re.S)[1:]
    return [re.findall(r"<td>(.*?)</td>", row, re.S)[3] for row in rows]


def open_counts(d):
    """(open command connections, registered sessions) from the status page."""
    connects = section(plain(status_page(d)), "Connections")
    conns = re.search(r"<td>Connections</td><td>(\d+)</td>", connects)
    projects = re.search(r"<td>Projects</td><td>(\d+)</td>", connects)
    return int(conns.group(1)), int(projects.group(1))


def anonymous_sessions(d):
    return [n for n in os.listdir(d.spool_dir) if n.startswith(":")]


def assert_settled(d, writers=None):
    """Nothing of the earlier clients is left: no connection, no registered
    or anonymous session, every writer free; then a new client is served."""
    wait_until(lambda: open_counts(d) == (0, 0), "connections and sessions to end")
    wait_until(lambda: not anonymous_sessions(d), "anonymous sessions to be removed")
    if writers is not None:
        states = wait_until(lambda: (lambda w: len(w) == writers and all(x == "free" for x in w) and w)(
            writer_states(d)), "the writers to be free")
        assert states
    with session(d, timeout=SETTLE) as s:
        assert s.command("newSession") == "OK "
        assert upload(s, "putFile next.txt 4 644 0", b"next") == ["OK file stored"]
        assert s.command("quit") == "OK "
    assert d.proc.poll() is None


def one_writer(burnerd_factory, settings=None, medium="CD-R"):
    s = {"ejectOnReservation": "off", "ejectOnDone": "off"}
    s.update(settings or {})
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER, settings=s)
    d.wait_for_log("writers = 1")
    if medium:
        d.simdrive("insert", 0, medium)
    return d


def burn_now(d):
    """The next job gets the writer at once (nobody left in its queue) and
    writes a disc that reads back."""
    d.simdrive("remove", 0, "--discard", check=False)
    d.simdrive("insert", 0, "CD-R")
    data = os.urandom(70000)
    with session(d) as s:
        assert s.command("newSession") == "OK "
        assert s.command("setRockRidge") == "OK "
        assert upload(s, f"putFile again.bin {len(data)} 644 0", data) == ["OK file stored"]
        s.send("burnSession")
        lines = s.reply_lines()
        assert lines[-1] == "OK cdrecord success", lines[-8:]
        assert not [l for l in lines if re.match(r"HINT rank [2-9]", l)], lines
    image = d.simdrive("image", 0).strip()
    got = subprocess.run(["isoinfo", "-R", "-i", image, "-x", "/again.bin"], capture_output=True,
                         timeout=60).stdout
    assert got == data


# -- clients that die --------------------------------------------------------

def test_a_client_killed_in_the_middle_of_putfile(burnerd_factory):
    d = burnerd_factory()
    make_user(d)
    stored = os.urandom(300000)
    with logged_in(d) as s:
        assert s.command("newSession kept") == "OK "
        assert upload(s, f"putFile safe.bin {len(stored)} 644 0", stored) == ["OK file stored"]
        assert s.command("closeSession") == "OK "
    # An anonymous and a named upload, each cut off after a third of the file.
    anon = KilledClient(d, [["cmd", "setProtocol 6"], ["cmd", "newSession"], ["put", "big.bin", 3000000, 1000000]])
    named = KilledClient(d, [["cmd", "setProtocol 6"], ["cmd", f"login {USER} {PASSWORD}"],
                             ["cmd", "openSession kept"], ["put", "cut.bin", 3000000, 1000000]])
    for c in (anon, named):
        out = c.wait_for_mark()
        assert "REPLY ERR" not in " ".join(out), out
    # Let the daemon take in what was sent before the end.
    time.sleep(1)
    anon.kill()
    named.kill()
    assert_settled(d)
    # The named session is free again and what was stored before is unchanged.
    with logged_in(d) as s:
        s.send("openSession kept")
        lines = s.reply_lines()
        assert lines[-1] == "OK ", lines
        assert s.command("closeSession") == "OK "
    with open(os.path.join(d.spool_dir, f"{USER}-kept", "track001", "safe.bin"), "rb") as f:
        assert f.read() == stored


def test_a_cut_off_upload_leaves_nothing_counted_once_its_session_is_gone(burnerd_factory):
    d = burnerd_factory()
    c = KilledClient(d, [["cmd", "setProtocol 6"], ["cmd", "newSession"], ["put", "big.bin", 3000000, 1000000]])
    c.wait_for_mark()
    wait_until(lambda: sum(os.path.getsize(os.path.join(dp, f)) for dp, _, fs in os.walk(d.spool_dir)
                           for f in fs) >= 500000, "the sent part to reach the spool")
    c.kill()
    wait_until(lambda: not anonymous_sessions(d), "the anonymous session to be removed")
    wait_until(lambda: "Store: 0 sessions" in d.log_text(), "the store's figures after the removal")
    # Nothing is stored any more, so nothing may be counted.
    assert store_figure(d) == 0, store_figure(d)


def test_a_client_killed_while_waiting_for_a_session_place(burnerd_factory):
    d = burnerd_factory(settings={"maxOpenSessions": 1})
    with session(d) as first:
        assert first.command("newSession") == "OK "
        waiting = KilledClient(d, [["cmd", "setProtocol 6"], ["until", "newSession", "HINT rank"]])
        waiting.wait_for_mark()
        waiting.kill()
        # The dead client's place is given up: a third one is served as soon as the first closes.
        wait_until(lambda: open_counts(d)[0] == 1, "the killed client's connection to end")
        assert first.command("closeSession") == "OK "
        with session(d, timeout=SETTLE) as third:
            third.send("newSession")
            lines = third.reply_lines()
            assert lines[-1] == "OK ", lines
            assert "HINT rank 1" not in lines[1:], lines
    assert_settled(d, writers=2)


@pytest.mark.slow
@pytest.mark.parametrize("stage, mark", [
    ("waiting in the writer queue", "HINT rank"),
    ("waiting for a medium", "HINT writer reserved"),
    ("while its disc burns", "HINT cdrecord started"),
], ids=["queue", "medium", "burning"])
def test_a_client_killed_during_a_burn_frees_the_writer(burnerd_factory, stage, mark):
    d = one_writer(burnerd_factory, medium=None if stage != "while its disc burns" else "CD-R")
    plan = [["cmd", "setProtocol 6"], ["cmd", "newSession"], ["cmd", "putFile a.txt 0 644 0"],
            ["until", "burnSession", mark]]
    holder = None
    if stage == "waiting in the writer queue":
        # Another client holds the writer (waiting for its medium), so the killed one queues.
        holder = session(d)
        assert holder.command("newSession") == "OK "
        assert upload(holder, "putFile h.txt 1 644 0", b"h") == ["OK file stored"]
        holder.send("burnSession")
        got = []
        while "HINT writer reserved" not in got:
            line = holder.line()
            assert line is not None, got
            got.append(line)
    if stage == "while its disc burns":
        # Enough data that the write is still going when the client dies.
        plan[2] = ["put", "a.bin", 2000000, 2000000]
        plan.insert(3, ["cmd", "noop"])
    c = KilledClient(d, plan)
    c.wait_for_mark()
    c.kill()
    if holder is not None:
        holder.send("cancel")
        lines = holder.reply_lines()
        assert lines[-1] == "ERR reservation cancelled", lines[-5:]
        holder.close()
    assert_settled(d, writers=1)
    burn_now(d)


# -- tools that fail ---------------------------------------------------------

def cdrecord_children(d):
    """Process ids of the simulated cdrecord programs the daemon runs now."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == d.proc.pid and cmd and b"cdrecord" in os.path.basename(cmd[0]):
            found.append(int(pid))
    return found


@pytest.mark.slow
@pytest.mark.parametrize("how", ["killed", "stopped", "hang fault"])
def test_a_tool_that_fails_mid_write_answers_the_client_and_frees_the_writer(burnerd_factory, how):
    d = one_writer(burnerd_factory)
    if how == "hang fault":
        # The first cdrecord run stays silent for a few real seconds, then ends with an error.
        d.simdrive("fault", 0, "hang", "--param", "4")
    data = os.urandom(1500000)
    with session(d) as s:
        assert s.command("newSession") == "OK "
        assert s.command("setRockRidge") == "OK "
        assert upload(s, f"putFile a.bin {len(data)} 644 0", data) == ["OK file stored"]
        s.send("burnSession")
        lines = []
        if how in ("killed", "stopped"):
            while not any("percentDone" in l for l in lines):
                line = s.line()
                assert line is not None, lines[-5:]
                lines.append(line)
            pids = wait_until(lambda: cdrecord_children(d), "the running cdrecord")
            if how == "killed":
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
            else:
                # A tool that stops answering for a while and then goes on.
                for pid in pids:
                    os.kill(pid, signal.SIGSTOP)
                time.sleep(3)
                for pid in pids:
                    os.kill(pid, signal.SIGCONT)
        lines += s.reply_lines()
        if how == "killed":
            assert lines[-1].startswith("ERR ") and len(lines[-1]) > 4, lines[-8:]
            assert "OK cdrecord success" not in lines
        elif how == "stopped":
            assert lines[-1] == "OK cdrecord success", lines[-8:]
        else:
            assert lines[-1].startswith("ERR ") or lines[-1] == "OK cdrecord success", lines[-8:]
        assert s.command("noop") == "OK "
    if lines[-1] == "OK cdrecord success":
        image = d.simdrive("image", 0).strip()
        assert subprocess.run(["isoinfo", "-R", "-i", image, "-x", "/a.bin"], capture_output=True,
                              timeout=60).stdout == data
    assert_settled(d, writers=1)
    burn_now(d)


# -- the daemon itself dies --------------------------------------------------

def store_scan(d):
    """The figures of the last spool scan in the log: (sessions, KB)."""
    found = re.findall(r"sessionsTotal=(\d+), sizeInKBytes = (\d+)", d.log_text())
    assert found, d.log_text()[-2000:]
    return int(found[-1][0]), int(found[-1][1])


def info_size(d, sid):
    with open(os.path.join(d.spool_dir, sid, "Burnerd.info")) as f:
        found = re.search(r"sizeInKBytes=(\d+)", f.read())
    # An info file cut short by the daemon's death counts as empty.
    return int(found.group(1)) if found else 0


def test_the_daemon_killed_during_an_upload_keeps_every_stored_session(burnerd_factory):
    d = burnerd_factory(settings={"logLevel": 5})
    make_user(d)
    first = {"a/one.bin": os.urandom(200000), "b/two.txt": b"two\n" * 1000}
    second = {"three.bin": os.urandom(150000)}
    with logged_in(d) as s:
        for name, files in (("first", first), ("second", second)):
            assert s.command(f"newSession {name}") == "OK "
            for path, data in files.items():
                assert upload(s, f"putFile {path} {len(data)} 644 0", data) == ["OK file stored"]
            assert s.command("closeSession") == "OK "
    # A third session is being filled when the daemon dies.
    writer = KilledClient(d, [["cmd", "setProtocol 6"], ["cmd", f"login {USER} {PASSWORD}"],
                              ["cmd", "newSession third"], ["put", "part.bin", 5000000, 2000000]])
    writer.wait_for_mark()
    time.sleep(0.5)
    d.proc.kill()
    d.proc.wait(timeout=SETTLE)
    d.proc = None
    writer.kill()

    # The new run's output starts a file of its own, so readiness is its own.
    os.rename(d.out_file, d.out_file + ".killed")
    d.start()
    sessions, kb = store_scan(d)
    ids = [f"{USER}-first", f"{USER}-second", f"{USER}-third"]
    present = [i for i in ids if os.path.exists(os.path.join(d.spool_dir, i, "Burnerd.info"))]
    assert present[:2] == ids[:2], os.listdir(d.spool_dir)
    assert sessions == len(present)
    assert kb == sum(info_size(d, i) for i in present)
    # A closed session accounts for at least its bytes.
    for sid, files in zip(ids, (first, second)):
        assert info_size(d, sid) * 1024 >= sum(len(v) for v in files.values())
    with logged_in(d) as s:
        s.send("listSessions")
        listed = s.reply_lines()
        assert "HINT first" in listed and "HINT second" in listed, listed
        for name, files in (("first", first), ("second", second)):
            s.send(f"openSession {name}")
            assert s.reply_lines() == [f"HINT files {len(files)}", "HINT tracks 1", "OK "]
            assert s.command("closeSession") == "OK "
            for path, data in files.items():
                with open(os.path.join(d.spool_dir, f"{USER}-{name}", "track001", path), "rb") as f:
                    assert f.read() == data, path
        if ids[2] in present:
            # The interrupted session is not left active by the dead daemon.
            s.send("openSession third")
            assert s.reply_lines()[-1] == "OK "
            assert s.command("closeSession") == "OK "
    assert_settled(d, writers=2)


def test_the_daemon_killed_while_a_disc_burns_starts_again_with_the_writer_free(burnerd_factory):
    d = one_writer(burnerd_factory)
    make_user(d)
    data = os.urandom(1500000)
    with logged_in(d) as s:
        assert s.command("newSession disc") == "OK "
        assert upload(s, f"putFile a.bin {len(data)} 644 0", data) == ["OK file stored"]
        assert s.command("closeSession") == "OK "
    c = KilledClient(d, [["cmd", "setProtocol 6"], ["cmd", f"login {USER} {PASSWORD}"],
                         ["cmd", "openSession disc"], ["until", "burnSession", "HINT percentDone"]])
    c.wait_for_mark()
    d.proc.kill()
    d.proc.wait(timeout=SETTLE)
    d.proc = None
    c.kill()
    # The tools lose their reader with the daemon and end.
    wait_until(lambda: not [p for p in os.listdir("/proc") if p.isdigit() and _is_sim_tool(p, d)],
               "the daemon's tools to end")
    os.rename(d.out_file, d.out_file + ".killed")
    d.start()
    d.wait_for_log("writers = 1")
    with open(os.path.join(d.spool_dir, f"{USER}-disc", "track001", "a.bin"), "rb") as f:
        assert f.read() == data
    with logged_in(d) as s:
        s.send("openSession disc")
        assert s.reply_lines() == ["HINT files 1", "HINT tracks 1", "OK "]
        assert s.command("closeSession") == "OK "
    assert_settled(d, writers=1)
    burn_now(d)


def _is_sim_tool(pid, d):
    """A tool of this daemon: a program of its tree or a simulated one that
    acts on its virtual drives."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().split(b"\0")
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = f.read().split(b"\0")
    except OSError:
        return False
    if not cmd:
        return False
    if cmd[0].startswith(d.bin_dir.encode()) or cmd[0].startswith(d.tools_dir.encode()):
        return True
    return cmd[0].endswith(b"-dummy") and ("BURNERD_SIMDIR=" + d.sim_dir).encode() in env


# -- the spool file system is full -------------------------------------------

def store_figure(d):
    """The store's latest count of stored kilobytes, from its log lines."""
    found = re.findall(r"(?:Store: \d+ sessions, (\d+) KB|sizeInKBytes = (\d+))", d.log_text())
    assert found
    return int(found[-1][0] or found[-1][1])


@pytest.fixture
def small_spool(burnerd_factory):
    """A daemon whose spool is a 3 MB file system of its own."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system for the spool needs root")
    d = burnerd_factory(start=False, settings={"imageOnTheFly": "on", "reservedMBytes": 0})
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m,mode=0700", "tmpfs", d.spool_dir],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
    try:
        make_user(d)
        d.start()
        yield d
    finally:
        d.stop()
        subprocess.run(["umount", "-l", d.spool_dir], capture_output=True, timeout=30)


def fill_spool(d, s, anon, kept):
    assert s.command("newSession kept") == "OK "
    assert upload(s, f"putFile kept.bin {len(kept)} 644 0", kept) == ["OK file stored"]
    # The open session cannot be evicted, so a bigger upload fails cleanly.
    assert anon.command("newSession") == "OK "
    big = os.urandom(2500000)
    lines = upload(anon, f"putFile big.bin {len(big)} 644 0", big)
    assert lines == ["ERR out of disk space"], lines
    # The connection goes on.
    assert anon.command("noop") == "OK "


def test_a_full_spool_file_system_refuses_the_upload_and_keeps_the_rest(small_spool):
    d = small_spool
    kept = os.urandom(1000000)
    with logged_in(d) as s:
        with session(d) as anon:
            fill_spool(d, s, anon, kept)
            assert anon.command("quit") == "OK "
        # The failed upload's session went with its connection, and its room with it.
        wait_until(lambda: not anonymous_sessions(d), "the anonymous session to go")
        assert upload(s, "putFile small.txt 5 644 0", b"small") == ["OK file stored"]
        assert s.command("closeSession") == "OK "
    assert_settled(d, writers=2)
    with session(d) as anon:
        assert anon.command("newSession") == "OK "
        fits = os.urandom(900000)
        assert upload(anon, f"putFile fits.bin {len(fits)} 644 0", fits) == ["OK file stored"]
        assert anon.command("quit") == "OK "
    with open(os.path.join(d.spool_dir, f"{USER}-kept", "track001", "kept.bin"), "rb") as f:
        assert f.read() == kept


def test_a_refused_upload_is_not_counted_as_stored(small_spool):
    d = small_spool
    kept = os.urandom(1000000)
    with logged_in(d) as s:
        with session(d) as anon:
            fill_spool(d, s, anon, kept)
            assert anon.command("quit") == "OK "
        wait_until(lambda: not anonymous_sessions(d), "the anonymous session to go")
        assert s.command("closeSession") == "OK "
    # Only the kept session is stored: about a megabyte, not the refused 2.5 MB on top.
    wait_until(lambda: "Store: 1 sessions" in d.log_text(), "the removal of the anonymous session")
    assert store_figure(d) <= info_size(d, f"{USER}-kept") + 64, store_figure(d)


# -- configuration and log ---------------------------------------------------

def test_an_unreadable_configuration_file_is_an_error_not_a_crash(burnerd_factory):
    from test_reload import post
    d = burnerd_factory()
    password = d.editor_password()
    assert password
    before = d.read(d.config_file)
    os.chmod(d.config_file, 0)
    try:
        if os.geteuid() == 0 and d.user == "root":
            pytest.skip("the daemon runs as root and reads any file")
        answer = post(d, "/config/writers.html", [("password", password), ("maxOpenSessions", "3")])
        assert "Cannot open the config file" in answer
        # The daemon lives on, shows the problem on its pages and turns
        # command clients away with it rather than working half-configured.
        status, _, body = d.http_get("/status.html")
        assert status == 200 and b"Cannot open the config file" in body
        with ProtocolSession(d) as s:
            assert s.greeting()[-1].startswith("ERR "), "admitted with a broken configuration"
        assert d.proc.poll() is None
    finally:
        os.chmod(d.config_file, 0o600)
    # The file the daemon could not read is not replaced by something else.
    after = d.read(d.config_file)
    assert all(line in after for line in before.splitlines() if "=" in line and not line.startswith("#")
               and not line.lower().startswith("maxopensessions")), (before, after)
    # Once it is readable again, a page view retries the reload and clients are served.
    wait_until(lambda: b"Server Configuration Error" not in d.http_get("/status.html")[2],
               "the configuration error to go")
    assert_settled(d, writers=2)


def test_sighup_and_log_rotation_under_load(burnerd_factory):
    d = burnerd_factory(log_to_stdout=False)
    d.wait_for_log("waiting for request...")
    answers = []
    stop = threading.Event()

    def browse():
        for _ in range(5000):
            if stop.is_set():
                return
            status, _, body = d.http_get("/index.html", timeout=SETTLE)
            answers.append(status == 200 and len(body) > 0)

    def command():
        for _ in range(500):
            if stop.is_set():
                return
            with session(d, timeout=SETTLE) as s:
                ok = s.command("newSession") == "OK "
                ok = ok and upload(s, "putFile x 3 644 0", b"xyz") == ["OK file stored"]
                answers.append(ok and s.command("quit") == "OK ")

    threads = [threading.Thread(target=browse) for _ in range(4)] + [threading.Thread(target=command)
                                                                      for _ in range(2)]
    for t in threads:
        t.start()
    try:
        for i in range(5):
            os.rename(d.log_file, f"{d.log_file}.{i}")
            d.send_signal(signal.SIGHUP)
            wait_until(lambda: os.path.exists(d.log_file), "a new log file after SIGHUP")
            time.sleep(0.3)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=JOB_LIMIT)
    assert answers and all(answers), answers.count(False)
    assert d.proc.poll() is None
    for i in range(5):
        assert os.path.getsize(f"{d.log_file}.{i}") > 0
    # The reopen is announced in the file it leaves.
    assert "sigHupHandler: reopening the log file" in d.read(f"{d.log_file}.4")
    assert os.path.getsize(d.log_file) > 0
    # The newest file keeps receiving lines.
    size = os.path.getsize(d.log_file)
    assert_settled(d, writers=2)
    assert os.path.getsize(d.log_file) > size
