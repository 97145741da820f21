"""Attacks on the spool and the accounts from another machine on the
network: sessions of one owner reached by another, anonymous uploads that
evict stored sessions, audio that grows past the limits, floods of empty
sessions, password guessing, and commands whose arguments would break a
session's data tree."""

import os

import pytest

from protocol_session import ProtocolSession
from test_protocol import brnuseradd, give_accounts_to_daemon


def files_below(top):
    found = []
    for base, _, names in os.walk(top):
        found += [os.path.relpath(os.path.join(base, n), top) for n in names]
    return sorted(found)


def data_tree(d, sid):
    return os.path.join(d.spool_dir, sid, "track001")


# Arguments that name the data tree itself or a directory in it, or a size
# that is negative or beyond a count: each is refused and the tree is whole.
BROKEN_ARGUMENTS = [
    ("putFile . 3 644 0", b"abc", "ERR cannot open file"),
    ("putFile ./ 3 644 0", b"abc", "ERR cannot open file"),
    ("putFile keep 3 644 0", b"abc", "ERR cannot open file"),
    ("putFileStart .", b"", "ERR cannot open file"),
    ("putFileStart keep/.", b"", "ERR cannot open file"),
    ("putDummy . 100 644 0 x", b"", "ERR cannot open file"),
    ("linkFile shared .", b"", "ERR cannot link file"),
    ("putDummy d -1 644 0 x", b"", "ERR error in command"),
    ("putDummy d -2147483648 644 0 x", b"", "ERR error in command"),
    ("putDummy d 4294967396 644 0 x", b"", "ERR error in command"),
    ("putDummy d 99999999999999999999 644 0 x", b"", "ERR error in command"),
]


def test_broken_arguments_leave_the_data_tree_whole(daemon):
    d = daemon
    os.makedirs(os.path.join(d.export_dir, "shared"))
    d.give_tree_to_service_user()
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("setProtocol 6") == "OK "
        assert s.command("user tester Tester") == "OK "
        assert s.command("newSession tree") == "OK "
        s.send_raw(b"putFile keep/inner.txt 5 644 0\nhello")
        assert s.reply() == "OK file stored"
        s.send_raw(b"putFile top.txt 3 644 0\nxyz")
        assert s.reply() == "OK file stored"
        sid = [n for n in os.listdir(d.spool_dir) if n.startswith(":")][0]
        before = files_below(data_tree(d, sid))
        assert before == ["keep/inner.txt", "top.txt"]
        for command, data, expected in BROKEN_ARGUMENTS:
            s.send_raw(command.encode() + b"\n" + data)
            assert s.reply() == expected, command
            assert files_below(data_tree(d, sid)) == before, command
        # A size that is right still works after them.
        assert s.command("putDummy d 100 644 0 x") == "OK dummy created"
        assert os.path.getsize(os.path.join(data_tree(d, sid), "d")) == 100
        assert s.command("quit") == "OK "


def account_daemon(burnerd_factory, accounts, settings=None):
    """A daemon whose mail always goes out, with accounts made by the
    administrator's tool."""
    from test_protocol_accounts import MAIL_STAND_IN
    d = burnerd_factory(start=False, settings=settings or {})
    mail_dir = os.path.join(d.root, "mailbin")
    os.makedirs(mail_dir)
    with open(os.path.join(mail_dir, "mail"), "w") as f:
        f.write(MAIL_STAND_IN)
    os.chmod(os.path.join(mail_dir, "mail"), 0o755)
    d.env["PATH"] = mail_dir + ":" + d.env.get("PATH", "/usr/bin:/bin")
    for name, password in accounts:
        r = brnuseradd(d, name, password)
        assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)
    return d.start()


def plant_session(d, sid):
    """A stored session as a daemon of an earlier run left it."""
    os.makedirs(os.path.join(d.spool_dir, sid, "track001"))
    with open(os.path.join(d.spool_dir, sid, "Burnerd.info"), "w") as f:
        f.write("sizeInKBytes=1\nfiles=1\ntracks=1\n")
    with open(os.path.join(d.spool_dir, sid, "track001", "mine.txt"), "w") as f:
        f.write("mine\n")
    d.give_tree_to_service_user()


# An existing owner and a newcomer whose sessions would have the same
# spool name: folded "-" and "/", or the same first 63 characters.
SHARED_NAMES = [
    ("build-bot", "build_bot"),
    ("co/op", "co_op"),
    ("a" * 63 + "x", "a" * 63 + "y"),
]


