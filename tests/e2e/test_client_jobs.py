"""discloom's jobs commands against the real daemon, through its JSON API:
`jobs` lists a job that a command session runs, `job ID` follows it to its
end with the burn's progress display and exits with its outcome, `cancel ID`
ends a job that waits for a disc with the command protocol's cancel, and
`burn --detach` uploads, submits and leaves while the disc is burnt."""

import json
import os
import re
import subprocess
import time

import pytest

from conftest import BUILD
from test_burn import (FAST, ONE_CD_WRITER, WAIT_LIMIT, disc_image, iso_file, iso_listing, lines_until, session,
                       new_session, upload_tree)
from test_client_daemon import add_account
from test_metrics import local_non_loopback_address

DISCLOOM = os.path.join(BUILD, "client", "discloom")
RUN_LIMIT = 120
PASSWORD = "jobs-pw-1"

pytestmark = pytest.mark.skipif(not os.path.exists(DISCLOOM), reason="discloom is not built")


def client(d, args, user="alice", timeout=RUN_LIMIT, address="127.0.0.1"):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DISCLOOM_")}
    base = [DISCLOOM, "--server", "%s:%d" % (address, d.port)]
    if user:
        base += ["--user", user]
        env["DISCLOOM_PASSWORD"] = PASSWORD
    p = subprocess.run(base + args, env=env, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def json_lines(text):
    return [json.loads(l) for l in text.splitlines() if l.startswith("{")]


def daemon_with_alice(burnerd_factory, medium="CD-R", settings=None, before_start=None):
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER, start=False,
                        settings={"ejectOnReservation": "off", "ejectOnDone": "off", **(settings or {})})
    if before_start:
        before_start(d)
    add_account(d, "alice", PASSWORD)
    add_account(d, "bob", PASSWORD)
    d.start()
    d.wait_for_log("writers = 1")
    if medium:
        d.simdrive("insert", 0, medium)
    return d


def alice_session(d):
    s = session(d)
    assert s.command(f"login alice {PASSWORD}") == "OK LOGIN completed"
    new_session(s)
    upload_tree(s, {"a.txt": b"first file\n", "dir/b.bin": os.urandom(200000)})
    return s


def listed_jobs(d, user="alice", extra=()):
    rc, out, err = client(d, ["--json", "jobs", *extra], user=user)
    assert rc == 0, err
    return [j for j in json_lines(out) if j.get("event") == "job"]


def wait_for_job(d, predicate):
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        found = [j for j in listed_jobs(d) if predicate(j)]
        if found:
            return found[-1]
        time.sleep(0.2)
    raise AssertionError("no such job: " + repr(listed_jobs(d)))


def test_jobs_lists_a_running_burn_and_job_follows_it_to_done(burnerd_factory):
    d = daemon_with_alice(burnerd_factory)
    # Fixating takes a while, so the burn is seen running.
    d.simdrive("fault", 0, "slowfix", "--param", "60", "--count", "1")
    s = alice_session(d)
    s.send("burnSession")
    running = wait_for_job(d, lambda j: j["state"] in ("writing", "fixating"))
    assert running["kind"] == "burn" and running["user"] == "alice" and running["writer"] == "1"
    assert running["result"] == ""
    # The table a person reads names it with its state.
    rc, out, err = client(d, ["jobs"])
    assert rc == 0, err
    head, *rows = out.splitlines()
    assert head.split() == ["ID", "STATE", "PROGRESS", "WRITER", "CREATED", "USER"]
    assert any(r.split()[0] == running["id"] and r.split()[-1] == "alice" for r in rows), out
    # Another user sees nothing of it, and cannot follow it.
    assert [j for j in listed_jobs(d, user="bob") if j["id"] == running["id"]] == []
    rc, out, err = client(d, ["job", running["id"]], user="bob")
    assert rc == 1 and "not" in err.lower(), err

    rc, out, err = client(d, ["--json", "job", running["id"]])
    assert rc == 0, err
    events = json_lines(out)
    assert events[-1] == {"event": "done", "ok": True, "text": "cdrecord success"}, events[-3:]
    steps = [e["text"] for e in events if e.get("kind") == "step"]
    # From its first event on: the states in their order, and the step lines
    # the command protocol showed the burning client.
    assert steps.index("queued") < steps.index("writer reserved") < steps.index("fixating"), steps
    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "))
    assert lines[-1] == "OK cdrecord success"
    # Followed once more after its end: the same outcome at once.
    rc, out, err = client(d, ["--plain", "job", running["id"]])
    assert rc == 0 and "cdrecord success" in out, err
    assert listed_jobs(d, extra=("--state", "done"))[-1]["id"] == running["id"]
    s.close()


