"""Burn jobs end to end on the simulated machine: a client uploads a tree or
tracks, sets its options and sends burnSession (or blank); the daemon waits
for a medium in the reserved writer, writes it with the simulated cdrecord
and answers once. The virtual discs are read back with isoinfo, the history
and the status page are checked, and every failure answers the client and
frees the writer for the next job."""

import glob
import os
import re
import subprocess
import time

import pytest

from protocol_session import ProtocolSession

TWO_CD_WRITERS = [("create", "--kind", "cd"), ("create", "--kind", "cd")]
ONE_CD_WRITER = [("create", "--kind", "cd")]
# Simulated time runs ten times faster than real time.
FAST = {"BURNERD_SIM_TIMESCALE": "0.1"}
WAIT_LIMIT = 120


def session(d):
    s = ProtocolSession(d, timeout=WAIT_LIMIT)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    return s


def new_session(s):
    """A fresh session with Rock Ridge and Joliet names (new sessions start
    from the default options)."""
    assert s.command("newSession") == "OK "
    assert s.command("setRockRidge") == "OK "
    assert s.command("setJoliet") == "OK "


def upload(s, command, data):
    s.send_raw(command.encode("latin-1") + b"\n" + data)
    return s.reply_lines()


def upload_tree(s, files):
    """files: {wire path: bytes}; every file stored."""
    for path, data in files.items():
        assert upload(s, f"putFile {path} {len(data)} 644 1000000", data) == ["OK file stored"], path


def job_lines(s, command):
    """Every line of one job, up to and including its OK or ERR."""
    s.send(command)
    lines = s.reply_lines()
    assert lines and (lines[-1].startswith("OK ") or lines[-1].startswith("ERR ")), lines[-5:]
    return lines


def iso_listing(path):
    r = subprocess.run(["isoinfo", "-R", "-f", "-i", path], capture_output=True, timeout=60)
    return r.stdout.decode("utf-8", "replace").split("\n")


def iso_file(path, name):
    return subprocess.run(["isoinfo", "-R", "-i", path, "-x", name], capture_output=True, timeout=60).stdout


def written_images(d):
    """Image files of the media that hold data."""
    return [p for p in sorted(glob.glob(os.path.join(d.sim_dir, "media", "*.img"))) if os.path.getsize(p) > 0]


def sessions_lines(d):
    path = os.path.join(d.log_dir, "sessions")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [l for l in f.read().split("\n") if l]


def wait_until(predicate, what, limit=WAIT_LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"gave up waiting for {what}")


TREE = {
    "data/random.bin": os.urandom(120000),
    "docs/readme.txt": b"hello disc\n",
}


def test_three_copies_on_two_cd_writers(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=TWO_CD_WRITERS)
    d.wait_for_log("writers = 2")
    for drive in (0, 1):
        d.simdrive("autoloader", drive, "on", "--close", "1")
        d.simdrive("stack", drive, "CD-R", 3)
        # Fixation takes long enough to see both writers busy at once.
        d.simdrive("fault", drive, "slowfix", "--param", "40", "--count", "1")
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    assert s.command("setCopies 3") == "OK "
    s.send("burnSession")

    def both_busy():
        status, _, body = d.http_get("/status.html")
        text = body.decode("utf-8", "replace")
        return status == 200 and text.count("fixating") >= 2 and text
    page = wait_until(both_busy, "both writers fixating on the status page")
    assert "fixating" in page

    lines = s.reply_lines()
    assert lines[-1] == "OK cdrecord success", lines[-8:]
    statuses = sorted(re.sub(r"^W\d ", "", l) for l in lines if re.match(r"(W\d )?101 ", l))
    assert statuses == ["101 cdrecord success (copy 1)", "101 cdrecord success (copy 2)",
                        "101 cdrecord success (copy 3)"], lines
    hints = [re.sub(r"^W\d ", "", l) for l in lines if "HINT" in l]
    for step in ("HINT writer reserved", "HINT CD detected", "HINT making image", "HINT image ready",
                 "HINT cdrecord started"):
        assert hints.count(step) == 3, (step, hints)
    assert any("HINT percentDone" in h for h in hints)
    # Both writers took part: lines of each carry its own prefix.
    assert {l[:2] for l in lines if re.match(r"W\d 101 ", l)} == {"W1", "W2"}, lines

    images = written_images(d)
    assert len(images) == 3, images
    for image in images:
        listing = iso_listing(image)
        assert "/data/random.bin" in listing and "/docs/readme.txt" in listing, listing
        assert iso_file(image, "/data/random.bin") == TREE["data/random.bin"]
    history = sessions_lines(d)
    assert len(history) == 3, history
    for line in history:
        assert line.split()[-2:] == ["S", "OK"], line
    s.close()