def test_no_new_account_shares_an_owners_sessions(burnerd_factory):
    d = account_daemon(burnerd_factory, [(owner, "Owner-Pass-1") for owner, _ in SHARED_NAMES])
    # Sessions of an owner that has no line in the accounts file (a PAM
    # user, or an account removed since).
    plant_session(d, "pam_user-backup")
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("setProtocol 6") == "OK "
        for _, newcomer in SHARED_NAMES + [(None, "pam_user")]:
            assert s.command(f"newAccount {newcomer} x@example.invalid") == "ERR ID already in use.", newcomer
        # A name of its own is still welcome.
        assert s.command("newAccount build_bot2 x@example.invalid") == "OK added"
        assert s.command("quit") == "OK "
    accounts = d.read(os.path.join(d.config_dir, "accounts"))
    assert "build_bot:" not in accounts and "co_op:" not in accounts and "pam_user:" not in accounts
    assert files_below(os.path.join(d.spool_dir, "pam_user-backup")) == ["Burnerd.info", "track001/mine.txt"]


def test_a_login_in_folded_form_is_the_stored_account(burnerd_factory):
    d = account_daemon(burnerd_factory, [("_unknown", "Under-Pass-1")])
    with ProtocolSession(d) as anonymous, ProtocolSession(d) as intruder:
        # An anonymous client that never named itself: owner ":unknown".
        assert anonymous.greeting()[-1] == "OK connected"
        assert anonymous.command("newSession") == "OK "
        anonymous.send_raw(b"putFile mine.txt 5 644 0\nmine\n")
        assert anonymous.reply() == "OK file stored"
        anonymous_sid = [n for n in os.listdir(d.spool_dir) if n.startswith(":unknown-")][0]
        number = anonymous_sid.split("-", 1)[1]
        assert intruder.greeting()[-1] == "OK connected"
        assert intruder.command("setProtocol 6") == "OK "
        assert intruder.command("login :unknown Under-Pass-1") == "OK LOGIN completed"
        intruder.send("listSessions")
        assert intruder.reply_lines() == ["OK "]
        intruder.send(f"getSessionInfo {number}")
        assert intruder.reply_lines() == ["HINT files 0", "HINT tracks 0", "OK "]
        assert intruder.command("closeSession") == "OK "
        assert intruder.command(f"newSession {number}") == "OK "
        assert os.path.isdir(os.path.join(d.spool_dir, "_unknown-" + number))
        assert files_below(os.path.join(d.spool_dir, anonymous_sid)) == ["Burnerd.info", "track001/mine.txt"]
        assert intruder.command("quit") == "OK "
        assert anonymous.command("quit") == "OK "


def tiny_wav_growing_to_cd_audio():
    """8-bit mono at 16 Hz: 160 KB that sox resamples into 1.8 GB of CD
    audio. The input is more than the pipe to the decoder holds, so the
    upload itself sees the output grow."""
    import io
    import wave
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(16)
        w.writeframes(bytes(range(256)) * 640)
    return out.getvalue()


