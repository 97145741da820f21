"""Files the daemon rewrites (accounts, configuration, editor password) are
replaced whole: the daemon killed with SIGKILL in the middle of a rewrite,
again and again, leaves the old or the new file, never a cut or empty one;
on a full file system the rewrite fails, the old file stays and the failure
is told. A mail address the mail program would refuse adds no account."""

import os
import random
import re
import subprocess
import threading
import time

import pytest

from protocol_session import ProtocolSession
from test_config_editor import form_fields
from test_protocol import brnuseradd, give_accounts_to_daemon
from test_reload import page, post

TRIES = 50
SHORT = 5            # seconds any one request of the load may take
FILLER_ACCOUNTS = 3000
# Below level 5 a start is awaited by a request, not by a log line that an
# earlier run of the same tree already wrote.
QUIET = {"logLevel": 2}
ACCOUNT_LINE = re.compile(r"^[^:\n]+:[^:\n]+:[^:\n]*$")


def temp_files(directory):
    """Temporary files a rewrite left (or is writing) in the directory."""
    return [n for n in os.listdir(directory) if ".new-" in n]


def look(path):
    """What a rewrite changes: the file's identity, size and time, and the
    temporary files beside it."""
    try:
        st = os.stat(path)
        seen = (st.st_ino, st.st_size, st.st_mtime_ns)
    except OSError:
        seen = None
    return seen, tuple(sorted(temp_files(os.path.dirname(path))))


def kill_and_restart_loop(d, path, rewrite, check, tries=TRIES, workers=2, seed=20):
    """`tries` times: run rewrite() over and over in `workers` threads, kill
    the daemon with SIGKILL in the middle of a rewrite of path, call check()
    on the files it left and start it again on the same tree. The kill comes
    as soon as a rewrite shows (a temporary file beside path, or path
    changed) after a random number of rewrites, or at a random moment when
    none shows in time. Returns how many kills left a temporary file."""
    rng = random.Random(seed)
    cut = 0
    for attempt in range(tries):
        left_before = set(temp_files(os.path.dirname(path)))
        stop = threading.Event()

        def load():
            while not stop.is_set():
                try:
                    rewrite()
                except Exception:  # noqa: BLE001 - the daemon went in the middle of this request
                    time.sleep(0.001)

        threads = [threading.Thread(target=load) for _ in range(workers)]
        for t in threads:
            t.start()
        skip = rng.randrange(4)
        deadline = time.monotonic() + rng.uniform(0.5, 2.0)
        last = look(path)
        while time.monotonic() < deadline:
            now = look(path)
            if now != last:
                if set(now[1]) - left_before or skip == 0:
                    break
                skip -= 1
                last = now
        d.proc.kill()
        d.proc.wait(timeout=20)
        d.proc = None
        stop.set()
        for t in threads:
            t.join(30)
            assert not t.is_alive(), "a load thread hangs"
        cut += bool(set(temp_files(os.path.dirname(path))) - left_before)
        check(attempt)
        d.start()
    return cut


# -- accounts ---------------------------------------------------------------

def accounts_daemon(burnerd_factory):
    d = burnerd_factory(start=False, settings=QUIET)
    assert brnuseradd(d, "crashbot", "first-pass").returncode == 0
    path = os.path.join(d.config_dir, "accounts")
    with open(path) as f:
        own = f.read()
    # Enough other accounts that a rewrite of the file takes a while.
    filler = "".join(f"filler{i:05d}:$6$salt$h{i:060d}:filler{i}@example.invalid\n"
                     for i in range(FILLER_ACCOUNTS))
    with open(path, "w") as f:
        f.write(filler + own)
    give_accounts_to_daemon(d)
    d.start()
    return d, path


def account_lines(path):
    with open(path) as f:
        return f.read().split("\n")


@pytest.mark.slow
def test_accounts_survive_a_kill_in_every_rewrite(burnerd_factory):
    d, path = accounts_daemon(burnerd_factory)
    expected = {f"filler{i:05d}" for i in range(FILLER_ACCOUNTS)} | {"crashbot"}
    passwords = ["first-pass", "second-pass"]

    def rewrite():
        with ProtocolSession(d, timeout=SHORT) as s:
            s.greeting()
            assert s.command("setProtocol 4") == "OK "
            # Refused before anything is added: never a rewrite, never a "x" account.
            s.command("newAccount crashx -crashx")
            for pw in passwords:
                if s.command(f"login crashbot {pw}") == "OK LOGIN completed":
                    break
            s.command("changePassword " + random.choice(passwords))

    def check(attempt):
        lines = account_lines(path)
        assert lines[-1] == "", f"try {attempt}: the file ends in the middle of a line"
        ids = [line.split(":")[0] for line in lines[:-1]]
        assert all(ACCOUNT_LINE.match(line) for line in lines[:-1]), f"try {attempt}: a broken line"
        assert sorted(ids) == sorted(expected), f"try {attempt}: {len(ids)} accounts of {len(expected)}"

    kill_and_restart_loop(d, path, rewrite, check)
    # The account still logs in with one of its passwords.
    with ProtocolSession(d) as s:
        s.greeting()
        assert s.command("setProtocol 4") == "OK "
        assert "OK LOGIN completed" in [s.command(f"login crashbot {pw}") for pw in passwords]


