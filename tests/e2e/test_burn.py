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

from conftest import BUILD
from protocol_session import ProtocolSession
from test_status import plain, section, status_page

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

    def writer_states():
        page = status_page(d)
        rows = re.findall(r"<tr>(.*?)</tr>", section(plain(page), "Writers"), re.S)[1:]
        return [re.findall(r"<td>(.*?)</td>", row, re.S) for row in rows]

    # Both writers work at once: the page shows both fixating, with their progress.
    busy = wait_until(lambda: (lambda w: len(w) == 2 and all(c[3].startswith("fixating") for c in w) and w)(
        writer_states()), "both writers fixating on the status page")
    assert all(re.search(r"\d+%", cells[4]) for cells in busy), busy

    lines = s.reply_lines()
    assert lines[-1] == "OK cdrecord success", lines[-8:]
    # One answer for the whole job: the next line belongs to the next command.
    assert s.command("noop") == "OK "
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
    page = plain(status_page(d))
    assert re.search(r"<td>Sessions</td><td>3</td><td>3</td>", section(page, "Statistics")), page
    rows = re.findall(r"<tr>(.*?)</tr>", section(page, "Last burn jobs"), re.S)[1:]
    assert len(rows) == 3 and all("<td>OK</td>" in row for row in rows), rows
    assert all(cells[3] == "free" for cells in writer_states())
    s.close()


def one_writer(burnerd_factory, settings=None, medium="CD-R"):
    """A daemon with one CD writer that holds a blank medium and does not
    open the tray when a job reserves it."""
    s = {"ejectOnReservation": "off"}
    s.update(settings or {})
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER, settings=s)
    d.wait_for_log("writers = 1")
    if medium:
        d.simdrive("insert", 0, medium)
    return d


def lines_until(s, predicate, lines=None):
    lines = [] if lines is None else lines
    while True:
        line = s.line()
        assert line is not None, lines[-5:]
        lines.append(line)
        if predicate(line):
            return lines


def disc_image(d, drive=0):
    return d.simdrive("image", drive).strip()


def assert_tree_on_disc(d, drive=0):
    image = disc_image(d, drive)
    listing = iso_listing(image)
    assert "/data/random.bin" in listing and "/docs/readme.txt" in listing, listing
    assert iso_file(image, "/data/random.bin") == TREE["data/random.bin"]


@pytest.mark.parametrize("on_the_fly", ["on", "off"], ids=["on the fly", "image file"])
def test_a_tree_burnt_on_the_fly_and_through_the_image_file(burnerd_factory, on_the_fly):
    d = one_writer(burnerd_factory, {"imageOnTheFly": on_the_fly, "removeSessions": "on", "ejectOnDone": "off"})
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    lines = job_lines(s, "burnSession")
    assert lines[-1] == "OK cdrecord success", lines[-8:]
    # One copy: no copy status line, the step messages in their order.
    assert not [l for l in lines if l.startswith("101 ")]
    steps = [l for l in lines if l in ("HINT writer reserved", "HINT CD detected", "HINT making image",
                                        "HINT image ready", "HINT cdrecord started")]
    assert steps == ["HINT writer reserved", "HINT CD detected", "HINT making image", "HINT image ready",
                     "HINT cdrecord started"], lines
    assert_tree_on_disc(d)
    assert [l.split()[-2:] for l in sessions_lines(d)] == [["S", "OK"]]
    image_file = os.path.join(d.spool_dir, "cdimage0.iso")
    if on_the_fly == "off":
        # The written image is not kept once the job is over.
        assert os.path.exists(image_file) and os.path.getsize(image_file) == 0
    # The writer is free again: the next job gets it at once.
    d.simdrive("remove", 0, "--discard")
    d.simdrive("insert", 0, "CD-R")
    new_session(s)
    upload_tree(s, TREE)
    assert job_lines(s, "burnSession")[-1] == "OK cdrecord success"
    s.close()


