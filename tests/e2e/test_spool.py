"""The spool store over the command protocol: a logged-in user uploads a
tree of files and audio tracks (decoded by the real sox, mpg123 and ogg123),
closes, reopens and lists the session and saves and loads a project;
anonymous sessions go with their connection; connections wait for a session
place; the spool limit evicts the least recently used session; paths that
lead out of the session or the export directory are refused."""

import hashlib
import os
import struct
import subprocess
import time

import pytest

from protocol_session import ProtocolSession
from test_protocol import brnuseradd, give_accounts_to_daemon

USER = "spooler"
PASSWORD = "Sp00l-Pass"
WAIT_LIMIT = 30
AUDIO_SETTINGS = {"MP3decoding": "on", "oggDecoding": "on"}


def make_user(d):
    r = brnuseradd(d, USER, PASSWORD)
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)


def logged_in(d):
    s = ProtocolSession(d)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    assert s.command(f"login {USER} {PASSWORD}") == "OK LOGIN completed"
    return s


def upload(s, command, data):
    """A data command followed at once by its raw bytes; the reply lines."""
    s.send_raw(command.encode("latin-1") + b"\n" + data)
    return s.reply_lines()


def sox_file(path, rate, channels, seconds=1, bits=()):
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), *bits, path, "synth", str(seconds),
                    "sine", "440"], check=True, capture_output=True, timeout=60)
    with open(path, "rb") as f:
        return f.read()


def wav_info(path):
    with open(path, "rb") as f:
        head = f.read(44)
    size = os.path.getsize(path)
    assert head[0:4] == b"RIFF" and head[8:16] == b"WAVEfmt "
    fmt, channels, rate, per_second, align, bits = struct.unpack("<HHIIHH", head[20:36])
    assert head[36:40] == b"data"
    data = struct.unpack("<I", head[40:44])[0]
    riff = struct.unpack("<I", head[4:8])[0]
    return dict(fmt=fmt, channels=channels, rate=rate, per_second=per_second, align=align, bits=bits,
                data=data, riff=riff, size=size)


def assert_cd_audio(path, seconds):
    i = wav_info(path)
    assert (i["fmt"], i["channels"], i["rate"], i["bits"], i["align"]) == (1, 2, 44100, 16, 4), i
    assert i["data"] == i["size"] - 44 and i["riff"] == i["data"] + 36, i
    # Decoders add a little padding of their own; the length is still the file's.
    assert abs(i["data"] / 176400.0 - seconds) < 0.15, i


def session_dir(d, name, owner=USER):
    return os.path.join(d.spool_dir, f"{owner}-{name}")