def test_cancel_ends_a_job_waiting_for_a_disc_and_job_reports_it(burnerd_factory):
    d = daemon_with_alice(burnerd_factory, medium=None)
    s = alice_session(d)
    s.send("burnSession")
    lines = lines_until(s, lambda l: l == "HINT writer reserved")
    waiting = wait_for_job(d, lambda j: j["state"] == "waiting for medium")
    rc, out, err = client(d, ["cancel", waiting["id"]], user="bob")
    assert rc == 1, out + err
    rc, out, err = client(d, ["cancel", waiting["id"]])
    assert rc == 0, err
    assert waiting["id"] in out
    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "), lines)
    assert lines[-1] == "ERR reservation cancelled", lines[-5:]
    assert "300 cancelled" in lines
    rc, out, err = client(d, ["job", waiting["id"]])
    assert rc == 1
    assert "cancelled" in err and "reservation cancelled" in err, err
    # Nothing is left to cancel.
    rc, out, err = client(d, ["cancel", waiting["id"]])
    assert rc == 1, out
    s.close()


def test_bad_ids_and_refused_credentials_are_told(burnerd_factory):
    d = daemon_with_alice(burnerd_factory)
    for bad in ("J1/../x", "", "a b"):
        rc, out, err = client(d, ["job", bad])
        assert rc == 2, (bad, err)
    rc, out, err = client(d, ["job", "J999"])
    assert rc == 1 and "cannot follow the job J999" in err, err
    env = {k: v for k, v in os.environ.items() if not k.startswith("DISCLOOM_")}
    env["DISCLOOM_PASSWORD"] = "wrong"
    p = subprocess.run([DISCLOOM, "--server", "127.0.0.1:%d" % d.port, "--user", "alice", "jobs"], env=env,
                       capture_output=True, timeout=RUN_LIMIT, stdin=subprocess.DEVNULL)
    assert p.returncode == 1 and b"cannot list the jobs" in p.stderr, p.stderr



def test_burn_detach_leaves_at_once_and_the_disc_is_burnt_without_it(burnerd_factory, tmp_path):
    d = daemon_with_alice(burnerd_factory)
    big = os.urandom(300000)
    (tmp_path / "b%.bin").write_bytes(big)
    rc, out, err = client(d, ["burn", "--detach", "--medium", "CD-R", "--volume-id", "DETACHED",
                              str(tmp_path / "b%.bin")])
    assert rc == 0, err
    job_id = out.strip()
    # Without a terminal the id is all there is on standard output.
    assert re.fullmatch(r"J[0-9]+", job_id), out
    # The client is gone; the job runs on and is followed from a new one.
    rc, out, err = client(d, ["--plain", "job", job_id])
    assert rc == 0, err
    assert "cdrecord success" in out
    assert iso_file(disc_image(d), "/b%.bin") == big
    (job,) = [j for j in listed_jobs(d) if j["id"] == job_id]
    assert job["state"] == "done" and job["user"] == "alice"

    # What an API job cannot take is refused before anything is sent.
    rc, out, err = client(d, ["burn", "--detach", "--simulate", str(tmp_path)])
    assert rc == 2 and "--simulate cannot be used with --detach" in err
    rc, out, err = client(d, ["burn", "--priority", "3", str(tmp_path)])
    assert rc == 2 and "--priority needs --detach" in err
    # A refused job leaves no session of its own behind.
    rc, out, err = client(d, ["burn", "--detach", "--medium", "NO-SUCH-MEDIUM", str(tmp_path / "b%.bin")])
    assert rc == 1 and "cannot submit the burn" in err, out + err
    rc, out, err = client(d, ["sessions"])
    assert rc == 0, err
    assert [l for l in out.splitlines() if l.startswith("api")] == [job["session"]], out


def test_burn_detach_of_a_tree_puts_the_whole_tree_on_the_disc(burnerd_factory, tmp_path):
    d = daemon_with_alice(burnerd_factory)
    tree = tmp_path / "tree"
    (tree / "sub dir").mkdir(parents=True)
    (tree / "a.txt").write_bytes(b"hello\n")
    big = os.urandom(300000)
    (tree / "sub dir" / "b%.bin").write_bytes(big)
    (tree / "empty").mkdir()
    rc, out, err = client(d, ["burn", "--detach", "--medium", "CD-R", str(tree) + "/"])
    assert rc == 0, err
    rc, out, err = client(d, ["job", out.strip()])
    assert rc == 0, err
    listing = iso_listing(disc_image(d))
    assert "/a.txt" in listing and "/sub dir/b%.bin" in listing and "/empty" in listing, listing
    assert iso_file(disc_image(d), "/sub dir/b%.bin") == big