def cd_audio(seconds, tone):
    import struct
    frames = 44100 * seconds
    data = b"".join(struct.pack("<hh", (i * tone) % 30000, -((i * tone) % 30000)) for i in range(frames))
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16) + b"data" + struct.pack("<I", len(data))
    return head + data


def test_an_audio_cd_from_wav_tracks(burnerd_factory):
    d = one_writer(burnerd_factory, {"ejectOnDone": "off"})
    s = session(d)
    new_session(s)
    tracks = [cd_audio(1, 7), cd_audio(2, 13)]
    for wav in tracks:
        assert upload(s, f"putTrack wav {len(wav)}", wav) == ["OK file stored"]
    lines = job_lines(s, "burnSession")
    assert lines[-1] == "OK cdrecord success", lines[-8:]
    # Audio is written as it is: no image is made.
    assert "HINT making image" not in lines and "HINT cdrecord started" in lines
    show = d.simdrive("show", 0)
    assert len(re.findall(r"track \d+: audio", show)) == 2, show
    assert [l.split()[-2:] for l in sessions_lines(d)] == [["A", "OK"]]
    s.close()


def test_a_second_session_on_a_multisession_cd(burnerd_factory):
    d = one_writer(burnerd_factory, {"ejectOnDone": "off"})
    s = session(d)
    new_session(s)
    upload_tree(s, {"first.txt": b"one\n"})
    assert job_lines(s, "burnSession multi")[-1] == "OK cdrecord success"
    new_session(s)
    upload_tree(s, {"second.txt": b"two\n"})
    lines = job_lines(s, "burnSession multi")
    assert lines[-1] == "OK cdrecord success", lines[-8:]
    show = d.simdrive("show", 0)
    assert "session 2" in show, show
    # The second session's data comes after the first one's.
    data = subprocess.run([os.path.join(BUILD, "simdrives",
                           "simdrive"), "read", "0"], env=d.env, capture_output=True, timeout=60).stdout
    assert b"SECOND.TXT" in data.upper()
    s.close()


def test_blank_fast_of_a_cd_rw(burnerd_factory):
    d = one_writer(burnerd_factory, {"ejectOnDone": "off"}, medium="CD-RW")
    s = session(d)
    new_session(s)
    upload_tree(s, {"old.txt": b"old\n"})
    assert job_lines(s, "burnSession")[-1] == "OK cdrecord success"
    assert "track" in d.simdrive("show", 0)
    lines = job_lines(s, "blank fast")
    assert lines[-1] == "OK cdrecord success", lines[-8:]
    assert "HINT writer reserved" in lines and "HINT cdrecord started" in lines
    assert "track 1" not in d.simdrive("show", 0)
    # A blank type that does not exist makes cdrecord fail; the writer is free after it.
    lines = job_lines(s, "blank")
    assert lines[-1].startswith("ERR "), lines[-5:]
    assert job_lines(s, "blank fast")[-1] == "OK cdrecord success"
    s.close()


def burn_tree_again(d, s):
    """The writer serves the next job: a fresh blank disc is written."""
    d.simdrive("remove", 0, "--discard", check=False)
    d.simdrive("insert", 0, "CD-R")
    new_session(s)
    upload_tree(s, TREE)
    lines = job_lines(s, "burnSession")
    assert lines[-1] == "OK cdrecord success", lines[-8:]


def test_no_medium_within_the_reservation_time(burnerd_factory):
    d = one_writer(burnerd_factory, {"waitForCD": 0}, medium=None)
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    lines = job_lines(s, "burnSession")
    assert lines[-1] == "ERR reservation timeout", lines[-5:]
    assert "HINT writer reserved" in lines and "HINT CD detected" not in lines
    # A wait without a medium writes no history line.
    assert sessions_lines(d) == []
    burn_tree_again(d, s)
    s.close()


