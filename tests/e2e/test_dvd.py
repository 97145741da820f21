"""DVD jobs end to end on the simulated machine: data sessions written with
growisofs onto virtual DVDs and verified, a second session appended, a
rewritable DVD formatted and blanked, and verification that finds a
difference or is cancelled."""

import os
import re
import subprocess

from protocol_session import ProtocolSession

FAST = {"BURNERD_SIM_TIMESCALE": "0"}
WAIT_LIMIT = 120
DVD_WRITER = [("create",)]


def session(d):
    s = ProtocolSession(d, timeout=WAIT_LIMIT)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    return s


def new_session(s, medium):
    assert s.command("newSession") == "OK "
    assert s.command("setRockRidge") == "OK "
    assert s.command(f"setMedium {medium}") == "OK "


def upload_tree(s, files):
    for path, data in files.items():
        s.send_raw(f"putFile {path} {len(data)} 644 1000000\n".encode() + data)
        assert s.reply_lines() == ["OK file stored"], path


def job_lines(s, command):
    s.send(command)
    lines = s.reply_lines()
    assert lines and (lines[-1].startswith("OK ") or lines[-1].startswith("ERR ")), lines[-5:]
    return lines


def dvd_daemon(burnerd_factory, settings=None, env=None, drives=None):
    s = {"ejectOnReservation": "off", "ejectOnDone": "off"}
    s.update(settings or {})
    d = burnerd_factory(env=dict(FAST, **(env or {})), drives=DVD_WRITER if drives is None else drives, settings=s)
    d.wait_for_log("writers = %d" % len(DVD_WRITER if drives is None else drives))
    return d


def sessions_lines(d):
    path = os.path.join(d.log_dir, "sessions")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [l for l in f.read().split("\n") if l]


def disc_file(d, drive, name, session_start=None):
    """A file of the disc's first session, or of the session at that block."""
    image = d.simdrive("image", drive).strip()
    where = ["-T", str(session_start)] if session_start is not None else []
    return subprocess.run(["isoinfo", "-R", "-i", image] + where + ["-x", name], capture_output=True,
                          timeout=60).stdout


def tool_runs(d, tool):
    """The argument lists (without the program) the daemon logged for runs of
    the program whose path ends in `tool`."""
    runs, current = [], None
    for line in d.log_text().splitlines():
        m = re.search(r'Process: "([^"]*)"$', line)
        if m:
            current = [] if m.group(1).endswith(tool) else None
            if current is not None:
                runs.append(current)
            continue
        m = re.search(r'^.*\s\d+: "(.*)"$', line)
        if m and current is not None:
            current.append(m.group(1))
        else:
            current = None
    return runs


def growisofs_args(d):
    # The environment check asks for the version; the writes are the others.
    return [r for r in tool_runs(d, "growisofs-dummy") if r != ["-version"]]


TREE = {"data/random.bin": os.urandom(300000), "readme.txt": b"hello dvd\n"}


def test_a_verified_data_session_on_a_dvd_plus_r_and_a_second_session(burnerd_factory):
    d = dvd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "DVD+R")
    s = session(d)
    new_session(s, "DVD+R")
    upload_tree(s, TREE)
    assert s.command("setVerify") == "OK "
    lines = job_lines(s, "burnSession multi")
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    assert "HINT growisofs started" in lines
    assert "HINT verifying" in lines
    assert any(l.startswith("HINT percentDone") for l in lines[lines.index("HINT verifying"):]), lines
    assert any(l.startswith("MKISOFS ") for l in lines)
    assert not any(l.startswith("ERR") for l in lines[:-1])
    assert disc_file(d, 0, "/data/random.bin") == TREE["data/random.bin"]
    first = growisofs_args(d)
    assert len(first) == 1 and first[0][0] == "-Z" and "-M" not in first[0], first
    history = sessions_lines(d)
    assert len(history) == 1 and history[0].split()[-2:] == ["SD", "OK"], history

    new_session(s, "DVD+R")
    upload_tree(s, {"second.txt": b"two\n"})
    lines = job_lines(s, "burnSession multi")
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    args = growisofs_args(d)
    assert len(args) == 2 and args[1][:2] == ["-M", "/dev/scd0"], args
    # The appended session holds both the new file and the old tree.
    show = d.simdrive("show", 0)
    starts = re.findall(r"session (\d+) track \d+: data start (\d+)", show)
    assert [n for n, _ in starts] == ["1", "2"], show
    last = starts[-1][1]
    assert disc_file(d, 0, "/second.txt", last) == b"two\n"
    assert disc_file(d, 0, "/readme.txt", last) == b"hello dvd\n"
    history = sessions_lines(d)
    assert len(history) == 2 and all(h.split()[-2:] == ["SD", "OK"] for h in history), history
    s.close()


