"""The virtual drives as processes: simdrive, the -dummy tools and Didazedez.

Every test gets its own state directory and runs the tools with the time
scale 0, so simulated writing takes no real time. The output lines are
checked against the forms the daemon's parsers read (scanf-style patterns
written here as regular expressions)."""

import os
from pathlib import Path
import re
import shutil
import subprocess
import time
import wave

import pytest

BUILD = os.environ.get("BURNERD_BUILD", os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build"))
SIM = os.path.join(BUILD, "simdrives")
DIDAZEDEZ = os.path.join(BUILD, "companions", "didazedez", "Didazedez")
MKISOFS = shutil.which("genisoimage") or shutil.which("mkisofs")
ISOINFO = shutil.which("isoinfo")

pytestmark = pytest.mark.skipif(MKISOFS is None or ISOINFO is None, reason="genisoimage and isoinfo are needed")


def lines(text):
    """Lines as the daemon's line reader cuts them: at LF, CR and backspace."""
    return [l for l in re.split(r"[\r\n\b]", text) if l.strip()]


class Sim:
    def __init__(self, root):
        self.root = root
        self.env = dict(os.environ)
        self.env.update({"BURNERD_SIMDIR": str(root / "state"), "BURNERD_SIM_TIMESCALE": "0",
                         "MKISOFS": MKISOFS, "LC_ALL": "C"})

    def run(self, prog, *args, stdin=None, input=None, check=None, env=None, timeout=120):
        path = os.path.join(SIM, prog) if "/" not in prog else prog
        assert os.path.exists(path), path + " is not built"
        p = subprocess.run([path, *map(str, args)], stdin=stdin, input=input, capture_output=True,
                           env=env or self.env, timeout=timeout)
        p.out = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
        p.lines = lines(p.out)
        if check is not None:
            assert (p.returncode == 0) == check, f"{prog} {args}: rc {p.returncode}\n{p.out}"
        return p

    def simdrive(self, *args):
        return self.run("simdrive", *args, check=True).stdout.decode().strip()

    def cdrecord(self, *args, **kw):
        return self.run("cdrecord-dummy", *args, **kw)

    def iso(self, tree, *extra):
        out = self.root / f"img{len(list(self.root.glob('img*.iso')))}.iso"
        with open(out, "wb") as f:
            subprocess.run([MKISOFS, "-quiet", "-R", "-J", *extra, str(tree)], stdout=f, check=True)
        return out

    def burn_on_the_fly(self, tree, dev="0,0,0", *extra, mkisofs_extra=()):
        """What the daemon does: measure with -print-size, then pipe mkisofs into cdrecord."""
        size = int(subprocess.run([MKISOFS, "-quiet", "-print-size", "-R", "-J", *mkisofs_extra, str(tree)],
                                  capture_output=True, check=True).stdout.split()[-1])
        mk = subprocess.Popen([MKISOFS, "-quiet", "-R", "-J", *mkisofs_extra, str(tree)], stdout=subprocess.PIPE)
        args = [f"dev={dev}", "gracetime=2", *extra, "speed=8", "-v", f"tsize={size}s", "-waiti"]
        if size < 512:
            args.append(f"padsize={512 - size}s")
        p = self.cdrecord(*args, "-data", "-", stdin=mk.stdout)
        mk.stdout.close()
        mk.wait(timeout=60)
        return p, size

    def read(self, drive, *extra):
        return self.run("simdrive", "read", drive, *extra, check=True).stdout


@pytest.fixture
def sim(tmp_path):
    s = Sim(tmp_path)
    s.simdrive("create")               # 0: DVD writer at 0,0,0, /dev/scd0
    s.simdrive("create", "--kind", "cd")  # 1: CD writer at 0,1,0, /dev/scd1
    return s


@pytest.fixture
def tree(tmp_path):
    t = tmp_path / "tree"
    (t / "docs" / "deep").mkdir(parents=True)
    (t / "readme.txt").write_text("hello virtual disc\n")
    (t / "docs" / "deep" / "notes.txt").write_text("notes " * 500)
    (t / "docs" / "random.bin").write_bytes(os.urandom(3 * 1024 * 1024 + 123))
    # The first read of a new file or directory moves its access time
    # (relatime), which Rock Ridge records: read everything once, so that two
    # image runs over the tree see the same times.
    for root, _, files in os.walk(t):
        for name in files:
            (Path(root) / name).read_bytes()
    return t


def without_volume_dates(image):
    """The image with the dates of its volume descriptors blanked: two
    genisoimage runs over one tree differ only there (the time they ran)."""
    data = bytearray(image)
    sector = 16
    while (sector + 1) * 2048 <= len(data) and data[sector * 2048] != 255:
        base = sector * 2048
        data[base + 813:base + 881] = b"0" * 68
        sector += 1
    return bytes(data)


def first(pattern, ls):
    rx = re.compile(pattern)
    for i, l in enumerate(ls):
        if rx.search(l):
            return i
    return -1


# --- CD writing ------------------------------------------------------------

def test_cd_written_on_the_fly_holds_exactly_the_image(sim, tree):
    sim.simdrive("insert", 0, "CD-R")
    iso = sim.iso(tree)
    p, size = sim.burn_on_the_fly(tree, "0,0,0", "-multi")
    assert p.returncode == 0, p.out
    # The burn ran genisoimage again, perhaps in another second.
    assert without_volume_dates(sim.read(0)) == without_volume_dates(iso.read_bytes())
    listing = subprocess.run([ISOINFO, "-i", sim.simdrive("image", 0), "-R", "-f"], capture_output=True,
                             text=True, check=True).stdout.split()
    assert {"/readme.txt", "/docs/deep/notes.txt", "/docs/random.bin"} <= set(listing)

    # The lines the daemon's cdrecord parser reads, in the order it needs them.
    ls = p.lines
    blocks = [re.match(r"^Blocks total: (\d+) Blocks current: (\d+) Blocks remaining: (-?\d+)", l) for l in ls]
    blocks = [m for m in blocks if m]
    assert len(blocks) == 1
    total, current, remaining = map(int, blocks[0].groups())
    assert (total, current, remaining) == (359849, 359849, 359849 - size)
    order = [
        r"^Track 01: data +\d+ MB",
        r"^Current Secsize: 2048$",
        r"^Blocks total: ",
        r"^Starting to write CD/DVD at speed 8\.0 in real TAO mode for multi session\.$",
        r"Last chance to quit",
        r"^Track 01: +\d+ of +\d+ MB written \(fifo +\d+%\)",
        r"^Fixating\.\.\.$",
        r"^Fixating time: +[0-9.]+s$",
    ]
    where = [first(rx, ls) for rx in order]
    assert all(w >= 0 for w in where), list(zip(order, where))
    assert where == sorted(where)
    assert re.search(r"Driver flags *:.*BURNFREE", p.out)
    progress = [re.match(r"^Track 01: +(\d+) of +(\d+) MB written", l) for l in ls]
    progress = [tuple(map(int, m.groups())) for m in progress if m]
    mb = (size * 2048) >> 20
    assert progress[-1] == (mb, mb)  # the finished track, so the daemon can add it up
    assert all(w <= t for w, t in progress)


def test_second_session_with_multi_and_msinfo_shows_both_sessions(sim, tree, tmp_path):
    sim.simdrive("insert", 1, "CD-R")
    p, size = sim.burn_on_the_fly(tree, "/dev/scd1", "-multi")
    assert p.returncode == 0, p.out
    ms = sim.cdrecord("dev=/dev/scd1", "-msinfo", check=True).stdout.decode().split()
    start, nxt = map(int, ms[-1].split(","))
    assert start == 0 and nxt > size
    second = tmp_path / "second"
    second.mkdir()
    (second / "added.txt").write_text("second session\n")
    image = sim.simdrive("image", 1)
    p2, _ = sim.burn_on_the_fly(second, "0,1,0", mkisofs_extra=("-C", f"{start},{nxt}", "-M", image))
    assert p2.returncode == 0, p2.out
    toc = sim.cdrecord("dev=0,1,0", "-toc", check=True).lines
    tracks = [re.match(r"^track: *(\d+) lba: *(\d+)", l) for l in toc]
    tracks = [tuple(map(int, m.groups())) for m in tracks if m]
    assert tracks == [(1, 0), (2, nxt)]
    assert first(r"^track:lout lba: +\d+", toc) > 0
    listing = subprocess.run([ISOINFO, "-i", image, "-T", str(nxt), "-R", "-f"], capture_output=True, text=True,
                             check=True).stdout.split()
    assert "/added.txt" in listing and "/readme.txt" in listing
    # mkisofs-dummy lets "-M" name the drive itself, as the daemon passes it.
    third = subprocess.run([os.path.join(SIM, "mkisofs-dummy"), "-quiet", "-print-size", "-R", "-C", f"{start},{nxt}",
                            "-M", "0,1,0", str(second)], capture_output=True, env=sim.env)
    assert third.returncode == 0 and int(third.stdout.split()[-1]) > 0, third.stderr
    # Closed now (no -multi the second time): no further session offset.
    assert sim.cdrecord("dev=0,1,0", "-msinfo").returncode != 0


def test_blank_fast_empties_a_cd_rw_and_refuses_a_cd_r(sim, tree):
    sim.simdrive("insert", 1, "CD-RW")
    assert sim.burn_on_the_fly(tree, "0,1,0")[0].returncode == 0
    assert first(r"^track: +1 lba:", sim.cdrecord("dev=0,1,0", "-toc").lines) >= 0
    atip = sim.cdrecord("dev=0,1,0", "-atip", check=True)
    assert "Is erasable" in atip.out and re.search(r"Manuf\. index: \d+", atip.out)
    p = sim.cdrecord("dev=0,1,0", "blank=fast", "gracetime=2", "speed=4", "-v", check=True)
    assert first(r"^Starting to write CD/DVD at speed 4", p.lines) >= 0
    toc = sim.cdrecord("dev=0,1,0", "-toc")
    assert toc.returncode != 0 and "Cannot read TOC header" in toc.out
    assert first(r"^track:", toc.lines) < 0
    ms = sim.cdrecord("dev=0,1,0", "-msinfo")
    assert not re.search(r"^\d+,\d+$", ms.out, re.M)
    assert "CD-RW blank" in sim.simdrive("show", 1)
    # The blanked disc takes a new first session at block 0.
    assert sim.burn_on_the_fly(tree, "0,1,0")[0].returncode == 0
    assert sim.read(1)[16 * 2048:16 * 2048 + 6] == b"\x01CD001"
    assert re.search(r"^track: +1 lba: +0 ", sim.cdrecord("dev=0,1,0", "-toc").out, re.M)

    sim.simdrive("remove", 1, "--discard")
    sim.simdrive("insert", 1, "CD-R")
    bad = sim.cdrecord("dev=0,1,0", "blank=fast")
    assert bad.returncode != 0
    assert re.search(r"Sense Code: 0x30 Qual 0x05 \(cannot write medium - incompatible format\)", bad.out)
    help_ = sim.cdrecord("dev=0,1,0", "blank=help")
    assert help_.returncode != 0 and "fast" in help_.out and "session" in help_.out


def make_wav(path, frames):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(bytes((i * 7) & 255 for i in range(frames * 4)))


def test_audio_cd_in_dao_with_track_info(sim, tmp_path):
    sim.simdrive("insert", 1, "CD-R")
    make_wav(tmp_path / "track001.wav", 44100)        # 1 s: 176400 bytes = 75 sectors
    make_wav(tmp_path / "track002.wav", 1000)         # not a whole sector: -pad fills it
    (tmp_path / "track001.inf").write_text("Tracktitle=\t'First Song'\nPerformer=\t'Band'\n")
    p = sim.cdrecord("dev=0,1,0", "gracetime=2", "speed=4", "-v", "-pad", "-dao", "-text", "-useinfo",
                     tmp_path / "track001.wav", tmp_path / "track002.wav", check=True)
    assert [first(rf"^Track 0{n}: audio +\d+ MB", p.lines) >= 0 for n in (1, 2)] == [True, True]
    assert "SAO mode for single session" in p.out
    assert "Cannot open" in p.out  # track002.inf is missing: a warning, not an error
    toc = sim.cdrecord("dev=0,1,0", "-toc", check=True).out
    assert re.search(r"^track: +1 lba: +0 .*control: 0", toc, re.M)
    assert re.search(r"^track: +2 lba: +\d+ ", toc, re.M)
    with wave.open(str(tmp_path / "track001.wav")) as w:
        pcm = w.readframes(w.getnframes())
    assert sim.read(1, "--track", 1) == pcm
    assert len(sim.read(1, "--track", 2)) == 2 * 2352  # 4000 bytes padded to whole sectors
    assert "title 'First Song' performer 'Band'" in sim.simdrive("show", 1)
    odd = sim.cdrecord("dev=0,1,0", tmp_path / "track002.wav")  # closed disc now, and no -pad
    assert odd.returncode != 0


# --- DVD writing -----------------------------------------------------------

def test_dvd_plus_r_written_with_growisofs_holds_the_image(sim, tree):
    sim.simdrive("insert", 0, "DVD+R")
    info = sim.run("dvd+rw-mediainfo-dummy", "/dev/scd0", check=True).out
    assert "Mounted Media:         1Bh, DVD+R" in info and re.search(r"Disc status: +blank", info)
    no_session = sim.run("growisofs-dummy", "-M", "/dev/scd0", "-use-the-force-luke=notray", "-R", tree)
    assert no_session.returncode != 0 and "you most likely want to use -Z option" in no_session.out
    iso = sim.iso(tree)
    p = sim.run("growisofs-dummy", "-Z", f"/dev/scd0={iso}", "-use-the-force-luke=notray", "-speed=4", check=True)
    assert sim.read(0) == iso.read_bytes()
    progress = [re.match(r"^\s*(\d+)/(\d+) \(", l) for l in p.lines]
    progress = [tuple(map(int, m.groups())) for m in progress if m]
    assert progress and progress[-1] == (iso.stat().st_size, iso.stat().st_size)
    assert first(r"closing session|writing lead-out", p.lines) > first(r"^\s*\d+/\d+ \(", p.lines)
    assert "reloading tray" not in p.out  # notray was asked for
    info = sim.run("dvd+rw-mediainfo-dummy", "/dev/scd0", check=True).out
    assert re.search(r"Disc status: +appendable", info)

    # A second session from a data tree through MKISOFS, as the daemon starts it.
    more = tree.parent / "more"
    more.mkdir()
    (more / "big.bin").write_bytes(os.urandom(12 * 1024 * 1024))
    p2 = sim.run("growisofs-dummy", "-M", "/dev/scd0", "-use-the-force-luke=notray", "-R", "-gui", "-verbose",
                 more, check=True)
    cm = re.search(r" -C (\d+),(\d+)", p2.out)
    assert cm, p2.out
    assert re.search(r"^\s*\d+\.\d+% done", p2.out, re.M)  # mkisofs' own progress passes through
    start = int(cm.group(2))
    listing = subprocess.run([ISOINFO, "-i", sim.simdrive("image", 0), "-T", str(start), "-R", "-f"],
                             capture_output=True, text=True, check=True).stdout.split()
    assert "/big.bin" in listing and "/readme.txt" in listing


def test_dvd_plus_rw_format_grow_and_blank(sim, tree):
    sim.simdrive("insert", 0, "DVD+RW")
    p = sim.run("dvd+rw-format-dummy", "-force", "/dev/scd0", check=True)
    pct = [float(m.group(1)) for m in (re.match(r"^\* formatting ([0-9.]+)", l) for l in p.lines) if m]
    assert pct and pct == sorted(pct) and pct[-1] == 100.0
    sim.run("growisofs-dummy", "-Z", "/dev/scd0", "-R", tree, check=True)
    more = tree.parent / "grow"
    more.mkdir()
    (more / "late.txt").write_text("grown\n")
    sim.run("growisofs-dummy", "-M", "/dev/scd0", "-R", more, check=True)
    # Grown in place: the volume at block 0 shows both.
    listing = subprocess.run([ISOINFO, "-i", sim.simdrive("image", 0), "-R", "-f"], capture_output=True, text=True,
                             check=True).stdout.split()
    assert "/late.txt" in listing and "/readme.txt" in listing
    blank = sim.run("growisofs-dummy", "-Z", "/dev/scd0=/dev/zero", "-use-the-force-luke", check=True)
    assert "reloading tray" in blank.out
    info = sim.run("dvd+rw-mediainfo-dummy", "/dev/scd0", check=True).out
    assert re.search(r"Disc status: +blank", info)


@pytest.mark.parametrize("kind,expect", [
    ("DVD+RW", "1Ah, DVD+RW"), ("DVD+R", "1Bh, DVD+R"), ("DVD+R_DL", "2Bh, DVD+R D"), ("DVD-RAM", "DVD-RAM"),
    ("DVD-RW", "DVD-RW"), ("DVD-R", "DVD-R Sequential"), ("CD-R", "non-DVD media mounted"),
])
def test_mediainfo_names_the_medium_as_the_daemon_reads_it(sim, kind, expect):
    sim.simdrive("insert", 0, kind)
    p = sim.run("dvd+rw-mediainfo-dummy", "/dev/scd0")
    assert expect in p.out
    assert (p.returncode == 0) == kind.startswith("DVD")
    if kind.startswith("DVD"):
        assert re.search(r"Track State: +blank", p.out)


# --- Queries ---------------------------------------------------------------

def tur_sense(text):
    """The sense of TEST UNIT READY in a -V trace: (asc, ascq) or None when it finished cleanly."""
    ls = lines(text)
    i = first(r"^CDB: +00 00 00 00 00 00", ls)
    assert i >= 0, text
    for l in ls[i + 1:]:
        m = re.match(r"^Sense Code: 0x([0-9A-F]+) Qual 0x([0-9A-F]+) \((.*)\)", l)
        if m:
            return int(m.group(1), 16), int(m.group(2), 16), m.group(3)
        if l.startswith("cmd finished"):
            return None
    return None


@pytest.mark.parametrize("setup,expect", [
    ([], None),
    ([("open", 1)], (0x3A, 0x02, "medium not present - tray open")),
    ([("remove", 1)], (0x3A, 0x01, "medium not present - tray closed")),
    ([("fault", 1, "becomingready")], (0x04, 0x01, "logical unit is in process of becoming ready")),
    ([("fault", 1, "nomedium")], (0x3A, 0x01, "medium not present - tray closed")),
])
def test_inquiry_with_scsi_trace_reports_the_drive_state(sim, setup, expect):
    sim.simdrive("insert", 1, "CD-R")
    for step in setup:
        sim.simdrive(*step)
    p = sim.cdrecord("dev=0,1,0", "-inq", "-V", check=True)
    assert tur_sense(p.out) == expect
    fields = dict(re.findall(r"^(Vendor_info|Identifikation|Revision) *: '([^']*)'", p.out, re.M))
    assert [fields[k].rstrip() for k in ("Vendor_info", "Identifikation", "Revision")] == ["BURNERD", "SIM CD-RW 48X",
                                                                                           "1.00"]
    if expect and expect[0] == 0x3A or expect == (0x04, 0x01, "logical unit is in process of becoming ready"):
        # The fault fired once; the next inquiry is clean again.
        if setup[0][0] == "fault":
            assert tur_sense(sim.cdrecord("dev=0,1,0", "-inq", "-V").out) is None


@pytest.mark.parametrize("kind,present,absent", [
    ("dvd", ["Does write CD-R ", "Does write CD-RW", "Does read DVD", "Does write DVD-R ", "Does write DVD-RAM "], []),
    ("cd", ["Does write CD-R ", "Does write CD-RW"], ["Does read DVD", "Does write DVD-R ", "Does write DVD-RAM "]),
    ("rom", [], ["Does write CD-R ", "Does write CD-RW", "Does read DVD"]),
])
def test_prcap_lines_give_the_detected_capabilities(tmp_path, kind, present, absent):
    s = Sim(tmp_path)
    s.simdrive("create", "--kind", kind)
    out = s.cdrecord("dev=0,0,0", "-prcap", check=True).out
    for t in present:
        assert t in out, t
    for t in absent:
        assert t not in out, t


def test_scanbus_help_and_version_lines(sim):
    scan = sim.cdrecord("-scanbus", check=True).lines
    drives = [l for l in scan if "CD-ROM" in l or "WORM" in l]
    assert len(drives) == 2
    addresses = [re.match(r"^\s*([0-9][0-9,]*)", l).group(1) for l in drives]
    assert addresses == ["0,0,0", "0,1,0"]
    assert "'SIM DVD+-RW 16X '" in drives[0]  # a name with DVD+ gives DVD+R and DVD+RW
    help_ = sim.cdrecord("-help").out
    assert "gracetime=#" in help_ and "-tao" in help_
    version = [l for l in sim.cdrecord("-version", check=True).lines if "Copyright" in l[1:]]
    words = version[0].split()
    assert "dvd" not in words[0].lower() and "dvd" not in words[1]
    g = sim.run("growisofs-dummy", "-version", check=True).lines[0]
    m = re.search(r"version (\d+)\.(\d+)", g)
    assert "growisofs by" in g and (int(m.group(1)), int(m.group(2))) >= (5, 10)


# --- Faults ----------------------------------------------------------------

@pytest.mark.parametrize("fault,param,expect", [
    ("pca", 0, r"Sense Code: 0x73 Qual 0x03 \(power calibration area error\)"),
    ("writeerror", 30, r"Sense Code: 0x0C Qual 0x00 \(write error\)"),
    ("vanish", 40, r"No such device or address\. Cannot send SCSI cmd via ioctl"),
    ("nofit", 0, r"may not fit on current disk"),
])
def test_armed_write_faults_fail_with_the_lines_the_daemon_reads(sim, tree, fault, param, expect):
    sim.simdrive("insert", 1, "CD-R")
    sim.simdrive("fault", 1, fault, "--param", param)
    p, _ = sim.burn_on_the_fly(tree, "0,1,0")
    assert p.returncode != 0
    assert re.search(expect, p.out), p.out
    if fault == "nofit":
        assert first("may not fit", p.lines) < first("Last chance to quit", p.lines)
    if fault in ("writeerror", "vanish"):
        assert "damaged" in sim.simdrive("show", 1)
        again = sim.cdrecord("dev=0,1,0", "-data", sim.iso(tree))
        assert "Cannot read first writable address" in again.out
    if fault == "pca":
        # Fired once: the retry after eject and load writes the disc.
        sim.cdrecord("dev=0,1,0", "-eject", check=True)
        sim.cdrecord("dev=0,1,0", "-load", check=True)
        assert sim.burn_on_the_fly(tree, "0,1,0")[0].returncode == 0


@pytest.mark.parametrize("source", ["stdin", "file"])
def test_write_error_leaves_exactly_the_sectors_before_it(sim, tree, source):
    # At speed 1 a step is 75 sectors, written in pieces as it arrives; the
    # error falls some steps in. Before it the disc holds the image, from it
    # on nothing at all.
    sim.simdrive("insert", 1, "CD-R")
    sim.simdrive("fault", 1, "writeerror", "--param", 30)
    iso = sim.iso(tree)
    data = iso.read_bytes()
    blocks = len(data) // 2048
    args = ["dev=0,1,0", "gracetime=0", "speed=1", "-data"]
    if source == "stdin":
        with open(iso, "rb") as f:
            p = sim.cdrecord(*args[:-1], f"tsize={blocks}s", "-data", "-", stdin=f)
    else:
        p = sim.cdrecord(*args, iso)
    assert p.returncode != 0 and "A write error occured." in p.out
    written = blocks * 30 // 100
    assert f"error after {written * 2048} bytes" in p.out
    with open(sim.simdrive("image", 1), "rb") as f:
        on_disc = f.read()
    assert len(on_disc) == written * 2048
    assert on_disc == data[:written * 2048]


def test_a_medium_too_small_may_not_fit_unless_overburning(sim, tree):
    sim.simdrive("insert", 1, "CD-R", "--blocks", 1000)
    p, size = sim.burn_on_the_fly(tree, "0,1,0")
    assert size > 1000 and p.returncode != 0 and "may not fit on current disk" in p.out
    ok, _ = sim.burn_on_the_fly(tree, "0,1,0", "-overburn")
    assert "may not fit on current disk" in ok.out and "Overburning active" in ok.out
    assert ok.returncode == 0, ok.out


def test_tray_that_does_not_open_and_vanishing_device(sim):
    sim.simdrive("insert", 1, "CD-R")
    sim.simdrive("fault", 1, "traystuck")
    p = sim.cdrecord("dev=0,1,0", "-eject")
    assert p.returncode != 0 and "(medium removal prevented)" in p.out
    assert "tray closed" in sim.simdrive("show", 1)
    sim.simdrive("fault", 1, "vanish", "--count", 2)
    for _ in range(2):
        assert "No such device" in sim.cdrecord("dev=0,1,0", "-inq", "-V").out
    assert "No such device" not in sim.cdrecord("dev=0,1,0", "-inq", "-V").out
    assert sim.run("growisofs-dummy", "-Z", "/dev/nothing=/dev/zero").out.startswith(":-( unable to open64(")


def test_slow_fixation_and_hanging_tool(sim, tree):
    sim.simdrive("insert", 1, "CD-R")
    sim.simdrive("fault", 1, "slowfix", "--param", 700)
    p, _ = sim.burn_on_the_fly(tree, "0,1,0")
    assert p.returncode == 0 and re.search(r"^Fixating time: +700\.000s$", p.out, re.M)
    sim.simdrive("fault", 1, "hang", "--param", 1, "--tool", "cdrecord")
    hung = sim.cdrecord("dev=0,1,0", "-toc")
    assert hung.returncode != 0 and "track:" not in hung.out
    assert sim.cdrecord("dev=0,1,0", "-toc").returncode == 0


def test_autoloader_burns_a_stack_unattended(sim, tree):
    sim.simdrive("autoloader", 1, "on", "--close", 0)
    sim.simdrive("stack", 1, "CD-R", 2)
    sim.simdrive("open", 1)
    burned = []
    for _ in range(2):
        # The job's start: eject, then wait for a medium (inquiries).
        sim.cdrecord("dev=0,1,0", "-eject", check=True)
        assert tur_sense(sim.cdrecord("dev=0,1,0", "-inq", "-V").out) is None
        assert sim.burn_on_the_fly(tree, "0,1,0")[0].returncode == 0
        # Verification reloads the tray: the written disc must stay in.
        sim.cdrecord("dev=0,1,0", "-eject", check=True)
        sim.cdrecord("dev=0,1,0", "-load", check=True)
        assert "CD-R complete" in sim.simdrive("show", 1)
        burned.append(re.search(r"\((m\d+)\)", sim.simdrive("show", 1)).group(1))
        sim.cdrecord("dev=0,1,0", "-eject", check=True)
    assert len(set(burned)) == 2
    sim.cdrecord("dev=0,1,0", "-eject", check=True)
    show = sim.simdrive("show", 1)
    assert "taken out: " + " ".join(burned) in show
    # Stack empty: the tray stays open, the drive reports no medium.
    assert tur_sense(sim.cdrecord("dev=0,1,0", "-inq", "-V").out)[:2] == (0x3A, 0x02)


# --- Disc copy -------------------------------------------------------------

def test_cdrdao_copy_between_two_drives(sim, tree):
    iso = sim.iso(tree)
    sim.simdrive("create", "--kind", "rom")  # 2: reader at 0,2,0
    sim.simdrive("insert", 2, "--image", iso)
    sim.simdrive("insert", 1, "CD-R")
    p = sim.run("cdrdao-dummy", "copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver",
                "generic-mmc", "--speed", 8, "-v", 2, "--source-device", "0,2,0", "--device", "0,1,0", check=True)
    assert [m.groups() for m in (re.match(r"^\s*(\d+)\s+DATA\s+(\d+)", l) for l in p.lines) if m] == [("1", "4")]
    wrote = [tuple(map(int, m.groups())) for m in
             (re.match(r"^Wrote (\d+) of (\d+) MB \(Buffer (\d+)%", l) for l in p.lines) if m]
    assert wrote and wrote[-1][0] == wrote[-1][1] and all(b == 100 for _, _, b in wrote)
    assert sim.read(1) == iso.read_bytes()
    second = sim.run("cdrdao-dummy", "copy", "-n", "--source-device", "0,2,0", "--device", "0,1,0")
    assert second.returncode != 0 and "not empty" in second.out

    # The cdrecord copy reads the reader's device file, sized by its volume descriptor.
    sim.simdrive("remove", 1, "--discard")
    sim.simdrive("insert", 1, "CD-R")
    p = sim.cdrecord("dev=0,1,0", "gracetime=2", "speed=8", "-v", "-isosize", "/dev/scd2", check=True)
    assert re.search(r"^Blocks total: 359849 Blocks current: 359849 Blocks remaining: (\d+)", p.out, re.M)
    assert sim.read(1) == iso.read_bytes()
    sim.simdrive("remove", 1, "--discard")
    sim.simdrive("insert", 1, "CD-R")
    sim.simdrive("open", 2)
    empty = sim.cdrecord("dev=0,1,0", "-isosize", "/dev/scd2")
    assert empty.returncode != 0 and "No disk in '/dev/scd2'" in empty.out


# --- Didazedez ---------------------------------------------------------------

def test_didazedez_passes_a_good_disc_and_reports_a_changed_byte(sim, tree):
    sim.simdrive("insert", 1, "CD-R")
    p, _ = sim.burn_on_the_fly(tree, "0,1,0", mkisofs_extra=("-preparer", "Key: abc, Burnerd Pro 2.7.3"))
    assert p.returncode == 0
    hdr = sim.run("Didazedez-dummy", "-readISOHeader", 0, "/dev/scd1", check=True)
    assert "preparer ID = Key: abc, Burnerd Pro 2.7.3" in hdr.lines
    good = sim.run("Didazedez-dummy", "maxSpeed=8", tree, "/dev/scd1", check=True)
    assert re.match(r"^\d+ MB total$", good.lines[0])
    assert any(re.match(r"^\d+ MB, \d+", l) for l in good.lines)
    assert not [l for l in good.lines if l.startswith("error:")]

    target = tree / "docs" / "random.bin"
    data = bytearray(target.read_bytes())
    data[1000000] ^= 0x01
    target.write_bytes(bytes(data))
    bad = sim.run("Didazedez-dummy", tree, "/dev/scd1")
    errors = [l for l in bad.lines if l.startswith("error:")]
    assert bad.returncode != 0
    assert errors == ["error: docs/random.bin: contents differ at byte 1000000"]
    (tree / "new.txt").write_text("not on the disc\n")
    worse = sim.run("Didazedez-dummy", tree, "/dev/scd1")
    assert len([l for l in worse.lines if l.startswith("error:")]) == 2

    # The real program compares image files the same way.
    iso = sim.iso(tree)
    assert sim.run(DIDAZEDEZ, tree, iso, check=True).returncode == 0
    empty = sim.run("Didazedez-dummy", tree, "/dev/scd0")  # drive 0 holds no medium
    assert empty.returncode != 0 and "No medium found" in empty.lines[-1]
    assert not [l for l in empty.lines if l.startswith("error:")]


@pytest.mark.parametrize("runtime_dir", [False, True], ids=["tmp", "daemon's runtime directory"])
def test_didazedez_ends_when_the_cancel_marker_appears(sim, tree, tmp_path, runtime_dir):
    """The marker is looked for where the daemon puts it: in the directory
    BURNERD_RUNTIME_DIR names, or in /tmp when Didazedez runs by hand."""
    sim.simdrive("insert", 1, "CD-R")
    assert sim.burn_on_the_fly(tree, "0,1,0")[0].returncode == 0
    env = dict(sim.env, BURNERD_SIM_TIMESCALE="1")  # really read at 1x: about 20 s for the tree
    env.pop("BURNERD_RUNTIME_DIR", None)
    marker_dir = "/tmp"
    if runtime_dir:
        marker_dir = str(tmp_path / "run")
        os.mkdir(marker_dir, 0o700)
        env["BURNERD_RUNTIME_DIR"] = marker_dir
    proc = subprocess.Popen([os.path.join(SIM, "Didazedez-dummy"), "maxSpeed=1", str(tree), "/dev/scd1"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    marker = f"{marker_dir}/Brncancel-{proc.pid}"
    try:
        assert " MB total" in proc.stdout.readline()
        open(marker, "w").close()
        out, _ = proc.communicate(timeout=120)
    finally:
        proc.kill()
        proc.wait()
        if os.path.exists(marker):
            os.unlink(marker)
    assert proc.returncode == 4 and "cancelled" in out
    assert not os.path.exists(marker)


@pytest.mark.parametrize("prog,args", [
    ("cdrecord-dummy", ["-frobnicate"]),
    ("cdrecord-dummy", ["dev=0,0,0", "speed=fast", "-"]),
    ("cdrecord-dummy", ["dev=0,0,0", "blank=everything"]),
    ("cdrecord-dummy", ["dev=9,9,9", "-inq"]),
    ("cdrecord-dummy", []),
    ("growisofs-dummy", ["-Z"]),
    ("growisofs-dummy", ["/dev/scd0"]),
    ("growisofs-dummy", ["-Z", "/dev/scd0=img.iso", "somedir"]),
    ("dvd+rw-format-dummy", []),
    ("dvd+rw-mediainfo-dummy", []),
    ("cdrdao-dummy", ["burn"]),
    ("cdrdao-dummy", ["copy", "--device", "0,0,0"]),
    ("Didazedez-dummy", ["-readISOHeader", "x", "/dev/scd0"]),
    ("Didazedez-dummy", ["maxSpeed=fast", "a", "b"]),
    ("Didazedez-dummy", ["only-one"]),
    ("simdrive", ["insert", "0", "LP"]),
    ("simdrive", ["fault", "0", "meteor"]),
    ("simdrive", ["frobnicate"]),
])
def test_bad_arguments_end_with_a_message_and_a_failure(sim, prog, args):
    p = sim.run(prog, *args)
    assert p.returncode != 0 and p.out.strip()


def read_until(proc, text, limit=60):
    """Reads the process output until `text` shows up (or the output ends)."""
    seen = b""
    deadline = time.monotonic() + limit
    while text.encode() not in seen and time.monotonic() < deadline:
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return seen.decode(errors="replace")


@pytest.mark.parametrize("grace,stop_at,state", [
    (30, "Last chance to quit", "CD-R blank"),  # still counting down: nothing happened to the disc
    (0, "MB written", "CD-R damaged"),          # the laser was on
])
def test_terminated_write_spoils_the_disc_only_once_writing_began(sim, tree, grace, stop_at, state):
    sim.simdrive("insert", 1, "CD-R")
    iso = sim.iso(tree)
    env = dict(sim.env, BURNERD_SIM_TIMESCALE="1")  # real time: the grace time and 1x writing last long
    proc = subprocess.Popen([os.path.join(SIM, "cdrecord-dummy"), "dev=0,1,0", f"gracetime={grace}", "speed=1",
                             "-data", str(iso)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        assert stop_at in read_until(proc, stop_at)
        proc.terminate()
        proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode != 0
    assert state in sim.simdrive("show", 1)


def test_readcd_reads_sectors_like_the_daemon_asks(sim, tree, tmp_path):
    iso = sim.iso(tree)
    sim.simdrive("insert", 1, "--image", iso)
    head = tmp_path / "head"
    sim.run("readcd-dummy", "dev=0,1,0", "speed=8", "sectors=0-1", f"f={head}", check=True)
    assert head.read_bytes() == iso.read_bytes()[:2048]
    # Sectors 0 to 32 on standard output: the volume descriptor tells the size.
    p = sim.run("readcd-dummy", "dev=0,1,0", "speed=8", "sectors=0-33", "f=-", check=True)
    pvd = p.stdout[16 * 2048:17 * 2048]
    assert pvd[0] == 1 and pvd[1:6] == b"CD001"
    size = int.from_bytes(pvd[80:84], "little")
    whole = sim.run("readcd-dummy", "dev=0,1,0", f"sectors=0-{size}", "f=-", check=True).stdout
    assert whole == iso.read_bytes()[:size * 2048]
    beyond = sim.run("readcd-dummy", "dev=0,1,0", f"sectors=0-{size + 100}", "f=-")
    assert beyond.returncode != 0 and "(logical block address out of range)" in beyond.out
    sim.simdrive("remove", 1)
    empty = sim.run("readcd-dummy", "dev=0,1,0", "f=-")
    assert empty.returncode != 0 and "medium not present" in empty.out


def growisofs_error(out):
    """What the daemon makes of growisofs' sad lines: (thrown text, last error)."""
    last = ""
    for l in lines(out):
        if l.startswith(":-( unable to open64("):
            return "unable to open", last
        if l.startswith(":-(") and "aborting..." in l[1:]:
            return l, last
        if l.startswith(":-( ") or l.startswith(":-[ "):
            last = l[4:]
        if "you most likely want to use -Z option" in l:
            return l, last
    return None, last


@pytest.mark.parametrize("medium,setup,args,rc,thrown,last", [
    ("DVD+R", [], ["-M", "/dev/scd0", "x"], 2, "you most likely want to use -Z option", None),
    ("DVD+R", [("fault", 0, "writeerror", "--param", 50)], ["-Z", "/dev/scd0=IMG"], 5, None,
     "write failed: Input/output error"),
    ("DVD+R", [("fault", 0, "pca")], ["-Z", "/dev/scd0=IMG"], 1, "aborting...", None),
    ("DVD+R", [("fault", 0, "vanish")], ["-Z", "/dev/scd0=IMG"], 1, "unable to open", None),
    ("CD-R", [], ["-Z", "/dev/scd0=IMG"], 1, None, "media is not recognized as recordable DVD"),
    ("DVD-R --blocks 50", [], ["-Z", "/dev/scd0=IMG"], 1, "to be written", None),
])
def test_growisofs_failures_read_as_the_daemon_reads_them(sim, tree, medium, setup, args, rc, thrown, last):
    sim.simdrive("insert", 0, *medium.split())
    for s in setup:
        sim.simdrive(*s)
    iso = sim.iso(tree)
    p = sim.run("growisofs-dummy", *[a.replace("IMG", str(iso)) for a in args], "-use-the-force-luke=notray")
    assert p.returncode == rc, p.out
    got_thrown, got_last = growisofs_error(p.out)
    if thrown is None:
        assert got_thrown is None, p.out
    else:
        assert got_thrown is not None and thrown in got_thrown, p.out
    if last is not None:
        assert last in got_last, p.out


def test_growisofs_on_written_once_media_and_format_refusals(sim, tree):
    sim.simdrive("insert", 0, "DVD-R")
    iso = sim.iso(tree)
    sim.run("growisofs-dummy", "-Z", f"/dev/scd0={iso}", "-dvd-compat", check=True)
    again = sim.run("growisofs-dummy", "-Z", f"/dev/scd0={iso}")
    assert again.returncode != 0 and "aborting..." in again.out
    fmt = sim.run("dvd+rw-format-dummy", "-force", "/dev/scd0")
    assert fmt.returncode != 0 and "doesn't appear to be DVD+-RW or DVD-RAM" in fmt.out


@pytest.mark.parametrize("names", [["-R"], ["-J"], ["-R", "-J"], ["-full-iso9660-filenames"], []])
def test_didazedez_matches_names_of_every_iso_flavour(tmp_path, names):
    src = tmp_path / "src"
    (src / "Sub.Dir").mkdir(parents=True)
    (src / "Mixed-Case_name.txt").write_text("a\n")
    (src / "Sub.Dir" / "file with space.dat").write_bytes(b"x" * 5000)
    iso = tmp_path / "disc.iso"
    with open(iso, "wb") as f:
        subprocess.run([MKISOFS, "-quiet", *names, str(src)], stdout=f, check=True)
    ok = subprocess.run([DIDAZEDEZ, str(src), str(iso)], capture_output=True, text=True)
    assert ok.returncode == 0, ok.stdout
    (src / "Sub.Dir" / "file with space.dat").write_bytes(b"x" * 4999 + b"y")
    bad = subprocess.run([DIDAZEDEZ, str(src), str(iso)], capture_output=True, text=True)
    assert bad.returncode == 1
    assert [l for l in bad.stdout.splitlines() if l.startswith("error:")] == [
        "error: Sub.Dir/file with space.dat: contents differ at byte 4999"]


def test_medium_taken_out_during_a_write_fails_the_write(sim, tree):
    sim.simdrive("insert", 1, "CD-R")
    iso = sim.iso(tree)
    env = dict(sim.env, BURNERD_SIM_TIMESCALE="0.2")  # 1x: the tree takes a few seconds
    proc = subprocess.Popen([os.path.join(SIM, "cdrecord-dummy"), "dev=0,1,0", "gracetime=0", "speed=1", "-data",
                             str(iso)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        assert "MB written" in read_until(proc, "MB written")
        name = sim.simdrive("remove", 1)
        out = read_until(proc, "\0")  # to the end
        proc.wait(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode != 0 and "removed while it was written" in out
    assert "CD-R\tdamaged" in sim.simdrive("media") and name in sim.simdrive("media")
    assert "Fixating..." not in out  # noticed at once, not after the fixation


def test_closing_the_tray_of_an_autoloader_loads_a_blank(sim):
    sim.simdrive("autoloader", 1, "on", "--close", 3600)
    sim.simdrive("stack", 1, "CD-RW")
    sim.simdrive("open", 1)
    real_time = dict(sim.env, BURNERD_SIM_TIMESCALE="1")
    assert tur_sense(sim.cdrecord("dev=0,1,0", "-inq", "-V", env=real_time).out)[:2] == (0x3A, 0x02)  # not yet
    sim.simdrive("close", 1)
    assert "CD-RW blank" in sim.simdrive("show", 1)


def test_dummy_write_and_dry_run_leave_the_disc_as_it_was(sim, tree):
    sim.simdrive("insert", 1, "CD-R")
    p, _ = sim.burn_on_the_fly(tree, "0,1,0", "-dummy")
    assert p.returncode == 0 and "in dummy TAO mode" in p.out and "Fixating time:" in p.out
    assert "CD-R blank" in sim.simdrive("show", 1)
    sim.simdrive("insert", 0, "DVD+R")
    g = sim.run("growisofs-dummy", "-Z", f"/dev/scd0={sim.iso(tree)}", "-dry-run", check=True)
    assert re.search(r"^\s*\d+/\d+ \(", g.out, re.M)
    assert "DVD+R blank" in sim.simdrive("show", 0)


def test_blank_session_removes_only_the_last_session(sim, tree, tmp_path):
    sim.simdrive("insert", 1, "CD-RW")
    assert sim.burn_on_the_fly(tree, "0,1,0", "-multi")[0].returncode == 0
    first_next = sim.cdrecord("dev=0,1,0", "-msinfo", check=True).stdout.decode().split()[-1]
    small = tmp_path / "small"
    small.mkdir()
    (small / "x.txt").write_text("x\n")
    start, nxt = first_next.split(",")
    assert sim.burn_on_the_fly(small, "0,1,0", "-multi",
                               mkisofs_extra=("-C", first_next, "-M", sim.simdrive("image", 1)))[0].returncode == 0
    assert len(re.findall(r"^track: +\d+ lba:", sim.cdrecord("dev=0,1,0", "-toc").out, re.M)) == 2
    sim.cdrecord("dev=0,1,0", "blank=session", check=True)
    toc = sim.cdrecord("dev=0,1,0", "-toc").out
    assert re.findall(r"^track: +(\d+) lba: +(\d+)", toc, re.M) == [("1", "0")]
    assert sim.cdrecord("dev=0,1,0", "-msinfo", check=True).stdout.decode().split()[-1] == f"0,{nxt}"


@pytest.mark.skipif(os.geteuid() != 0, reason="only root makes files for another account")
def test_run_as_root_on_the_service_account_s_state_the_new_files_are_that_account_s(tmp_path):
    import pwd
    nobody = pwd.getpwnam("nobody")
    state = tmp_path / "state"
    state.mkdir()
    os.chown(state, nobody.pw_uid, nobody.pw_gid)
    os.chmod(tmp_path, 0o755)
    s = Sim(tmp_path)
    s.simdrive("create", "--kind", "cd")
    s.simdrive("insert", "0", "CD-R")
    s.run("cdrecord-dummy", "dev=0,0,0", "-atip", check=True)  # the tools too (its lock file)
    made = [os.path.join(root, n) for root, dirs, files in os.walk(state) for n in dirs + files]
    assert made
    for path in made:
        st = os.stat(path)
        assert (st.st_uid, st.st_gid) == (nobody.pw_uid, nobody.pw_gid), path