def test_a_cancel_while_waiting_for_the_medium(burnerd_factory):
    d = one_writer(burnerd_factory, medium=None)
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    s.send("burnSession")
    lines = lines_until(s, lambda l: l == "HINT writer reserved")
    s.send("cancel")
    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "), lines)
    assert lines[-1] == "ERR reservation cancelled", lines[-5:]
    assert "300 cancelled" in lines
    assert sessions_lines(d) == []
    burn_tree_again(d, s)
    s.close()


def test_a_medium_of_the_wrong_type_is_refused_and_ejected(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=[("create",)], settings={"ejectOnReservation": "off", "waitForCD": 0})
    d.wait_for_log("writers = 1")
    d.simdrive("insert", 0, "DVD+R")
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    assert s.command("setMedium CD-R") == "OK "
    lines = job_lines(s, "burnSession")
    assert "901 DVD+R" in lines and "901 CD-R expected, DVD+R found -> eject" in lines, lines
    assert lines[-1] == "ERR reservation timeout", lines[-5:]
    assert "open" in d.simdrive("show", 0).lower()
    s.close()


@pytest.mark.parametrize("fault, answer", [
    (("writeerror", "--param", "50"), "ERR "),
    (("nofit",), "ERR may not fit"),
], ids=["write error", "may not fit"])
def test_a_failed_write_is_reported_and_frees_the_writer(burnerd_factory, fault, answer):
    d = one_writer(burnerd_factory, {"ejectOnDone": "off"})
    d.simdrive("fault", 0, *fault)
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    lines = job_lines(s, "burnSession")
    error = lines[-1]
    assert error.startswith(answer) and len(error) > 4, lines[-8:]
    text = error[4:]
    # The copy's status line and the answer carry the same text.
    assert "401 " + text in lines, lines
    history = sessions_lines(d)
    assert len(history) == 1 and history[0].split()[-2] == "S", history
    assert history[0].split()[-1] == text.replace(" ", "_"), history
    burn_tree_again(d, s)
    s.close()


def test_a_power_calibration_error_is_retried(burnerd_factory):
    d = one_writer(burnerd_factory, {"ejectOnDone": "off"})
    d.simdrive("fault", 0, "pca", "--count", "1")
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    lines = job_lines(s, "burnSession")
    assert lines[-1] == "OK cdrecord success", lines[-8:]
    assert_tree_on_disc(d)
    assert [l.split()[-2:] for l in sessions_lines(d)] == [["S", "OK"]]
    s.close()


def test_a_failed_copy_on_one_of_two_writers_is_not_answered_as_success(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=TWO_CD_WRITERS, settings={"ejectOnReservation": "off",
                                                                   "ejectOnDone": "off", "waitForCD": 0})
    d.wait_for_log("writers = 2")
    d.simdrive("insert", 0, "CD-R")
    d.simdrive("insert", 1, "CD-R")
    d.simdrive("fault", 1, "writeerror", "--param", "30")
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    assert s.command("setCopies 2") == "OK "
    lines = job_lines(s, "burnSession")
    assert lines[-1].startswith("ERR "), lines[-8:]
    text = lines[-1][4:]
    assert "W2 401 " + text in lines, lines
    assert "W1 101 cdrecord success (copy 1)" in lines, lines
    results = sorted(l.split()[-1] for l in sessions_lines(d))
    assert results == sorted(["OK", text.replace(" ", "_")]), results
    assert_tree_on_disc(d, 0)
    s.close()


def discloom(d, *args, timeout=WAIT_LIMIT):
    tool = os.path.join(BUILD, "client", "discloom")
    if not os.path.exists(tool):
        pytest.skip("discloom is not built")
    return subprocess.run([tool, "--server", f"127.0.0.1:{d.port}", *args], capture_output=True, text=True,
                          timeout=timeout)


ODD_NAMES = ["with blank.txt", "100% sure.txt", "café déjà vu.txt"]