def wait_until(condition, limit=WAIT_LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def test_upload_tree_tracks_reopen_and_projects(burnerd_factory, tmp_path):
    d = burnerd_factory(settings=AUDIO_SETTINGS)
    make_user(d)
    os.makedirs(os.path.join(d.export_dir, "shared", "deep"))
    linked = os.urandom(1500 * 1024)
    with open(os.path.join(d.export_dir, "shared", "deep", "big.bin"), "wb") as f:
        f.write(linked)
    with open(os.path.join(d.export_dir, "shared", "empty"), "wb"):
        pass
    d.give_tree_to_service_user()

    wav = sox_file(str(tmp_path / "t.wav"), 22050, 1)
    mp3 = sox_file(str(tmp_path / "t.mp3"), 22050, 1)
    ogg = sox_file(str(tmp_path / "t.ogg"), 32000, 1)

    with logged_in(d) as s:
        assert s.command("newSession my-disc") == "OK "
        assert upload(s, "putFile docs/a%20b.txt 5 644 1000000", b"hello") == ["OK file stored"]
        assert s.command("putFileStart docs/piece.bin") == "OK file created"
        assert upload(s, "putFileContinue 3", b"abc") == ["OK file continued"]
        assert upload(s, "putFileContinue 2", b"de") == ["OK file continued"]
        assert s.command("putFileEnd 600 2000000") == "OK file closed"
        assert s.command("mkdir empty/dir 755 3000000") == "OK directory created"
        assert s.command("putDummy docs/image.iso 200 644 0 image.iso") == "OK dummy created"

        s.send("linkFile shared linked md5")
        lines = s.reply_lines()
        assert lines[-1] == "OK file linked"
        status = lines[:-1]
        digests = [l for l in status if l.startswith("710 ")]
        assert sorted(digests) == sorted([
            "710 " + hashlib.md5(linked).hexdigest() + "  linked/deep/big.bin",
            "710 " + hashlib.md5(b"").hexdigest() + "  linked/empty",
        ])
        counts = [l for l in status if l.startswith("711 ")]
        assert "711 1024 KB" in counts and "711 476 KB" in counts and "711 0 KB" in counts, status

        assert upload(s, f"putTrack wav {len(wav)}", wav) == ["OK file stored"]
        half = len(mp3) // 2
        assert upload(s, f"putTrack mp3 {half}", mp3[:half]) == ["OK file stored"]
        assert upload(s, f"putTrack continue {len(mp3) - half}", mp3[half:]) == ["OK file stored"]
        assert upload(s, f"putTrack ogg {len(ogg)}", ogg) == ["OK file stored"]
        assert upload(s, "putTrack inf 6", b"ISRC=1") == ["OK file stored"]
        assert s.command("closeSession") == "OK "

        base = session_dir(d, "my_disc")
        tree = os.path.join(base, "track001")
        with open(os.path.join(tree, "docs", "a b.txt"), "rb") as f:
            assert f.read() == b"hello"
        assert os.stat(os.path.join(tree, "docs", "a b.txt")).st_mtime == 1000000
        with open(os.path.join(tree, "docs", "piece.bin"), "rb") as f:
            assert f.read() == b"abcde"
        assert os.stat(os.path.join(tree, "empty", "dir")).st_mode & 0o777 == 0o700
        with open(os.path.join(tree, "docs", "image.iso"), "rb") as f:
            dummy = f.read()
        assert len(dummy) == 200 and dummy.startswith(b"///... 200 image.iso *")
        assert os.readlink(os.path.join(tree, "linked")) == os.path.join(d.export_dir, "shared")
        assert_cd_audio(os.path.join(base, "track002.wav"), 1)
        assert_cd_audio(os.path.join(base, "track003.wav"), 1)
        assert_cd_audio(os.path.join(base, "track004.wav"), 1)
        with open(os.path.join(base, "track004.inf"), "rb") as f:
            assert f.read() == b"ISRC=1"
        with open(os.path.join(base, "Burnerd.info")) as f:
            info = f.read().splitlines()
        assert info[1:] == ["files=3", "tracks=4"] and info[0].startswith("sizeInKBytes=")

        s.send("openSession my-disc")
        assert s.reply_lines() == ["HINT files 3", "HINT tracks 4", "OK "]
        assert upload(s, "putFile again.txt 1 644 0", b"x") == ["OK file stored"]
        assert os.path.exists(os.path.join(base, "track005", "again.txt"))
        assert s.command("closeSession") == "OK "

        s.send("listSessions")
        assert s.reply_lines() == ["HINT my_disc", "OK "]
        s.send("getSessionInfo my-disc")
        assert s.reply_lines() == ["HINT files 4", "HINT tracks 5", "OK "]

        project = ["mkdir a 755 0", "add x%20y /y", "type audio"]
        assert s.command("saveProject first") == "OK "
        for line in project:
            assert s.command(line) == "OK "
        assert s.command("noop") == "OK "
        assert not os.path.exists(os.path.join(base, "track006"))
        s.send("loadProject first")
        assert s.reply_lines() == ["HINT " + l for l in project] + ["OK "]
        s.send("listProjects")
        lines = s.reply_lines()
        assert lines[-1] == "OK " and len(lines) == 2
        name, files, tracks, size, mtime = lines[0][len("HINT "):].split(" ")
        assert (name, files, tracks) == ("first", "0", "0") and int(mtime) > 0
        assert s.command("quit") == "OK "
    # A named session of a logged-in user stays in the spool.
    assert os.path.isdir(session_dir(d, "my_disc"))


def test_export_listing_and_stat(burnerd_factory, tmp_path):
    d = burnerd_factory()
    sub = os.path.join(d.export_dir, "music")
    os.makedirs(os.path.join(sub, "more"))
    sox_file(os.path.join(sub, "song.wav"), 44100, 2, 2, ("-b", "16"))
    with open(os.path.join(sub, "more", "one"), "wb") as f:
        f.write(b"1")
    d.give_tree_to_service_user()
    with ProtocolSession(d) as s:
        s.greeting()
        s.send("list music")
        lines = s.reply_lines()
        assert lines[-1] == "OK list done"
        assert sorted(lines[:-1]) == sorted([
            "HINT d 4096 more" if os.path.getsize(os.path.join(sub, "more")) == 4096
            else f"HINT d {os.path.getsize(os.path.join(sub, 'more'))} more",
            f"HINT f {os.path.getsize(os.path.join(sub, 'song.wav'))} song.wav WAV 2",
        ])
        s.send("stat music/more")
        size = os.path.getsize(os.path.join(sub, "more"))
        assert s.reply_lines() == [f"HINT d {size} treeSizeKB 11000000001", "OK "]
        assert s.command("stat music/none") == "ERR does not exist"
        assert s.command("list music/song.wav") == "ERR not a directory"


def test_anonymous_session_goes_with_its_connection(daemon):
    with ProtocolSession(daemon) as s:
        s.greeting()
        assert s.command("newSession backup") == "OK "
        assert upload(s, "putFile f 3 644 0", b"abc") == ["OK file stored"]
        ids = os.listdir(daemon.spool_dir)
        anonymous = [i for i in ids if i.startswith(":")]
        assert len(anonymous) == 1 and "backup" not in anonymous[0], ids
        assert anonymous[0].split("-")[-1].isdigit() and len(anonymous[0].split("-")[-1]) == 4
        assert s.command("quit") == "OK "
    assert wait_until(lambda: not os.path.exists(os.path.join(daemon.spool_dir, anonymous[0])))


def test_second_client_waits_for_a_session_place(burnerd_factory):
    d = burnerd_factory(settings={"maxOpenSessions": 1})
    make_user(d)
    with logged_in(d) as first, logged_in(d) as second, logged_in(d) as third:
        assert first.command("newSession one") == "OK "
        second.send("newSession two")
        assert second.line() == "HINT rank 1"
        third.send("newSession three")
        assert third.line() == "HINT rank 2"
        third.send("cancel")
        lines = third.reply_lines()
        assert lines[-1] == "ERR Waiting for session cancelled.", lines
        assert first.command("closeSession") == "OK "
        lines = second.reply_lines()
        assert lines[-1] == "OK ", lines
        assert upload(second, "putFile f 1 644 0", b"z") == ["OK file stored"]
        # The cancelled connection goes on normally.
        assert third.command("noop") == "OK "
        third.send("newSession three")
        assert third.line() == "HINT rank 1"
        assert second.command("closeSession") == "OK "
        assert third.reply_lines()[-1] == "OK "


def test_spool_limit_evicts_least_recently_used(burnerd_factory):
    d = burnerd_factory(settings={"maxMBytesInSpoolDir": 1, "reservedMBytes": 0})
    make_user(d)
    kb = lambda n: os.urandom(n * 1024)
    with logged_in(d) as s:
        for name in ("s1", "s2"):
            assert s.command(f"newSession {name}") == "OK "
            assert upload(s, "putFile f 307200 644 0", kb(300)) == ["OK file stored"]
            assert s.command("closeSession") == "OK "
            time.sleep(0.05)
        assert s.command("newSession s3") == "OK "
        assert upload(s, "putFile a 307200 644 0", kb(300)) == ["OK file stored"]
        assert os.path.exists(session_dir(d, "s1"))
        assert upload(s, "putFile b 307200 644 0", kb(300)) == ["OK file stored"]
        assert not os.path.exists(session_dir(d, "s1"))
        assert os.path.exists(session_dir(d, "s2"))
        # s2 goes as well, then only the active session is left; the file cut
        # short is not kept.
        assert upload(s, "putFile c 512000 644 0", kb(500)) == ["ERR out of disk space"]
        assert not os.path.exists(session_dir(d, "s2"))
        assert not os.path.exists(os.path.join(session_dir(d, "s3"), "track001", "c"))
        assert s.command("noop") == "OK "
        assert s.command("closeSession") == "OK "
        s.send("getSessionInfo s3")
        lines = s.reply_lines()
        assert lines[:2] == ["HINT files 2", "HINT tracks 1"]
        # With the stored sessions gone the whole limit is free again: the
        # failed pieces were not counted.
        assert s.command("newSession s4") == "OK "
        assert upload(s, "putFile all 1044480 644 0", kb(1020)) == ["OK file stored"]
        assert not os.path.exists(session_dir(d, "s3"))
        assert s.command("quit") == "OK "


def test_refused_uploads_keep_the_stream_in_step(burnerd_factory):
    d = burnerd_factory(settings={"maxMBytesPerSession": 1, "audioCDSupport": "off"})
    make_user(d)
    with logged_in(d) as s:
        # No session yet: the bytes must not become command lines.
        assert upload(s, "putFile a 11 644 0", b"noop\nnoop\n\n") == ["ERR no open session"]
        assert upload(s, "putTrack raw 5", b"noop\n") == ["ERR no open session"]
        assert s.command("newSession limits") == "OK "
        assert upload(s, "putFile a 5 644", b"noop\n") == ["ERR error in command"]
        assert upload(s, "putTrack wav 5", b"noop\n") == ["ERR no audio CD support"]
        big = b"noop\n" * (1024 * 1024 // 5 + 1)
        assert upload(s, f"putFile big {len(big)} 644 0", big) == ["ERR session too big"]
        assert upload(s, "putFileContinue 5", b"noop\n") == ["ERR no open file"]
        assert s.command("putFileEnd 644 0") == "OK file closed"
        assert s.command("noop") == "OK "


PATH_COMMANDS = [
    ("putFile {p} 4 644 0", b"noop"),
    ("putFileStart {p}", b""),
    ("putDummy {p} 100 644 0 x", b""),
    ("mkdir {p} 755 0", b""),
    ("remove {p}", b""),
    ("linkFile {p} here", b""),
    ("linkFile shared {p}", b""),
    ("linkTrack {p} wav", b""),
    ("list {p}", b""),
    ("stat {p}", b""),
]


@pytest.mark.parametrize("path", ["..", "../x", "a/../../etc", "a/..", "/..//x"])
def test_path_traversal_is_refused(burnerd_factory, path):
    d = burnerd_factory()
    make_user(d)
    os.makedirs(os.path.join(d.export_dir, "shared"))
    d.give_tree_to_service_user()
    with logged_in(d) as s:
        assert s.command("newSession paths") == "OK "
        for command, data in PATH_COMMANDS:
            assert upload(s, command.format(p=path), data) == ["ERR file name contains /../"], command
        for command in ("saveProject", "loadProject"):
            assert s.command(f"{command} {path}") != "OK ", command
        assert s.command("saveProject a/b") == "ERR invalid project name"
        assert s.command("noop") == "OK "
        assert s.command("mkdir a/..b 755 0") == "OK directory created"
        assert s.command("closeSession") == "OK "
    assert os.listdir(d.projects_dir) == []
    assert os.path.isdir(os.path.join(session_dir(d, "paths"), "track001", "a", "..b"))


def test_linked_tracks(burnerd_factory):
    d = burnerd_factory(settings={"MP3decoding": "on"})
    make_user(d)
    music = os.path.join(d.export_dir, "music")
    os.makedirs(music)
    sox_file(os.path.join(music, "cd.wav"), 44100, 2, 1, ("-b", "16"))
    sox_file(os.path.join(music, "mono.wav"), 44100, 1, 1, ("-b", "16"))
    sox_file(os.path.join(music, "song.mp3"), 48000, 2, 1)
    sox_file(os.path.join(music, "song.ogg"), 44100, 2, 1)
    d.give_tree_to_service_user()
    with logged_in(d) as s:
        assert s.command("newSession links") == "OK "
        assert s.command("linkTrack music/cd.wav wav") == "OK track linked"
        assert s.command("linkTrack music/mono.wav wav") == "OK track linked"
        assert s.command("linkTrack music/song.mp3 mp3") == "OK track linked"
        assert s.command("linkTrack music/song.ogg ogg") == "ERR no ogg decoding"
        assert s.command("linkTrack music/none.wav wav") == "ERR Track music/none.wav does not exist on the server"
        assert s.command("closeSession") == "OK "
    base = session_dir(d, "links")
    assert os.readlink(os.path.join(base, "track001.wav")) == os.path.join(music, "cd.wav")
    assert not os.path.islink(os.path.join(base, "track002.wav"))
    assert_cd_audio(os.path.join(base, "track002.wav"), 1)
    assert_cd_audio(os.path.join(base, "track003.wav"), 1)
    assert sorted(os.listdir(base)) == ["Burnerd.info", "track001.wav", "track002.wav", "track003.wav"]


def test_anonymous_client_sees_no_account_sessions(burnerd_factory):
    d = burnerd_factory()
    r = brnuseradd(d, "a_b", "Account-Pass-1")
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)
    with ProtocolSession(d) as s:
        s.greeting()
        assert s.command("setProtocol 6") == "OK "
        assert s.command("login a_b Account-Pass-1") == "OK LOGIN completed"
        assert s.command("newSession secret") == "OK "
        assert upload(s, "putFile f 1 644 0", b"x") == ["OK file stored"]
        assert s.command("quit") == "OK "
    with ProtocolSession(d) as s:
        s.greeting()
        # An anonymous user name that maps to the same session prefix.
        assert s.command("system a 1") == "OK "
        assert s.command("user noID b") == "OK "
        s.send("listSessions")
        assert s.reply_lines() == ["OK "]
        s.send("getSessionInfo secret")
        assert s.reply_lines() == ["HINT files 0", "HINT tracks 0", "OK "]
        assert s.command("quit") == "OK "