def descendants(pid):
    """Names of the processes below pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        parents[int(entry)] = (int(text[text.rindex(")") + 2:].split()[1]), name)
    found = []
    for child, (parent, name) in parents.items():
        p = parent
        while p > 1:
            if p == pid:
                found.append(name)
                break
            p = parents.get(p, (0, ""))[0]
    return found


def plant_sized_session(d, sid, kb, mtime):
    os.makedirs(os.path.join(d.spool_dir, sid, "track001"))
    with open(os.path.join(d.spool_dir, sid, "Burnerd.info"), "w") as f:
        f.write(f"sizeInKBytes={kb}\nfiles={1 if kb else 0}\ntracks={1 if kb else 0}\n")
    if kb:
        with open(os.path.join(d.spool_dir, sid, "track001", "kept.bin"), "wb") as f:
            f.write(b"k" * kb * 1024)
    os.utime(os.path.join(d.spool_dir, sid), (mtime, mtime))


# Decoded audio that passes the session's limit, or the store's while an
# account's stored session is the only one that could make room.
GROWING_AUDIO = [
    ({"maxMBytesPerSession": 1}, "ERR session too big"),
    ({"maxMBytesInSpoolDir": 3, "reservedMBytes": 0}, "ERR out of disk space"),
]


@pytest.mark.parametrize("settings, expected", GROWING_AUDIO)
def test_growing_audio_is_stopped_and_evicts_no_account(burnerd_factory, settings, expected):
    d = burnerd_factory(settings=settings, start=False)
    plant_sized_session(d, "keeper-kept", 1024, 1000)
    d.give_tree_to_service_user()
    d.start()
    wav = tiny_wav_growing_to_cd_audio()
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("newSession") == "OK "
        s.send_raw(f"putTrack wav {len(wav)}\n".encode() + wav)
        assert s.reply() == expected
        # The decoder was stopped with the refusal, not left to run on.
        assert "sox" not in descendants(d.proc.pid)
        assert s.command("noop") == "OK "
        # The failed track goes quietly with the next command, which is
        # done as asked; the refusal was the upload's own answer.
        s.send_raw(b"putFile after.txt 2 644 0\nok")
        assert s.reply() == "OK file stored"
        sid = [n for n in os.listdir(d.spool_dir) if n.startswith(":")][0]
        assert files_below(os.path.join(d.spool_dir, sid)) == ["Burnerd.info", "track001/after.txt"]
        assert s.command("quit") == "OK "
    assert os.path.getsize(os.path.join(d.spool_dir, "keeper-kept", "track001", "kept.bin")) == 1024 * 1024


def test_sessions_per_owner_are_capped_and_empty_ones_take_room(burnerd_factory):
    d = burnerd_factory(settings={"maxSessionsPerUser": 3, "maxMBytesInSpoolDir": 1, "reservedMBytes": 0},
                        start=False)
    r = brnuseradd(d, "member", "Member-Pass-1")
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)
    # Empty sessions of many owners from an earlier run, older than anything
    # made now: each takes a block of the 1 MB store.
    planted = [f"owner{i:03d}-empty" for i in range(300)]
    for i, sid in enumerate(planted):
        plant_sized_session(d, sid, 0, 1000 + i)
    d.give_tree_to_service_user()
    d.start()
    block_kb = max(1, (os.statvfs(d.spool_dir).f_frsize + 1023) // 1024)
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("setProtocol 6") == "OK "
        assert s.command("login member Member-Pass-1") == "OK LOGIN completed"
        for name in ("s1", "s2", "s3"):
            assert s.command(f"newSession {name}") == "OK ", name
        assert s.command("newSession s4") == "ERR too many sessions"
        # The owner's own sessions stay usable and replaceable.
        assert s.command("openSession s1") == "OK "
        assert s.command("newSession s2") == "OK "
        s.send_raw(b"putFile data.bin 4096 644 0\n" + b"d" * 4096)
        assert s.reply() == "OK file stored"
        assert s.command("quit") == "OK "
    names = os.listdir(d.spool_dir)
    assert sorted(n for n in names if n.startswith("member-")) == ["member-s1", "member-s2", "member-s3"]
    left = [n for n in names if n in planted]
    # The oldest empty sessions made room; the rest with the three new ones
    # and their 4 KB fit the limit.
    assert left and (len(left) + 3) * block_kb + 4 <= 1024, len(left)
    assert sorted(left) == planted[-len(left):]


def login_guess(d, password):
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("setProtocol 6") == "OK "
        return s.command(f"login member {password}")


def editor_guess(d, password):
    from test_reload import post
    answer = post(d, "/config/password.html", [("password", password)])
    if '<font color="#FF0000">Invalid password</font>' in answer:
        return "refused"
    return "OK" if '<font color="#008000">OK</font>' in answer else answer[-300:]


# Seven wrong guesses from one address, then the right password: the checks
# from the sixth on wait their growing turns (logged), and the right
# password still gets in.
GUESSING = [
    ("login", login_guess, "Member-Pass-1", "ERR Invalid password.", "OK LOGIN completed"),
    ("configuration editor", editor_guess, None, "refused", "OK"),
]


@pytest.mark.parametrize("what, guess, right, wrong_answer, right_answer", GUESSING)
def test_password_guesses_slow_down_without_locking_out(burnerd_factory, what, guess, right, wrong_answer,
                                                        right_answer):
    d = burnerd_factory(start=False)
    r = brnuseradd(d, "member", "Member-Pass-1")
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)
    d.start()
    right = right or d.editor_password()
    for i in range(7):
        assert guess(d, f"Wrong-Guess-{i}") == wrong_answer, i
    assert guess(d, right) == right_answer
    log = d.log_text()
    for count, wait in ((5, 1000), (6, 2000), (7, 4000)):
        assert f"{what}: {count} failed checks from 127.0.0.1, the next one waits {wait} ms" in log, count
    assert f"{what}: 4 failed checks" not in log