def test_discloom_burns_two_copies_with_odd_names_intact(burnerd_factory, tmp_path):
    d = burnerd_factory(env=FAST, drives=TWO_CD_WRITERS, settings={"ejectOnReservation": "off",
                                                                   "ejectOnDone": "off"})
    d.wait_for_log("writers = 2")
    d.simdrive("insert", 0, "CD-R")
    d.simdrive("insert", 1, "CD-R")
    top = tmp_path / "somedir"
    top.mkdir()
    for i, name in enumerate(ODD_NAMES):
        (top / name).write_bytes(b"file %d\n" % i)
    r = discloom(d, "burn", "--copies", "2", str(top))
    assert r.returncode == 0, r.stdout + r.stderr
    for drive in (0, 1):
        image = disc_image(d, drive)
        rock = iso_listing(image)
        # isoinfo shows Joliet names in a single-byte charset at most; these fit Latin-1.
        joliet = subprocess.run(["isoinfo", "-J", "-j", "iso8859-1", "-f", "-i", image], capture_output=True,
                                timeout=60).stdout.decode("latin-1").split("\n")
        for i, name in enumerate(ODD_NAMES):
            assert "/somedir/" + name in rock, rock
            assert "/somedir/" + name in joliet, joliet
            assert iso_file(image, "/somedir/" + name) == b"file %d\n" % i
    assert sorted(l.split()[-2] for l in sessions_lines(d)) == ["S", "S"]


def test_discloom_reports_a_failed_burn(burnerd_factory, tmp_path):
    d = one_writer(burnerd_factory, {"ejectOnDone": "off"})
    d.simdrive("fault", 0, "writeerror")
    (tmp_path / "a.txt").write_bytes(b"a\n")
    r = discloom(d, "burn", str(tmp_path / "a.txt"))
    assert r.returncode != 0
    assert "write error" in r.stdout + r.stderr


WAITING_TEXT = "Put a CD-R(W) into writer $writerNo ($writerType) within %d minutes\n$reservedMinutes minutes left\n"


@pytest.mark.parametrize("medium, text, expected", [
    ("DVD+R", WAITING_TEXT, ["INFO Put a DVD+R into writer 1 (BURNERD SIM DVD+-RW 16X 1.00) within 0 minutes",
                             "INFO 0 minutes left"]),
    ("CD-R", WAITING_TEXT, ["INFO Put a CD-R(W) into writer 1 (BURNERD SIM DVD+-RW 16X 1.00) within 0 minutes",
                            "INFO 0 minutes left"]),
    ("CD-R", None, ["INFO Please insert a CD-R!"]),
], ids=["DVD job", "CD job", "no waiting text"])
def test_the_waiting_text(burnerd_factory, medium, text, expected):
    d = burnerd_factory(env=FAST, drives=[("create",)], start=False,
                        settings={"ejectOnReservation": "off", "waitForCD": 0})
    path = os.path.join(d.config_dir, "waitForCD")
    if text is not None:
        with open(path, "w") as f:
            f.write(text)
    d.start()
    d.wait_for_log("writers = 1")
    if text is None:
        os.remove(path)
    s = session(d)
    new_session(s)
    upload_tree(s, {"a.txt": b"a\n"})
    assert s.command(f"setMedium {medium}") == "OK "
    lines = job_lines(s, "burnSession")
    assert [l for l in lines if l.startswith("INFO ")] == expected, lines
    assert lines[-1] == "ERR reservation timeout"
    s.close()