def test_the_api_over_tls_on_the_same_port_and_credentials_in_the_clear_only_from_loopback(burnerd_factory, tmp_path):
    key, crt = tmp_path / "key.pem", tmp_path / "cert.pem"
    other = local_non_loopback_address()
    names = "IP:127.0.0.1,DNS:localhost" + (",IP:" + other if other else "")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(crt),
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=" + names],
                   check=True, capture_output=True, timeout=RUN_LIMIT)

    def credentials(d):
        with open(os.path.join(d.config_dir, "ssl.pem"), "w") as f:
            f.write(crt.read_text() + key.read_text())

    d = daemon_with_alice(burnerd_factory, settings={"SSL": "on"}, before_start=credentials)
    rc, out, err = client(d, ["--ssl", "--ca", str(crt), "--json", "jobs"])
    assert rc == 0, err
    assert "unencrypted" not in err
    # The certificate is checked as for the SSL command sessions.
    rc, out, err = client(d, ["--ssl", "jobs"])
    assert rc == 3 and "not trusted" in err, err
    if not other:
        pytest.skip("this machine has no address besides loopback")
    rc, out, err = client(d, ["jobs"], address=other)
    assert rc == 1, out + err
    assert "unencrypted" in err and "only over HTTPS or from a loopback address" in err, err
    rc, out, err = client(d, ["--ssl", "--ca", str(crt), "jobs"], address=other)
    assert rc == 0, err


def test_burn_detach_audio_puts_the_tracks_on_a_cd_in_the_order_given(burnerd_factory, tmp_path):
    from test_api_tracks import AUDIO, audio_blocks, cd_wav, sox_audio
    d = daemon_with_alice(burnerd_factory, settings=AUDIO)
    # Given in an order that is neither the names' nor the lengths'; the
    # type comes from the extension, whatever its case.
    (tmp_path / "c.wav").write_bytes(cd_wav(1, 5))
    sox_audio(tmp_path, "a.ogg", 3, 32000)
    sox_audio(tmp_path, "b.mp3", 2)
    given = [tmp_path / "c.wav", tmp_path / "a.ogg", tmp_path / "b.MP3"]
    os.rename(tmp_path / "b.mp3", given[2])
    rc, out, err = client(d, ["burn", "--detach", "--audio", "--medium", "CD-R", "--priority", "2",
                              *map(str, given)])
    assert rc == 0, err
    job_id = out.strip()
    assert re.fullmatch(r"J[0-9]+", job_id), out
    rc, out, err = client(d, ["--plain", "job", job_id])
    assert rc == 0 and "cdrecord success" in out, out + err
    blocks = audio_blocks(d)
    assert [k for k, _ in blocks] == ["audio"] * 3, blocks
    # 75 blocks a second.
    assert [round(b / 75) for _, b in blocks] == [1, 3, 2], blocks
    (job,) = [j for j in listed_jobs(d) if j["id"] == job_id]
    assert job["state"] == "done" and job["kind"] == "burn"
    rc, out, err = client(d, ["sessions"])
    assert rc == 0, err
    kept = [l for l in out.splitlines() if l.startswith("api")]
    assert kept == [job["session"]], out

    # What does not make an audio job is refused before anything is sent.
    (tmp_path / "notes.txt").write_bytes(b"no audio\n")
    usage = [
        (["--verify"], "--verify cannot be used with --detach --audio"),
        (["--volume-id", "TUNES"], "--volume-id cannot be used with --detach --audio"),
        (["--multi"], "--multi cannot be used with --detach --audio"),
        (["--medium", "DVD+R"], "an audio CD is written on a CD-R or CD-RW"),
        (["--image", str(given[0])], "audio tracks and disc images cannot go on one disc"),
        (["--dao"], "--dao cannot be used with --detach"),
    ]
    for extra, text in usage:
        rc, out, err = client(d, ["burn", "--detach", "--audio", *extra, str(given[0])])
        assert rc == 2 and text in err, (extra, err)
    for files, text in [([], "burn --audio needs at least one audio file"),
                        ([str(given[0]), str(tmp_path / "notes.txt")], "audio tracks must be .wav, .mp3 or .ogg")]:
        rc, out, err = client(d, ["burn", "--detach", "--audio", *files])
        assert rc == 2 and text in err, (files, err)
    rc, out, err = client(d, ["burn", "--detach", "--audio", str(tmp_path / "missing.wav")])
    assert rc == 4 and "cannot read " + str(tmp_path / "missing.wav") in err, err

    # A file the server's decoder refuses, after a good one: the server's
    # words, no job, and the session made for it is gone with its track.
    fake = tmp_path / "fake.wav"
    fake.write_bytes(b"this is no audio at all, only text\n" * 100)
    rc, out, err = client(d, ["burn", "--detach", "--audio", str(given[0]), str(fake)])
    assert rc == 1, out + err
    assert re.search("cannot store the track " + re.escape(str(fake)) + r": \S", err), err
    assert out == "", out
    rc, out, err = client(d, ["sessions"])
    assert [l for l in out.splitlines() if l.startswith("api")] == kept, out
    assert [j["id"] for j in listed_jobs(d)] == [job_id]