def lines_until(s, text, lines):
    """Reads lines into `lines` until one equals or starts with text."""
    while True:
        line = s.line()
        assert line is not None, lines[-5:]
        lines.append(line)
        assert not line.startswith("ERR "), lines[-8:]
        if line == text or line.startswith(text):
            return lines


def spool_file(d, name):
    for dirpath, _, filenames in os.walk(d.spool_dir):
        if name in filenames:
            return os.path.join(dirpath, name)
    raise AssertionError(f"{name} not in the spool directory")


def test_a_dvd_plus_rw_is_formatted_then_blanked(burnerd_factory):
    d = dvd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "DVD+RW")
    s = session(d)
    new_session(s, "DVD+RW")
    upload_tree(s, {"old.txt": b"old\n"})
    lines = job_lines(s, "burnSession")
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    # A blank DVD+RW is formatted before the first write.
    assert lines.index("HINT dvd-format started") < lines.index("HINT growisofs started"), lines
    assert disc_file(d, 0, "/old.txt") == b"old\n"
    assert s.command("setMedium DVD+RW") == "OK "
    # fast: an empty directory of the daemon's own as the new file system
    # (Burnerd/blank in its runtime directory); all: zeros over the whole disc.
    for mode, target in (("fast", re.escape(d.run_dir) + r"/Burnerd/blank"), ("all", r"/dev/scd0=/dev/zero")):
        lines = job_lines(s, f"blank {mode}")
        assert lines[-1] == "OK cdrecord success", lines[-10:]
        assert "HINT growisofs started" in lines
        run = growisofs_args(d)[-1]
        assert run[0] == "-Z" and run[1] == "/dev/scd0" or mode == "all", run
        assert re.fullmatch(target, run[2] if mode == "fast" else run[1]), run
        # The old file system is gone.
        assert disc_file(d, 0, "/old.txt") == b""
    s.close()


def test_verification_reports_a_changed_byte(burnerd_factory):
    # Simulated time runs in real time here, so the fixation leaves a moment
    # to change the source before it is compared with the disc.
    d = dvd_daemon(burnerd_factory, env={"BURNERD_SIM_TIMESCALE": "1"})
    d.simdrive("insert", 0, "DVD+R")
    d.simdrive("fault", 0, "slowfix", "--tool", "growisofs", "--param", "3")
    s = session(d)
    new_session(s, "DVD+R")
    upload_tree(s, TREE)
    assert s.command("setVerify") == "OK "
    s.send("burnSession")
    lines = lines_until(s, "HINT fixating", [])
    with open(spool_file(d, "random.bin"), "r+b") as f:
        f.seek(1000)
        byte = f.read(1)
        f.seek(1000)
        f.write(bytes([byte[0] ^ 0xFF]))
    lines += s.reply_lines()
    assert lines[-1] == "ERR 1 verify errors", lines[-10:]
    assert any(l.startswith("Didazedez error:") for l in lines), lines
    history = sessions_lines(d)
    assert history and history[-1].split()[-2:] == ["SD", "1_verify_errors"], history
    s.close()


def test_a_cancel_during_verification_ends_it_without_error(burnerd_factory):
    d = dvd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "DVD+R")
    # Didazedez stays silent; without the cancel it would end with an error.
    d.simdrive("fault", 0, "hang", "--tool", "Didazedez", "--param", "8")
    s = session(d)
    new_session(s, "DVD+R")
    upload_tree(s, TREE)
    assert s.command("setVerify") == "OK "
    s.send("burnSession")
    lines = lines_until(s, "HINT verifying", [])
    s.send("cancel")
    lines += s.reply_lines()
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    assert "cancelling Didazedez..." in d.log_text()
    assert sessions_lines(d)[-1].split()[-2:] == ["SD", "OK"]
    s.close()


def make_iso(tmp_path, files):
    tree = tmp_path / "tree"
    for name, data in files.items():
        path = tree / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    iso = tmp_path / "master.iso"
    subprocess.run(["genisoimage", "-quiet", "-R", "-V", "MASTER", "-o", str(iso), str(tree)], check=True,
                   timeout=60)
    return iso


def test_read_image_gives_an_iso_track_identical_to_the_disc(burnerd_factory, tmp_path):
    iso = make_iso(tmp_path, TREE)
    d = dvd_daemon(burnerd_factory, settings={"importImageSupport": "on"}, drives=[("create", "--kind", "cd")])
    d.simdrive("insert", 0, "--image", str(iso))
    s = session(d)
    assert s.command("newSession") == "OK "
    lines = job_lines(s, "readImage")
    assert lines[-1] == "OK readcd success", lines[-10:]
    assert any(l.startswith("HINT percentDone") for l in lines)
    # The session was closed; its iso track holds the disc sector by sector.
    tracks = [os.path.join(p, n) for p, _, names in os.walk(d.spool_dir) for n in names if n.endswith(".iso")]
    assert len(tracks) == 1, tracks
    with open(tracks[0], "rb") as got, open(iso, "rb") as want:
        assert got.read() == want.read()
    s.close()