@pytest.mark.parametrize("address", ["-crashx", "--help", "-s"])
def test_a_refused_mail_address_leaves_the_accounts_file_untouched(burnerd_factory, address):
    d, path = accounts_daemon(burnerd_factory)
    before = os.stat(path)
    with open(path, "rb") as f:
        text = f.read()
    with ProtocolSession(d) as s:
        s.greeting()
        assert s.command(f"newAccount refused {address}") == f"ERR Sending an eMail to {address} failed."
        # A name in use is told first, as before.
        assert s.command(f"newAccount crashbot {address}") == "ERR ID already in use."
        assert s.command("setProtocol 4") == "OK "
        assert s.command("login refused AAAAAAAA") == "ERR Unknown user."
    after = os.stat(path)
    # Not added and rewritten away again: the very same file, never touched.
    assert (after.st_ino, after.st_mtime_ns, after.st_size) == (before.st_ino, before.st_mtime_ns, before.st_size)
    with open(path, "rb") as f:
        assert f.read() == text


# -- configuration file and editor password ---------------------------------

def settings(text):
    """name -> value of the configuration text's setting lines."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#") and "=" in line:
            name, _, value = line.partition("=")
            out[name.strip()] = value.strip()
    return out


@pytest.mark.slow
def test_the_configuration_file_survives_a_kill_in_every_save(burnerd_factory):
    d = burnerd_factory(start=False, settings=QUIET)
    # A long file (comments that name no item) takes a while to write.
    with open(d.config_file, "a") as f:
        f.write("".join(f"# note {i:06d} {'.' * 70}\n" for i in range(3000)))
    d.start()
    password = d.editor_password()
    first = settings(d.read(d.config_file))
    posted = [str(n) for n in range(1000, 1040)]

    def rewrite():
        value = random.choice(posted)
        post(d, "/config/cache.html", [("password", password), ("maxMBytesPerSession", value),
                                       ("maxOpenSessions", "3"), ("reservedMBytes", "100")])

    def check(attempt):
        text = d.read(d.config_file)
        assert text.endswith("\n"), f"try {attempt}: cut file"
        now = settings(text)
        # Every setting of the first file is there, with its value; the one
        # the saves change holds one of the posted values (or is not yet set).
        for name, value in first.items():
            if name != "maxMBytesPerSession":
                assert now.get(name) == value, f"try {attempt}: {name} lost: {text!r}"
        assert now.get("maxMBytesPerSession", first.get("maxMBytesPerSession")) in posted + [
            first.get("maxMBytesPerSession")], f"try {attempt}: {text!r}"

    kill_and_restart_loop(d, d.config_file, rewrite, check)
    # Started again from that file: the same port, still simulated.
    status, _, body = d.http_get("/config/cache.html")
    assert status == 200
    assert settings(d.read(d.config_file))["simulation"] == "on"
    assert d.editor_password() == password, "a new password was made"


@pytest.mark.slow
def test_the_editor_password_survives_a_kill_in_every_change(burnerd_factory):
    d = burnerd_factory(settings=QUIET)
    # The password believed in force, and the ones changes were under way to
    # when their answers were lost (the daemon killed in between): any of
    # them may hold now.
    state = {"current": d.editor_password(), "lost": []}
    counter = iter(range(1, 1 << 30))

    def rewrite():
        fresh = f"pw-{next(counter)}"
        try:
            answer = post(d, "/config/password.html", [("password", state["current"]), ("newPassword", fresh),
                                                        ("newPassword2", fresh)])
        except Exception:
            state["lost"].append(fresh)
            raise
        if '<font color="#008000">OK</font>' in answer:
            state["current"], state["lost"] = fresh, []
        elif "Invalid password" in answer and state["lost"]:
            state["current"] = state["lost"].pop()

    def check(attempt):
        text = d.read(os.path.join(d.config_dir, "password"))
        assert re.fullmatch(r"\$[^\n]+\n", text), f"try {attempt}: {text!r}"

    printed = d.output_text().count("New password for the configuration editor")
    kill_and_restart_loop(d, os.path.join(d.config_dir, "password"), rewrite, check, workers=1)
    # No start found the file empty and made a new one; the password in
    # force, or one being changed to, opens the editor.
    assert d.output_text().count("New password for the configuration editor") == printed
    fields = form_fields(page(d, "/config/cache.html"))
    # Stop at the first that opens it: the wrong ones count as guesses, which
    # the editor slows down after a few.
    opened = any('<font color="#008000">OK</font>' in post(d, "/config/cache.html", [("password", pw)] + fields)
                 for pw in [state["current"]] + state["lost"])
    assert opened, state


def test_an_empty_password_file_counts_as_missing(burnerd_factory):
    d = burnerd_factory(start=False)
    open(os.path.join(d.config_dir, "password"), "w").close()
    d.start()
    password = d.editor_password()
    assert password, "no new password printed"
    fields = form_fields(page(d, "/config/cache.html"))
    answer = post(d, "/config/cache.html", [("password", password)] + fields)
    assert '<font color="#008000">OK</font>' in answer


# -- a full file system -----------------------------------------------------

@pytest.fixture
def full_config_dir(burnerd_factory):
    """A daemon whose configuration directory is a small tmpfs, filled up to
    the last byte once the daemon runs. Yields (daemon, make_room)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    d, path = accounts_daemon(burnerd_factory)
    d.stop()
    saved = {n: open(os.path.join(d.config_dir, n), "rb").read() for n in os.listdir(d.config_dir)}
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", d.config_dir],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
    filler = os.path.join(d.config_dir, "filler")
    try:
        for name, data in saved.items():
            with open(os.path.join(d.config_dir, name), "wb") as f:
                f.write(data)
        d.start()

        def fill():
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            try:
                while True:
                    os.write(fd, b"\0" * 4096)
            except OSError:
                pass
            finally:
                os.close(fd)

        def make_room():
            os.unlink(filler)

        fill()
        yield d, make_room
    finally:
        d.stop()
        subprocess.run(["umount", "-l", d.config_dir], capture_output=True, timeout=30)