def test_a_cancel_while_two_writers_wait_ends_both_and_frees_them(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=TWO_CD_WRITERS, settings={"ejectOnReservation": "off",
                                                                   "ejectOnDone": "off"})
    d.wait_for_log("writers = 2")
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    assert s.command("setCopies 2") == "OK "
    s.send("burnSession")
    seen = set()
    lines = lines_until(s, lambda l: (seen.add(l[:2]) if l.endswith(" HINT writer reserved") else None,
                                      seen >= {"W1", "W2"})[1])
    # A cancel addressed to a writer reaches the worker that waits for it.
    s.send("W1 cancel")
    s.send("W2 cancel")
    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "), lines)
    assert lines[-1] == "ERR reservation cancelled", lines[-6:]
    assert sessions_lines(d) == []
    # Both writers are free and the session burns in full afterwards.
    d.simdrive("insert", 0, "CD-R")
    d.simdrive("insert", 1, "CD-R")
    lines = job_lines(s, "burnSession")
    assert lines[-1] == "OK cdrecord success", lines[-6:]
    assert len([l for l in lines if re.match(r"W\d 101 ", l)]) == 2
    s.close()


def test_a_copy_cancelled_on_one_writer_is_burnt_by_the_other(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=TWO_CD_WRITERS, settings={"ejectOnReservation": "off"})
    d.wait_for_log("writers = 2")
    d.simdrive("insert", 0, "CD-R")
    d.simdrive("autoloader", 0, "on", "--close", "1")
    d.simdrive("stack", 0, "CD-R", 2)
    s = session(d)
    new_session(s)
    upload_tree(s, TREE)
    assert s.command("setCopies 3") == "OK "
    s.send("burnSession")
    lines = lines_until(s, lambda l: l == "W2 HINT writer reserved")
    s.send("W2 cancel")
    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "), lines)
    # The second writer's copy went back to the job, so the first writer
    # burnt all three and the job as a whole succeeded.
    assert lines[-1] == "OK cdrecord success", lines[-6:]
    assert sorted(l for l in lines if re.match(r"W\d 101 ", l)) == [
        "W1 101 cdrecord success (copy 1)", "W1 101 cdrecord success (copy 2)", "W1 101 cdrecord success (copy 3)"]
    assert len(sessions_lines(d)) == 3
    s.close()


@pytest.mark.parametrize("leave", ["cancel", "disconnect"])
def test_a_client_that_leaves_two_reserved_writers_frees_both_for_the_next(burnerd_factory, leave):
    """A job holding both writers while it waits for media ends all its waits
    when its client sends a plain cancel or goes away; the client waiting
    behind it gets a writer at once, not when the reservations time out."""
    d = burnerd_factory(env=FAST, drives=TWO_CD_WRITERS, settings={"ejectOnReservation": "off", "waitForCD": 30})
    d.wait_for_log("writers = 2")
    first, second = session(d), session(d)
    new_session(first)
    upload_tree(first, TREE)
    assert first.command("setCopies 2") == "OK "
    first.send("burnSession")
    reserved = set()
    lines_until(first, lambda l: l in ("W1 HINT writer reserved", "W2 HINT writer reserved")
                and (reserved.add(l) or len(reserved) == 2))
    new_session(second)
    upload_tree(second, TREE)
    second.send("burnSession")
    waiting = lines_until(second, lambda l: l.startswith("HINT rank"))
    if leave == "cancel":
        first.send("cancel")
        lines = lines_until(first, lambda l: l.startswith("OK ") or l.startswith("ERR "))
        assert lines == ["300 cancelled", "ERR reservation cancelled"], lines
        # The connection goes on.
        assert first.command("noop") == "OK "
    else:
        first.close()
    waiting = lines_until(second, lambda l: l == "HINT writer reserved", waiting)
    assert not any(l.startswith("ERR ") for l in waiting), waiting
    # The writer ejects its empty tray when the wait starts; the loader
    # then closes it with a blank.
    for drive in (0, 1):
        d.simdrive("autoloader", drive, "on", "--close", "1")
        d.simdrive("stack", drive, "CD-R", 1)
    lines = lines_until(second, lambda l: l.startswith("OK ") or l.startswith("ERR "))
    assert lines[-1] == "OK cdrecord success", lines[-6:]
    # Only the second client's copy was burnt.
    assert len(sessions_lines(d)) == 1
    second.close()
    if leave == "cancel":
        first.close()
