"""discloom against a scripted stand-in for the server's command protocol."""

import json
import os
import select
import signal
import subprocess
import time

import pytest

from client_fake_server import FakeServer, wait_for_line

BUILD = os.environ.get("BURNERD_BUILD", os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build"))
DISCLOOM = os.path.join(BUILD, "client", "discloom")
RUN_LIMIT = 60

pytestmark = pytest.mark.skipif(not os.path.exists(DISCLOOM), reason="discloom is not built")


def run(args, env=None, server=None, input_text=None):
    e = {k: v for k, v in os.environ.items() if not k.startswith("DISCLOOM_")}
    e.update(env or {})
    cmd = [DISCLOOM] + (["--server", server.address] if server else []) + args
    p = subprocess.run(cmd, env=e, capture_output=True, timeout=RUN_LIMIT, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def json_events(out):
    return [json.loads(l) for l in out.splitlines() if l.strip()]


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "My Disc"
    (src / "sub dir").mkdir(parents=True)
    (src / "empty").mkdir()
    (src / "100% caf\u00e9.txt").write_bytes(b"percent and accent\n")
    (src / "sub dir" / "\u20ac.bin").write_bytes(bytes(range(256)) * 8)
    big = os.urandom(3 * 1024 * 1024 + 17)
    (src / "big.bin").write_bytes(big)
    os.chmod(src / "100% caf\u00e9.txt", 0o640)
    os.utime(src / "sub dir" / "\u20ac.bin", (1600000000, 1600000000))
    os.utime(src / "sub dir", (1500000000, 1500000000))
    return src, big


def test_burn_uploads_tree_with_names_modes_and_times(tree):
    src, big = tree

    def job(peer, server, line):
        peer.line("HINT rank 1")
        peer.line("199 1 SIM CD writer reserved 00:09:59")
        peer.line("INFO Please insert a CD-R into writer 1 within 10 minutes")
        peer.line("HINT writer reserved")
        peer.line("HINT CD detected")
        peer.line("HINT making image")
        peer.line("HINT percentDone 50.000000")
        peer.line("HINT image ready")
        peer.line("HINT cdrecord started")
        peer.line("HINT Track 01: 2 of 4")
        peer.line("HINT fixating")
        peer.line("HINT percentDone 100")
        peer.line("OK cdrecord success")

    s = FakeServer(job=job)
    rc, out, err = run(["--json", "burn", str(src), "--copies", "2", "--volume-id", "My Disc", "--verify"], server=s)
    s.stop()
    assert rc == 0, err
    assert s.error is None
    assert s.files["My Disc/100% caf\u00e9.txt"] == b"percent and accent\n"
    assert s.files["My Disc/sub dir/\u20ac.bin"] == bytes(range(256)) * 8
    assert s.files["My Disc/big.bin"] == big  # sent in pieces
    assert s.file_meta["My Disc/100% caf\u00e9.txt"][0] == "640"
    assert s.file_meta["My Disc/sub dir/\u20ac.bin"][1] == 1600000000
    assert s.dirs["My Disc/sub dir"][1] == 1500000000
    assert "My Disc/empty" in s.dirs
    cmds = s.commands()
    # Options come after the session (which resets them) and before the burn.
    assert cmds.index("newSession") < cmds.index("setCopies") < cmds.index("burnSession")
    assert "setVolumeID My Disc" in s.lines
    assert "setVerify" in cmds and "setCloseCD" in cmds and "setWaitForEmptyCD" in cmds
    assert cmds[:3] == ["setProtocol", "system", "user"] and s.lines[0] == "setProtocol 6"
    assert cmds[-1] == "quit"
    events = json_events(out)
    assert {"event": "done", "ok": True, "text": "cdrecord success"} in events
    assert any(e.get("kind") == "progress" and e.get("percent") == 50 for e in events)
    assert any(e.get("kind") == "rank" and e.get("ahead") == 1 for e in events)


def test_plain_output_is_timestamped_and_tracks_go_up_as_audio(tmp_path):
    wav = tmp_path / "one.wav"
    wav.write_bytes(b"RIFF" + b"\0" * 2000)
    s = FakeServer()
    rc, out, err = run(["burn", "--audio", str(wav)], server=s)
    s.stop()
    assert rc == 0, err
    assert s.tracks == [["wav", wav.read_bytes()]]
    lines = [l for l in out.splitlines() if l]
    assert lines and all(l[:4].isdigit() and l[4] == "-" and l[13] == ":" for l in lines)


def test_login_masks_the_password_and_warns_about_the_clear_connection(tree):
    src, _ = tree
    s = FakeServer(caps=["maxCopies 2"])
    rc, out, err = run(["--verbose", "--user", "al ice", "burn", str(src / "empty")], server=s,
                       env={"DISCLOOM_PASSWORD": "pa ss%word"})
    s.stop()
    assert rc == 0, err
    assert "login al ice pa ss%word" in s.lines
    assert "pa%20ss%25word" not in err and "pa ss%word" not in err
    assert "login al%20ice xxxx" in err
    assert "unencrypted" in err


def test_password_file_and_refused_login(tmp_path):
    pw = tmp_path / "pw"
    pw.write_text("secret\n")
    s = FakeServer(replies={"login": "ERR Invalid password."})
    rc, out, err = run(["--user", "bob", "--password-file", str(pw), "writers"], server=s)
    s.stop()
    assert rc == 1
    assert "Invalid password." in err
    assert "login bob secret" in s.lines


def test_anonymous_use_refused_before_any_upload(tree):
    src, _ = tree
    s = FakeServer(caps=["maxCopies 2"])
    rc, out, err = run(["burn", str(src)], server=s)
    s.stop()
    assert rc == 2
    assert "--user" in err
    assert "newSession" not in s.commands() and not s.files


def test_refused_upload_closes_the_connection(tree):
    src, _ = tree
    s = FakeServer(replies={"putFile": "ERR session too big"})
    rc, out, err = run(["burn", str(src)], server=s)
    s.stop()
    assert rc == 1
    assert "session too big" in err
    assert s.closed_by_client
    # Nothing was sent after the refused upload: no more data, no burn.
    assert s.commands().count("putFile") == 1 and "burnSession" not in s.commands()


def test_upload_over_the_announced_limit_is_refused_locally(tree):
    src, _ = tree
    s = FakeServer(caps=["anonymousUse", "maxMBTransferPerProject 2"])
    rc, out, err = run(["burn", str(src)], server=s)
    s.stop()
    assert rc == 2
    assert "more than the server takes" in err
    assert not s.files


@pytest.mark.parametrize("reply,code,text", [
    ("ERR No 0x DVD+R writer available!", 1, "No 0x DVD+R writer available!"),
    ("what is this", 3, "protocol error"),
])
def test_server_errors_and_garbage(tree, reply, code, text):
    src, _ = tree
    s = FakeServer(replies={"setMedium": reply})
    rc, out, err = run(["burn", str(src), "--medium", "DVD+R"], server=s)
    s.stop()
    assert rc == code
    assert text in err


def test_silent_server_times_out():
    def hook(peer, server):
        time.sleep(3)
        return True

    s = FakeServer(greeting_hook=hook)
    rc, out, err = run(["--timeout", "1", "writers"], server=s)
    s.stop()
    assert rc == 3
    assert "timed out" in err


def test_job_failure_and_failed_copies_are_errors(tree):
    src, _ = tree

    def job(peer, server, line):
        peer.line("W1 HINT cdrecord started")
        peer.line("W2 HINT cdrecord started")
        peer.line("W1 101 cdrecord success (copy 1)")
        peer.line("W2 401 Hardware error. Try again!")
        peer.line("OK cdrecord success")

    s = FakeServer(job=job)
    rc, out, err = run(["burn", str(src), "--copies", "2"], server=s)
    s.stop()
    assert rc == 1
    assert "1 copy failed" in err
    assert "Hardware error" in out


def test_questions_are_answered_for_the_asking_writer_with_yes(tree):
    src, _ = tree

    def job(peer, server, line):
        peer.line("W2 HINT writer reserved")
        peer.line("W2 900 not empty -> eject")
        ok = wait_for_line(peer, server, "W2 setAcceptNonEmptyCD")
        peer.line("W2 HINT CD detected" if ok else "ERR no answer")
        peer.line("OK cdrecord success")

    s = FakeServer(job=job)
    rc, out, err = run(["--yes", "burn", str(src)], server=s)
    s.stop()
    assert rc == 0, err
    assert "W2 setAcceptNonEmptyCD" in s.raw_lines


def test_ctrl_c_sends_cancel_and_waits_for_the_answer(tree):
    src, _ = tree

    def job(peer, server, line):
        peer.line("HINT writer reserved")
        server.event("waiting").set()
        if wait_for_line(peer, server, "cancel"):
            peer.line("300 cancelled")
            peer.line("ERR reservation cancelled")
        else:
            peer.line("ERR no cancel")

    s = FakeServer(job=job)
    e = {k: v for k, v in os.environ.items() if not k.startswith("DISCLOOM_")}
    p = subprocess.Popen([DISCLOOM, "--server", s.address, "burn", str(src / "empty")], env=e,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        assert s.event("waiting").wait(RUN_LIMIT)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=RUN_LIMIT)
    finally:
        if p.poll() is None:
            p.kill()
    s.stop()
    assert p.returncode == 130
    assert "reservation cancelled" in err.decode()
    assert "cancel" in s.raw_lines


def test_image_is_saved_with_placeholders_filled_in(tmp_path):
    src = tmp_path / "data"
    src.mkdir()
    small = b"small file\n"
    big = os.urandom(200 * 1024 + 5)
    (src / "small.txt").write_bytes(small)
    (src / "big.bin").write_bytes(big)
    out_iso = tmp_path / "out.iso"

    def job(peer, server, line):
        # A stand-in for the image stream: one sector of our own, then the
        # placeholder, then a final sector.
        size, name = server.dummies["data/big.bin"]
        peer.line("HINT making image")
        peer.line("701 sector 1")
        peer.send(b"\x01" * 2048)
        peer.line("702 %d %s" % (size, name))
        # The marker sector 2 and the file's further sectors are not sent.
        following = 2 + 1 + (size - 1) // 2048
        peer.line("HINT percentDone 60")
        peer.line("701 sector %d" % following)
        peer.send(b"\x02" * 2048)
        peer.line("OK cdrecord success")

    s = FakeServer(job=job)
    rc, out, err = run(["image", str(out_iso), str(src), "--placeholders"], server=s)
    s.stop()
    assert rc == 0, err
    assert s.files == {"data/small.txt": small}
    assert "data/big.bin" in s.dummies
    data = out_iso.read_bytes()
    pad = (-len(big)) % 2048
    assert data == b"\x01" * 2048 + big + b"\0" * pad + b"\x02" * 2048
    assert not (tmp_path / "out.iso.part").exists()


def test_failed_image_leaves_no_file(tmp_path):
    src = tmp_path / "d"
    src.mkdir()
    (src / "f").write_bytes(b"x")
    out_iso = tmp_path / "o.iso"

    def job(peer, server, line):
        peer.line("701 sector 1")
        peer.send(b"\0" * 2048)
        peer.line("ERR can't make CD-image")

    s = FakeServer(job=job)
    rc, out, err = run(["image", str(out_iso), str(src)], server=s)
    s.stop()
    assert rc == 1
    assert "can't make CD-image" in err
    assert not out_iso.exists() and not (tmp_path / "o.iso.part").exists()


def test_listings_in_json_and_writer_by_number(tmp_path):
    s = FakeServer(listings={"listWriters": ["1 SIM CD writer", "2 SIM DVD writer"]})
    rc, out, err = run(["--json", "writers"], server=s)
    s.stop()
    assert rc == 0, err
    writers = [e for e in json_events(out) if e["event"] == "writer"]
    assert [w["label"] for w in writers] == ["1 SIM CD writer", "2 SIM DVD writer"]

    s = FakeServer(listings={"listWriters": ["1 SIM CD writer", "2 SIM DVD writer"]})
    rc, out, err = run(["blank", "--writer", "2", "all"], server=s)
    s.stop()
    assert rc == 0, err
    assert "setWriter 2 SIM DVD writer" in s.lines
    assert s.raw_lines[-2] == "blank all"


def test_projects_names_are_decoded(tmp_path):
    s = FakeServer(listings={"listProjects": ["my%20proj%E9 3 1 2048 1700000000"]})
    rc, out, err = run(["--json", "--user", "u", "projects"], server=s, env={"DISCLOOM_PASSWORD": "p"})
    s.stop()
    assert rc == 0, err
    p = [e for e in json_events(out) if e["event"] == "project"]
    assert p[0]["name"] == "my proj\u00e9" and p[0]["files"] == "3"

    s = FakeServer(listings={"listProjects": ["broken line"]})
    rc, out, err = run(["--user", "u", "projects"], server=s, env={"DISCLOOM_PASSWORD": "p"})
    s.stop()
    assert rc == 3 and "malformed project line" in err


def test_account_and_usage_errors():
    s = FakeServer(caps=[])
    rc, out, err = run(["account", "new", "carol", "carol@example.org"], server=s)
    s.stop()
    assert rc == 0, err
    assert "newAccount carol carol@example.org" in s.lines
    for args in (["account", "new", "x"], ["burn"], ["blank", "twice"], ["burn", "--password", "x", "f"]):
        rc, out, err = run(args)
        assert rc == 2, args
        assert err


def test_token_commands_and_what_the_server_answers():
    user = {"DISCLOOM_PASSWORD": "p"}
    s = FakeServer(replies={"newToken": "OK brn_abc"})
    rc, out, err = run(["--json", "--user", "u", "token", "new", "ci"], server=s, env=user)
    s.stop()
    assert rc == 0, err
    assert [e for e in json_events(out) if e["event"] == "token"] == [
        {"event": "token", "name": "ci", "token": "brn_abc"}]
    assert "newToken ci" in s.lines
    # Without a terminal the token is all there is on standard output.
    s = FakeServer(replies={"newToken": "OK brn_abc"})
    rc, out, err = run(["--user", "u", "token", "new", "ci"], server=s, env=user)
    s.stop()
    assert (rc, out) == (0, "brn_abc\n"), err

    s = FakeServer(info_listings={"listTokens": ["ci 1700000000", "laptop 1700000100"]})
    rc, out, err = run(["--json", "--user", "u", "token", "list"], server=s, env=user)
    s.stop()
    assert rc == 0, err
    assert [(e["name"], e["created"]) for e in json_events(out) if e["event"] == "token"] == [
        ("ci", "1700000000"), ("laptop", "1700000100")]

    for server, text in ((FakeServer(info_listings={"listTokens": ["ci yesterday"]}), "malformed token line"),
                         (FakeServer(replies={"newToken": "OK "}), "without a token")):
        args = ["token", "list"] if "listTokens" in server.info_listings else ["token", "new", "x"]
        rc, out, err = run(["--user", "u"] + args, server=server, env=user)
        server.stop()
        assert rc == 3 and text in err, err
    s = FakeServer(replies={"revokeToken": "ERR no token ci"})
    rc, out, err = run(["--user", "u", "token", "revoke", "ci"], server=s, env=user)
    s.stop()
    assert rc == 1 and "no token ci" in err
    for args in (["token"], ["token", "new"], ["token", "list", "x"], ["token", "drop", "ci"],
                 ["token", "new", "a", "b"]):
        rc, out, err = run(["--user", "u"] + args, env=user)
        assert rc == 2 and "usage" in err, args
    rc, out, err = run(["token", "list"])
    assert rc == 2 and "--user" in err


def test_version_and_help():
    rc, out, err = run(["--version"])
    assert rc == 0 and out.startswith("discloom ")
    for cmd in ("burn", "image", "blank", "copy", "read-image", "writers", "sessions", "projects", "account", "passwd"):
        rc, out, err = run([cmd, "--help"])
        assert rc == 0 and out.startswith("Usage: discloom " + cmd), cmd


def test_stored_session_is_looked_up_before_it_is_opened():
    # A missing session would be created by openSession; it is refused first.
    s = FakeServer(listings={"getSessionInfo": ["files 0", "tracks 0"]})
    rc, out, err = run(["--user", "u", "burn", "--session", "backup"], server=s, env={"DISCLOOM_PASSWORD": "p"})
    s.stop()
    assert rc == 2
    assert "no session backup" in err
    assert "openSession" not in s.commands() and "burnSession" not in s.commands()

    s = FakeServer(listings={"getSessionInfo": ["files 3", "tracks 1"]})
    rc, out, err = run(["--user", "u", "burn", "--session", "backup"], server=s, env={"DISCLOOM_PASSWORD": "p"})
    s.stop()
    assert rc == 0, err
    cmds = s.commands()
    assert cmds.index("getSessionInfo") < cmds.index("openSession") < cmds.index("burnSession")
    assert "openSession backup" in s.lines


def test_image_to_an_unwritable_place_fails_before_the_upload(tmp_path):
    src = tmp_path / "d"
    src.mkdir()
    (src / "f").write_bytes(b"x")
    s = FakeServer()
    rc, out, err = run(["image", str(tmp_path / "no such dir" / "o.iso"), str(src)], server=s)
    s.stop()
    assert rc == 4
    assert "cannot create" in err
    assert not s.files


def test_ctrl_c_reaches_every_writer_of_a_multi_writer_burn(tree):
    src, _ = tree

    def job(peer, server, line):
        peer.line("W1 HINT writer reserved")
        peer.line("W2 HINT writer reserved")
        server.event("waiting").set()
        got = set()
        while len(got) < 3:
            l = peer.readline()
            server.raw_lines.append(l)
            if l in ("cancel", "W1 cancel", "W2 cancel"):
                got.add(l)
        peer.line("W1 300 cancelled")
        peer.line("W2 300 cancelled")
        peer.line("ERR reservation cancelled")

    s = FakeServer(job=job)
    e = {k: v for k, v in os.environ.items() if not k.startswith("DISCLOOM_")}
    p = subprocess.Popen([DISCLOOM, "--server", s.address, "burn", "--copies", "2", str(src / "empty")], env=e,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        # Interrupt once the client has shown both writers waiting.
        seen = b""
        deadline = time.time() + RUN_LIMIT
        while b"writer 2: waiting for a medium" not in seen and time.time() < deadline:
            r, _, _ = select.select([p.stdout], [], [], 1)
            if r:
                chunk = os.read(p.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        assert b"writer 2: waiting for a medium" in seen, seen
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=RUN_LIMIT)
    finally:
        if p.poll() is None:
            p.kill()
    s.stop()
    assert p.returncode == 130, err
    assert {"cancel", "W1 cancel", "W2 cancel"} <= set(s.raw_lines)


def test_project_is_saved_and_burnt_again(tree):
    src, big = tree
    env = {"DISCLOOM_PASSWORD": "p"}
    s = FakeServer()
    rc, out, err = run(["--user", "u", "project", "save", "--medium", "DVD+R DL", "holiday", str(src)], server=s,
                       env=env)
    s.stop()
    assert rc == 0, err
    recorded = s.projects["holiday"]
    assert recorded == ["add " + str(src).replace(" ", "%20"), "medium DVD+R%20DL"]
    # The recording is ended before quitting.
    assert s.commands()[-2:] == ["noop", "quit"]

    s = FakeServer(projects={"holiday": recorded})
    rc, out, err = run(["--user", "u", "burn", "--project", "holiday"], server=s, env=env)
    s.stop()
    assert rc == 0, err
    assert s.files["My Disc/big.bin"] == big
    assert "setMedium DVD+R DL" in s.lines
    assert s.commands().index("loadProject") < s.commands().index("newSession")

    s = FakeServer(projects={"other": ["add /x", "mv /x /y"]})
    rc, out, err = run(["--user", "u", "burn", "--project", "other"], server=s, env=env)
    s.stop()
    assert rc == 2
    assert "does not understand" in err and "newSession" not in s.commands()


def test_too_long_names_are_refused_before_any_upload(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    (d / "a.txt").write_bytes(b"first")
    deep = d
    for i in range(5):
        deep = deep / ("\u00e9" * 80)  # each character grows to %E9
    deep.mkdir(parents=True)
    (deep / "f").write_bytes(b"x")
    s = FakeServer()
    rc, out, err = run(["burn", str(d)], server=s)
    s.stop()
    assert rc == 2
    assert "too long" in err
    assert not s.files and "putFile" not in s.commands()


def test_offline_burn_leaves_once_the_writer_is_reserved(tree):
    src, _ = tree

    def job(peer, server, line):
        peer.line("INFO Please insert a CD-R!")
        peer.line("OK burning offline")

    s = FakeServer(job=job)
    rc, out, err = run(["burn", "--offline", str(src / "empty")], server=s)
    s.stop()
    assert rc == 0, err
    assert "burnSession offline" in s.raw_lines
    assert "quit" not in s.commands()  # an offline connection gets no answers any more
    assert "goes on without this client" in out