def test_a_full_file_system_refuses_rewrites_and_keeps_the_old_files(full_config_dir):
    d, make_room = full_config_dir
    password = d.editor_password()
    files = {n: d.read(os.path.join(d.config_dir, n)) for n in ("accounts", "config", "password")}
    long_values = [("DiscloomDir", "D" * 900), ("CSSFile", "/" + "c" * 900), ("logoURL", "http://x/" + "l" * 900),
                   ("mkisofsArgs", "-disable-deep-relocation" + " " * 900)]

    # A save that needs more room than there is: the reason beside the
    # password field, the old file whole.
    answer = post(d, "/config/options.html", [("password", password)] + long_values)
    assert f'<font color="#FF0000">Cannot write {d.config_file}</font>' in answer, answer[-3000:]
    # A new editor password, and an account's new password.
    answer = post(d, "/config/password.html", [("password", password), ("newPassword", "full-disk-pw"),
                                               ("newPassword2", "full-disk-pw")])
    assert f'<font color="#FF0000">Cannot write password to {os.path.join(d.config_dir, "password")}</font>' \
        in answer
    with ProtocolSession(d) as s:
        s.greeting()
        assert s.command("setProtocol 4") == "OK "
        assert s.command("login crashbot first-pass") == "OK LOGIN completed"
        assert s.command("changePassword other-pass") == \
            f"ERR Cannot write {os.path.join(d.config_dir, 'accounts')}"
    for name, text in files.items():
        assert d.read(os.path.join(d.config_dir, name)) == text, name
    assert temp_files(d.config_dir) == []
    assert "No space left on device" in d.log_text()

    # With room again the same rewrites work.
    make_room()
    answer = post(d, "/config/options.html", [("password", password)] + long_values)
    assert '<font color="#008000">OK</font>' in answer
    assert "D" * 900 in d.read(d.config_file)
    with ProtocolSession(d) as s:
        s.greeting()
        assert s.command("setProtocol 4") == "OK "
        assert s.command("login crashbot first-pass") == "OK LOGIN completed"
        assert s.command("changePassword other-pass") == "OK "


# -- projects ----------------------------------------------------------------

def test_a_project_recording_cut_off_leaves_the_saved_project(burnerd_factory):
    d, _ = accounts_daemon(burnerd_factory)
    saved = ["mkdir a 755 0", "add x%20y /y", "type audio"]

    def logged_in():
        s = ProtocolSession(d)
        s.greeting()
        assert s.command("setProtocol 4") == "OK "
        assert s.command("login crashbot first-pass") == "OK LOGIN completed"
        return s

    with logged_in() as s:
        assert s.command("saveProject kept") == "OK "
        for line in saved:
            assert s.command(line) == "OK "
        assert s.command("noop") == "OK "
    # Recorded anew, and the daemon killed before the recording ends.
    s = logged_in()
    assert s.command("saveProject kept") == "OK "
    assert s.command("mkdir only 755 0") == "OK "
    d.proc.kill()
    d.proc.wait(timeout=20)
    d.proc = None
    s.close()
    d.start()
    with logged_in() as s:
        s.send("loadProject kept")
        assert s.reply_lines() == ["HINT " + line for line in saved] + ["OK "]
        s.send("listProjects")
        lines = s.reply_lines()
        assert [line.split(" ")[1] for line in lines[:-1]] == ["kept"] and lines[-1] == "OK ", lines
        # A recording that ends replaces it whole.
        assert s.command("saveProject kept") == "OK "
        assert s.command("mkdir only 755 0") == "OK "
        assert s.command("noop") == "OK "
        s.send("loadProject kept")
        assert s.reply_lines() == ["HINT mkdir only 755 0", "OK "]
