"""Disc copies end to end on the simulated machine: a master CD in a reading
drive copied onto blank media in a writer with cdrecord or cdrdao, and onto
a DVD with growisofs; the history lines of the copies and the ejects."""

import os
import re
import subprocess
import time

import pytest

from test_dvd import make_iso, session, sessions_lines, tool_runs

WAIT_LIMIT = 120
FAST = {"BURNERD_SIM_TIMESCALE": "0.1"}
MASTER = {"docs/readme.txt": b"the master\n", "data/random.bin": os.urandom(200000)}


def copy_daemon(burnerd_factory, drives, settings=None):
    s = {"ejectOnReservation": "off", "copySupport": "on"}
    s.update(settings or {})
    d = burnerd_factory(env=FAST, drives=drives, settings=s)
    d.wait_for_log(f"writers = {len(drives)}")
    return d


def start_copy(d, s, copies, medium):
    """Sends burnCopy and, when the daemon names the reader, puts the master
    into it; returns the lines so far and the reader's drive index."""
    assert s.command(f"setCopies {copies}") == "OK "
    assert s.command(f"setMedium {medium}") == "OK "
    s.send("burnCopy")
    lines = []
    while True:
        line = s.line()
        assert line is not None and not line.startswith("ERR"), lines + [line]
        lines.append(line)
        m = re.match(r"INFO Please insert the master CD into the drive No\. (\d+) \(", line)
        if m:
            return lines, int(m.group(1)) - 1


def insert_when_ejected(d, drive, *medium):
    """Puts a medium into a writer once the daemon has opened its tray: a
    disc put in while the daemon is still deciding to eject the empty drive
    would be ejected with it and wait in the open tray, as a user's would."""
    deadline = time.monotonic() + WAIT_LIMIT
    while "tray open" not in d.simdrive("show", drive).splitlines()[0]:
        assert time.monotonic() < deadline, d.simdrive("show", drive)
        time.sleep(0.1)
    d.simdrive("insert", drive, *medium)


def drive_image(d, drive):
    return d.simdrive("image", drive).strip()


def written_media(d, reader):
    """Image files of the media that hold data, the master's excepted."""
    master = re.search(r"\((m\d+)\)", d.simdrive("show", reader).splitlines()[0]).group(1)
    media = os.path.join(d.sim_dir, "media")
    return [os.path.join(media, n) for n in sorted(os.listdir(media))
            if n.endswith(".img") and n != master + ".img" and os.path.getsize(os.path.join(media, n)) > 0]


def iso_file(image, name):
    return subprocess.run(["isoinfo", "-R", "-i", image, "-x", name], capture_output=True, timeout=60).stdout


@pytest.mark.parametrize("tool,settings", [("cdrecord", {}), ("cdrdao", {"cdrdao": "on"})])
def test_a_master_cd_copied_onto_two_blank_media(burnerd_factory, tmp_path, tool, settings):
    iso = make_iso(tmp_path, MASTER)
    d = copy_daemon(burnerd_factory, [("create", "--kind", "cd"), ("create", "--kind", "cd")], settings)
    s = session(d)
    assert s.command("setVerify") == "OK "
    lines, reader = start_copy(d, s, 2, "CD-R")
    writer = 1 - reader
    d.simdrive("insert", reader, "--image", str(iso))
    # The writer's loader brings a new blank disc after each eject.
    d.simdrive("autoloader", writer, "on", "--close", "1")
    d.simdrive("stack", writer, "CD-R", 2)
    lines += s.reply_lines()
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    assert lines.count("HINT cdrecord started") == 2, lines
    # Each copy is compared with the master (a data CD, so also after cdrdao).
    assert lines.count("HINT verifying") == 2, lines
    assert f"/dev/scd{reader}" in [r[-2] for r in tool_runs(d, "Didazedez-dummy")], tool_runs(d, "Didazedez-dummy")
    assert any(l.startswith("HINT Track 01:") for l in lines), lines
    history = sessions_lines(d)
    assert len(history) == 2 and all(h.split()[-2:] == ["C", "OK"] for h in history), history
    # Two media were written, each a copy of the master.
    copies = written_media(d, reader)
    assert len(copies) == 2, copies
    for image in copies:
        assert iso_file(image, "/docs/readme.txt") == b"the master\n"
        assert iso_file(image, "/data/random.bin") == MASTER["data/random.bin"]
    runs = [l for l in d.log_text().splitlines() if "Server::run_%sCopy" % tool in l]
    assert len(runs) == 2, runs
    # The master comes out again at the end.
    assert "tray open" in d.simdrive("show", reader).splitlines()[0]
    s.close()


def test_a_copy_onto_a_dvd_is_written_by_growisofs_and_logged_as_cd(burnerd_factory, tmp_path):
    iso = make_iso(tmp_path, MASTER)
    d = copy_daemon(burnerd_factory, [("create", "--kind", "rom"), ("create",)])
    s = session(d)
    lines, reader = start_copy(d, s, 1, "DVD+R")
    assert reader == 0, lines
    d.simdrive("insert", 0, "--image", str(iso))
    insert_when_ejected(d, 1, "DVD+R")
    lines += s.reply_lines()
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    assert "HINT growisofs started" in lines
    runs = [r for r in tool_runs(d, "growisofs-dummy") if r != ["-version"]]
    assert len(runs) == 1 and runs[0][:2] == ["-Z", "/dev/scd1=/dev/scd0"], runs
    history = sessions_lines(d)
    assert len(history) == 1 and history[0].split()[-2:] == ["CD", "OK"], history
    copies = written_media(d, reader)
    assert len(copies) == 1 and iso_file(copies[0], "/docs/readme.txt") == b"the master\n"
    s.close()


def test_a_failed_cdrdao_copy_is_an_error_naming_cdrdao_s_last_error(burnerd_factory, tmp_path):
    iso = make_iso(tmp_path, MASTER)
    d = copy_daemon(burnerd_factory, [("create", "--kind", "cd"), ("create", "--kind", "cd")], {"cdrdao": "on"})
    s = session(d)
    lines, reader = start_copy(d, s, 1, "CD-R")
    writer = 1 - reader
    d.simdrive("insert", reader, "--image", str(iso))
    d.simdrive("fault", writer, "writeerror", "--tool", "cdrdao", "--param", "30")
    insert_when_ejected(d, writer, "CD-R")
    lines += s.reply_lines()
    assert lines[-1] == "ERR cdrdao failed: Writing failed.", lines[-10:]
    history = sessions_lines(d)
    assert len(history) == 1 and history[0].split()[-2] == "C" and history[0].split()[-1] != "OK", history
    # Both drives are free again: a second copy onto a new blank medium works.
    # Closed and empty, as at the start: the daemon's own eject of the empty
    # writer is then the sign to put the blank in.
    for drive in (0, 1):
        d.simdrive("remove", drive, check=False)
        d.simdrive("close", drive)
    lines, reader = start_copy(d, s, 1, "CD-R")
    d.simdrive("insert", reader, "--image", str(iso))
    insert_when_ejected(d, 1 - reader, "CD-R")
    assert s.reply_lines()[-1] == "OK cdrecord success"
    s.close()
