"""Archival media end to end on the simulated machine: Blu-ray discs written
with growisofs and verified, a BD-RE formatted first, a dual-layer DVD job
sized by its medium, a file over 4 GiB (sparse, so it costs no disk) put
onto a BD-R with a UDF bridge and verified, or refused for a CD; discs with
one byte changed by the virtual drive, the checksum report against
sha256sum, SHA256SUMS on the disc, and verification of a disc written
before."""

import hashlib
import os
import re
import subprocess
import time

import pytest

from conftest import BUILD
from protocol_session import ProtocolSession

FAST = {"BURNERD_SIM_TIMESCALE": "0"}
WAIT_LIMIT = 300
BD = "device.BURNERDSIMBD-RE12X-1"
DVD = "device.BURNERDSIMDVD+-RW16X-1"
GiB = 1 << 30


def daemon(burnerd_factory, kind, settings, accounts=()):
    s = {"ejectOnReservation": "off", "ejectOnDone": "off"}
    s.update(settings)
    d = burnerd_factory(env=FAST, drives=[("create", "--kind", kind)], settings=s, start=False)
    for name, password in accounts:
        p = subprocess.run([os.path.join(BUILD, "src", "Brnuseradd"), name], input=(password + "\n").encode(),
                           env=d.env, capture_output=True, timeout=60)
        assert p.returncode == 0, p.stdout + p.stderr
    d.start()
    d.wait_for_log("writers = 1")
    return d


def bd_daemon(burnerd_factory, accounts=()):
    return daemon(burnerd_factory, "bd", {f"{BD}.BD-R": "12", f"{BD}.BD-RE": "2", f"{BD}.BD-R_DL": "8"}, accounts)


def session(d, medium, login=None):
    s = ProtocolSession(d, timeout=WAIT_LIMIT)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    if login:
        assert s.command(f"login {login[0]} {login[1]}") == "OK LOGIN completed"
    assert s.command("newSession") == "OK "
    assert s.command("setRockRidge") == "OK "
    assert s.command(f"setMedium {medium}") == "OK "
    return s


def upload(s, files):
    for path, data in files.items():
        s.send_raw(f"putFile {path} {len(data)} 644 1000000\n".encode() + data)
        assert s.reply_lines() == ["OK file stored"], path


def sparse_export(d, name, size):
    """A file of the export directory that is all hole: huge, yet free."""
    path = os.path.join(d.export_dir, name)
    with open(path, "wb") as f:
        f.write(b"head")
    os.truncate(path, size)
    os.chmod(path, 0o644)
    return path


def link(s, export_name, session_path):
    assert s.command(f"linkFile {export_name} {session_path}") == "OK file linked"


def job(s, command="burnSession"):
    s.send(command)
    lines = s.reply_lines()
    assert lines and (lines[-1].startswith("OK ") or lines[-1].startswith("ERR ")), lines[-5:]
    return lines


def disc_image(d):
    return d.simdrive("image", 0).strip()


def disc_file(d, name):
    return subprocess.run(["isoinfo", "-R", "-i", disc_image(d), "-x", name], capture_output=True,
                          timeout=120).stdout


def test_bd_media_announced_and_mediainfo_follows_the_real_tool(burnerd_factory):
    d = bd_daemon(burnerd_factory)
    s = ProtocolSession(d, timeout=WAIT_LIMIT)
    greeting = s.greeting()
    media = [l for l in greeting if l.startswith("HINT media ")]
    assert media and media[0].endswith("BD-R, BD-RE, BD-R DL"), greeting
    assert s.command("setProtocol 6") == "OK "
    assert s.command("setMedium BD-R%20DL") == "OK "
    assert s.command("setMedium HD-DVD") == "ERR No HD-DVD writer available!"
    s.close()
    for medium, profile, blocks in (("BD-R", "41h, BD-R SRM", 12219392), ("BD-R_DL", "41h, BD-R SRM", 24438784),
                                    ("BD-RE", "43h, BD-RE", 12219392)):
        d.simdrive("remove", 0, check=False)
        d.simdrive("insert", 0, medium)
        # Run as the daemon's tools are: a state file the tool rewrote as
        # root would be unreadable to the service account's next call.
        as_service = {}
        if os.geteuid() == 0 and d.user:
            as_service = {"user": d.user, "group": d.group, "extra_groups": []}
        out = subprocess.run([os.path.join(BUILD, "simdrives", "dvd+rw-mediainfo-dummy"), "/dev/scd0"], capture_output=True,
                             text=True, timeout=30, env=dict(os.environ, BURNERD_SIMDIR=d.sim_dir), **as_service).stdout
        assert re.search(r"^ Mounted Media: +" + re.escape(profile) + "$", out, re.M), out
        assert re.search(r"^ Current Write Speed: +\d+\.\dx4495=\d+KB/s$", out, re.M), out
        assert re.search(rf"^ unformatted: +{blocks}\*2048={blocks * 2048}$", out, re.M), out
        assert re.search(rf"^ Free Blocks: +{blocks}\*2KB$", out, re.M), out


def test_a_bd_r_written_verified_and_appended(burnerd_factory):
    d = bd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "BD-R")
    s = session(d, "BD-R")
    tree = {"scans/a.dcm": os.urandom(200000), "readme.txt": b"evidence\n"}
    upload(s, tree)
    assert s.command("setVerify") == "OK "
    lines = job(s, "burnSession multi")
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    assert "HINT growisofs started" in lines and "HINT verifying" in lines
    # The figures of a 25 GB disc, not of a DVD.
    capacity = [l for l in lines if l.startswith("HINT capacity ")]
    assert capacity and capacity[0].split()[2:4] == [str(2 * 12219392)] * 2, capacity
    # growisofs's lines in their Blu-ray form, those of the parser's tables:
    # the BD speed unit, byte figures and the whole disc's blocks.
    said = [l[len("MKISOFS "):] for l in lines if l.startswith("MKISOFS ")]
    for form in (r'/dev/\S+: "Current Write Speed" is \d+\.\dx4495KBps\.',
                 r" *\d+/\d+ \( ?\d+\.\d%\) @\d+\.\dx, remaining \d+:\d\d RBU 100\.0% UBU  99\.8%",
                 r"builtin_dd: \d+\*2KB out @ average \d+\.\dx4495KBps"):
        assert any(re.fullmatch(form, l) for l in said), (form, said)
    assert disc_file(d, "/scans/a.dcm") == tree["scans/a.dcm"]
    # A second session goes after the first, as on DVD+R.
    assert s.command("newSession") == "OK "
    assert s.command("setMedium BD-R") == "OK "
    upload(s, {"more.txt": b"more\n"})
    lines = job(s, "burnSession multi")
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    show = d.simdrive("show", 0)
    assert len(re.findall(r"session (\d+) track \d+: data", show)) == 2, show
    s.close()


def test_a_blank_bd_re_is_formatted_before_it_is_written(burnerd_factory):
    d = bd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "BD-RE")
    s = session(d, "BD-RE")
    upload(s, {"a.txt": b"rewritable\n"})
    lines = job(s)
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    assert lines.index("HINT dvd-format started") < lines.index("HINT growisofs started"), lines
    assert disc_file(d, "/a.txt") == b"rewritable\n"
    s.close()


@pytest.mark.parametrize("medium,dl_item,expect", [
    ("DVD+R_DL", "8", "OK cdrecord success"),
    ("DVD+R", "0", "ERR may not fit"),
])
def test_a_6_gb_dvd_job_fits_only_a_dual_layer_disc(burnerd_factory, medium, dl_item, expect):
    d = daemon(burnerd_factory, "dvd", {f"{DVD}.DVD+R_DL": dl_item})
    d.simdrive("insert", 0, medium)
    s = session(d, medium.replace("_", "%20"))
    # 6 GB in two files below 4 GiB, so ISO 9660 alone describes them.
    for n in (1, 2):
        sparse_export(d, f"part{n}.bin", 3 * 10**9)
        link(s, f"part{n}.bin", f"video/part{n}.bin")
    lines = job(s)
    assert lines[-1] == expect, lines[-10:]
    show = d.simdrive("show", 0)
    if expect.startswith("OK"):
        capacity = [l for l in lines if l.startswith("HINT capacity ")]
        assert capacity and capacity[0].split()[2] == str(2 * 4173824), capacity
        assert re.search(r"session 1 track 1: data", show), show
        listing = subprocess.run(["isoinfo", "-R", "-l", "-i", disc_image(d)], capture_output=True, text=True,
                                 timeout=120).stdout
        assert re.search(r"\s3000000000 .*part2\.bin", listing), listing
        # The virtual disc keeps the zeros as holes.
        assert os.stat(disc_image(d)).st_blocks * 512 < 200 * 10**6
    else:
        # Refused before the drive was touched: the disc is still blank.
        assert "blank" in show and "track 1" not in show, show
    s.close()


def test_a_5_gib_file_on_a_bd_r_with_udf_and_refused_for_a_cd(burnerd_factory, tmp_path):
    d = bd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "BD-R")
    big = sparse_export(d, "scan.raw", 5 * GiB)
    s = session(d, "BD-R")
    upload(s, {"notes.txt": b"case 2026/117\n"})
    link(s, "scan.raw", "raw/scan.raw")
    assert s.command("setVerify") == "OK "
    lines = job(s)
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    assert "HINT verifying" in lines
    _, files, _ = report_of(s, lines)
    assert files["raw/scan.raw"][:2] == ("yes", 5 * GiB), files
    image = disc_image(d)
    assert os.stat(image).st_size > 5 * GiB
    assert os.stat(image).st_blocks * 512 < 200 * 10**6, "the virtual disc must stay sparse"
    # The UDF bridge describes the whole file; ISO 9660 lists it too.
    udf = subprocess.run(["udfinfo", image], capture_output=True, text=True, timeout=120)
    assert udf.returncode == 0, udf.stderr
    fields = dict(l.split("=", 1) for l in udf.stdout.splitlines() if "=" in l)
    assert int(fields["numfiles"]) == 2 and int(fields["usedblocks"]) * 2048 > 5 * GiB, udf.stdout
    listing = subprocess.run(["isoinfo", "-R", "-l", "-i", image], capture_output=True, text=True,
                             timeout=120).stdout
    assert "scan.raw" in listing and "notes.txt" in listing, listing
    # A UDF reader sees the whole size, ISO 9660 only the low 32 bits of it.
    assert udf_file_size(image, "raw/scan.raw") == 5 * GiB
    assert udf_file_size(image, "notes.txt") == len(b"case 2026/117\n")
    assert re.search(r"\s1073741824 .*scan\.raw", listing), listing
    assert disc_file(d, "/notes.txt") == b"case 2026/117\n"
    s.close()

    # The verifier compares the whole file: one byte changed beyond 4 GiB
    # into it is found.
    extent = int(re.search(r"\[\s*(\d+) \d+\]\s+scan\.raw", listing).group(1))
    with open(image, "r+b") as f:
        f.seek(extent * 2048 + 4 * GiB + 12345)
        f.write(b"\x01")
    tree = tmp_path / "tree"
    (tree / "raw").mkdir(parents=True)
    (tree / "raw" / "scan.raw").symlink_to(big)
    (tree / "notes.txt").write_bytes(b"case 2026/117\n")
    dz = subprocess.run([os.path.join(BUILD, "companions", "didazedez", "Didazedez"), str(tree), image],
                        capture_output=True, text=True, timeout=300)
    assert dz.returncode == 1, dz.stdout + dz.stderr
    assert [l for l in dz.stdout.splitlines() if l.startswith("error: ")] == [
        f"error: raw/scan.raw: contents differ at byte {4 * GiB + 12345}"], dz.stdout

    s = session(d, "CD-R")
    link(s, "scan.raw", "scan.raw")
    lines = job(s)
    assert lines[-1] == "ERR a file over 4 GiB does not fit on a CD: choose a DVD or BD medium", lines[-5:]
    s.close()


def test_udf_asked_for_by_the_client(burnerd_factory):
    d = bd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "BD-RE")
    s = session(d, "BD-RE")
    assert s.command("setUDF") == "OK "
    upload(s, {"clip.mxf": os.urandom(50000)})
    lines = job(s)
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    udf = subprocess.run(["udfinfo", disc_image(d)], capture_output=True, text=True, timeout=60)
    assert udf.returncode == 0 and "numfiles=1" in udf.stdout, udf.stdout + udf.stderr
    s.close()


@pytest.mark.parametrize("param,changed", [("0", "c.txt"), (None, None)])
def test_a_byte_changed_on_the_disc_fails_verification_of_that_file(burnerd_factory, param, changed):
    """The changebyte fault changes the disc, not the source: the middle of
    the root directory's first file, or at a given offset (here one inside
    the second file, found in the image of a clean write)."""
    d = bd_daemon(burnerd_factory)
    tree = {"docs/a.txt": b"A" * 5000, "docs/b.txt": b"B" * 7000, "c.txt": b"C" * 3000}
    if param is None:
        # Where b.txt lies: write it once cleanly and look.
        d.simdrive("insert", 0, "BD-RE")
        s = session(d, "BD-RE")
        upload(s, tree)
        assert job(s)[-1] == "OK cdrecord success"
        s.close()
        listing = subprocess.run(["isoinfo", "-R", "-l", "-i", disc_image(d)], capture_output=True, text=True,
                                 timeout=60).stdout
        extent = int(re.search(r"\[\s*(\d+) \d+\]\s+b\.txt", listing).group(1))
        param, changed = str(extent * 2048 + 10), "docs/b.txt"
        d.simdrive("remove", 0)
    d.simdrive("insert", 0, "BD-RE")
    d.simdrive("fault", 0, "changebyte", "--tool", "growisofs", "--param", param)
    s = session(d, "BD-RE")
    upload(s, tree)
    assert s.command("setVerify") == "OK "
    lines = job(s)
    assert lines[-1] == "ERR 1 verify errors", lines[-10:]
    errors = [l for l in lines if l.startswith("Didazedez error: ")]
    assert len(errors) == 1 and errors[0].split()[2] == changed + ":", errors
    s.close()


def report_of(s, lines):
    """The job's report as getReport sends it: {path: (verified, size, sha256)}
    and the other lines."""
    names = [l.split()[2] for l in lines if l.startswith("HINT report ")]
    assert len(names) == 1, lines[-10:]
    s.send("getReport " + names[0])
    got = s.reply_lines()
    assert got[-1] == "OK report sent", got[-3:]
    files, head = {}, {}
    for l in got[:-1]:
        assert l.startswith("HINT "), l
        word, _, rest = l[5:].partition(" ")
        if word == "file":
            verified, size, sha, path = rest.split(" ", 3)
            files[path] = (verified, int(size), sha)
        else:
            head[word] = rest
    assert head["job"] == names[0]
    return names[0], files, head


def sha256sum_of(root):
    out = subprocess.run("find . -type f -print0 | sort -z | xargs -0 sha256sum", shell=True, cwd=root,
                         capture_output=True, text=True, check=True).stdout
    return {line[66:].removeprefix("./"): line[:64] for line in out.splitlines()}


def test_the_checksum_report_matches_the_source_and_names_the_changed_file(burnerd_factory, tmp_path):
    alice = ("alice", "s3cret")
    d = bd_daemon(burnerd_factory, accounts=[alice])
    tree = {"case/scan 1.dcm": os.urandom(300000), "case/notes.txt": b"seen\n", "index.txt": b"index\n"}
    src = tmp_path / "src"
    for path, data in tree.items():
        (src / path).parent.mkdir(parents=True, exist_ok=True)
        (src / path).write_bytes(data)
    want = sha256sum_of(src)
    # A clean disc: every file verified, every sum that of sha256sum.
    d.simdrive("insert", 0, "BD-R")
    s = session(d, "BD-R", alice)
    upload(s, {k.replace(" ", "%20"): v for k, v in tree.items()})
    assert s.command("setVerify") == "OK "
    lines = job(s)
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    name, files, head = report_of(s, lines)
    assert {p: v[2] for p, v in files.items()} == want
    assert head["image"] == "-"  # growisofs made the image itself
    assert all(v[0] == "yes" for v in files.values()) and files["case/scan 1.dcm"][1] == 300000, files
    assert os.path.isfile(os.path.join(d.log_dir, "reports", name))
    s.close()
    # The job's row of the status page names the report.
    status, _, page = d.http_get("/status.html")
    assert status == 200 and f"report {name}</td>" in page.decode("utf-8", "replace")
    # discloom prints the same lines.
    discloom = os.path.join(BUILD, "client", "discloom")
    env = {k: v for k, v in os.environ.items() if not k.startswith("DISCLOOM_")}
    p = subprocess.run([discloom, "--server", "127.0.0.1:%d" % d.port, "--user", "alice", "report", name],
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                       env=dict(env, DISCLOOM_PASSWORD=alice[1]))
    assert p.returncode == 0, p.stderr
    printed = [l for l in p.stdout.splitlines() if l.startswith("file ")]
    assert sorted(l.split(" ", 4)[4] for l in printed) == sorted(want), p.stdout
    # Another user gets no report of this one.
    other = ProtocolSession(d, timeout=WAIT_LIMIT)
    other.greeting()
    assert other.command("user mallory") .startswith("OK")
    assert other.command("getReport " + name) == "ERR no report " + name
    assert other.command("getReport ../sessions") == "ERR no report ../sessions"
    other.close()
    # One byte changed on the disc: exactly that file fails.
    d.simdrive("remove", 0)
    d.simdrive("insert", 0, "BD-R")
    d.simdrive("fault", 0, "changebyte", "--tool", "growisofs")
    s = session(d, "BD-R")
    upload(s, {k.replace(" ", "%20"): v for k, v in tree.items()})
    assert s.command("setVerify") == "OK "
    lines = job(s)
    assert lines[-1] == "ERR 1 verify errors", lines[-10:]
    _, files, _ = report_of(s, lines)
    assert {p for p, v in files.items() if v[0] == "no"} == {"index.txt"}, files
    assert {p: v[2] for p, v in files.items()} == want
    s.close()


def test_a_stored_file_changed_after_its_upload_is_reported_with_the_bytes_burnt(burnerd_factory):
    # The daemon takes an uploaded file's sum soon after the upload; a file
    # rewritten in the spool since (same size, its old times put back) must
    # be reported with the sum of what went onto the disc.
    d = bd_daemon(burnerd_factory)
    old, new = os.urandom(200000), os.urandom(200000)
    d.simdrive("insert", 0, "BD-R")
    s = session(d, "BD-R")
    upload(s, {"a.bin": old, "b.txt": b"kept\n"})
    stored = [os.path.join(p, "a.bin") for p, _, names in os.walk(d.spool_dir) if "a.bin" in names]
    assert len(stored) == 1, stored
    time.sleep(1)  # time for the sum after the upload (without it the burn hashes the file itself)
    st = os.stat(stored[0])
    with open(stored[0], "r+b") as f:
        f.write(new)
    os.utime(stored[0], ns=(st.st_atime_ns, st.st_mtime_ns))
    assert s.command("setVerify") == "OK "
    lines = job(s)
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    _, files, _ = report_of(s, lines)
    assert files["a.bin"] == ("yes", 200000, hashlib.sha256(new).hexdigest()), files
    assert files["b.txt"][2] == hashlib.sha256(b"kept\n").hexdigest()
    assert disc_file(d, "/a.bin") == new
    s.close()


def test_sha256sums_on_the_disc_passes_sha256sum_check(burnerd_factory, tmp_path):
    d = bd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "BD-RE")
    s = session(d, "BD-RE")
    tree = {"x/one.bin": os.urandom(70000), "x/y/two.txt": b"two\n", "three.txt": b"three\n"}
    upload(s, tree)
    assert s.command("setChecksumFile") == "OK "
    assert s.command("setVerify") == "OK "
    lines = job(s)
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    # The disc read back file by file, then checked by sha256sum itself.
    back = tmp_path / "back"
    for name in list(tree) + ["SHA256SUMS"]:
        (back / name).parent.mkdir(parents=True, exist_ok=True)
        (back / name).write_bytes(disc_file(d, "/" + name))
    sums = (back / "SHA256SUMS").read_text()
    assert sorted(l.split("  ./", 1)[1] for l in sums.splitlines()) == sorted(tree), sums
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=back, capture_output=True, text=True, timeout=60)
    assert check.returncode == 0 and check.stdout.count(": OK") == 3, check.stdout + check.stderr
    (back / "three.txt").write_bytes(b"changed\n")
    assert subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=back, capture_output=True,
                          timeout=60).returncode == 1
    # The session keeps no trace of the file.
    for dirpath, dirnames, filenames in os.walk(d.spool_dir):
        assert "SHA256SUMS" not in filenames and not any(n.startswith("sums-") for n in dirnames), dirpath
    s.close()


@pytest.mark.parametrize("fault", [False, True])
def test_verify_only_compares_a_written_disc_with_the_session(burnerd_factory, fault):
    d = bd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "BD-R")
    if fault:
        d.simdrive("fault", 0, "changebyte", "--tool", "growisofs")
    s = session(d, "BD-R")
    tree = {"a/one.txt": b"1" * 4000, "two.txt": b"2" * 9000}
    upload(s, tree)
    lines = job(s)
    assert lines[-1] == "OK cdrecord success" and "HINT verifying" not in lines, lines[-10:]
    s.send("verifySession")
    lines = s.reply_lines()
    assert "HINT verifying" in lines, lines
    assert lines[-1] == ("ERR 1 verify errors" if fault else "OK verify success"), lines[-10:]
    _, files, _ = report_of(s, lines)
    assert {p: v[0] for p, v in files.items()} == {"a/one.txt": "yes", "two.txt": "no" if fault else "yes"}
    # Nothing was written: still the one session.
    assert len(re.findall(r"session \d+ track \d+: data", d.simdrive("show", 0))) == 1
    assert s.command("verifySession now") == "ERR error in command"
    s.close()


def test_a_byte_changed_on_a_cd_fails_verification_of_that_file(burnerd_factory):
    d = daemon(burnerd_factory, "cd", {})
    d.simdrive("insert", 0, "CD-R")
    d.simdrive("fault", 0, "changebyte", "--tool", "cdrecord")
    s = session(d, "CD-R")
    upload(s, {"docs/a.txt": b"A" * 5000, "c.txt": b"C" * 3000})
    assert s.command("setVerify") == "OK "
    lines = job(s)
    assert lines[-1] == "ERR 1 verify errors", lines[-10:]
    errors = [l for l in lines if l.startswith("Didazedez error: ")]
    assert errors == ["Didazedez error: c.txt: contents differ at byte 1500"], errors
    _, files, head = report_of(s, lines)
    assert {p: v[0] for p, v in files.items()} == {"docs/a.txt": "yes", "c.txt": "no"}
    # Written on the fly: no image file, so no image sum, and no value in
    # its place.
    assert head["image"] == "-"
    s.close()


def test_a_cd_made_from_an_image_file_reports_the_image_sum(burnerd_factory):
    d = daemon(burnerd_factory, "cd", {"imageOnTheFly": "off"})
    d.simdrive("insert", 0, "CD-R")
    s = session(d, "CD-R")
    upload(s, {"a.txt": b"a" * 3000})
    lines = job(s)
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    _, files, head = report_of(s, lines)
    assert files["a.txt"][0] == "-", files  # not verified
    # The image written is the disc's track, whole.
    track = subprocess.run([os.path.join(BUILD, "simdrives", "simdrive"), "read", "0"], env=d.env,
                           capture_output=True, timeout=60).stdout
    assert head["image"] == hashlib.sha256(track).hexdigest()
    s.close()


def udf_file_size(image, path):
    """The size a UDF reader sees for the file at path ("dir/name"): the
    anchor at block 256, the partition and the file set, then the directory
    entries down to the file's entry (enough of UDF 1.02 for genisoimage's
    bridge)."""
    import struct

    with open(image, "rb") as f:
        def block(n):
            f.seek(n * 2048)
            return f.read(2048)

        def tag(b):
            return struct.unpack_from("<H", b, 0)[0]

        anchor = block(256)
        assert tag(anchor) == 2, "no anchor volume descriptor"
        length, start = struct.unpack_from("<II", anchor, 16)
        part_start = fsd_lbn = None
        for n in range(start, start + length // 2048):
            d = block(n)
            if tag(d) == 5:
                part_start = struct.unpack_from("<I", d, 188)[0]
            elif tag(d) == 6:
                fsd_lbn = struct.unpack_from("<I", d, 252)[0]
            elif tag(d) == 8:
                break
        fsd = block(part_start + fsd_lbn)
        assert tag(fsd) == 256, "no file set descriptor"
        entry = block(part_start + struct.unpack_from("<I", fsd, 404)[0])

        def data(fe):
            """The bytes an entry's short allocation descriptors point at."""
            assert tag(fe) == 261, tag(fe)
            l_ea, l_ad = struct.unpack_from("<II", fe, 168)
            out = b""
            for at in range(176 + l_ea, 176 + l_ea + l_ad, 8):
                ln, pos = struct.unpack_from("<II", fe, at)
                ln &= 0x3FFFFFFF
                f.seek((part_start + pos) * 2048)
                out += f.read(ln)
            return out

        for name in path.split("/"):
            d, at, found = data(entry), 0, None
            while at + 38 <= len(d):
                if struct.unpack_from("<H", d, at)[0] != 257:
                    break
                l_fi = d[at + 19]
                lbn = struct.unpack_from("<I", d, at + 24)[0]
                l_iu = struct.unpack_from("<H", d, at + 36)[0]
                ident = d[at + 38 + l_iu:at + 38 + l_iu + l_fi]
                text = ident[1:].decode("latin-1") if ident[:1] == b"\x08" else ident[1:].decode("utf-16-be")
                if text == name:
                    found = lbn
                at += (38 + l_iu + l_fi + 3) // 4 * 4
            assert found is not None, f"{name} not in the UDF directory"
            entry = block(part_start + found)
        assert tag(entry) == 261
        return struct.unpack_from("<Q", entry, 56)[0]


def test_reports_beyond_max_reports_are_removed_oldest_first(burnerd_factory):
    d = daemon(burnerd_factory, "cd", {"maxReports": "2"})
    names = []
    for n in range(3):
        d.simdrive("remove", 0, check=False)
        d.simdrive("insert", 0, "CD-R")
        s = session(d, "CD-R")
        upload(s, {f"disc{n}.txt": b"%d\n" % n})
        lines = job(s)
        assert lines[-1] == "OK cdrecord success", lines[-10:]
        names.append(report_of(s, lines)[0])
        s.close()
    assert sorted(os.listdir(os.path.join(d.log_dir, "reports"))) == sorted(names[1:])
    s = ProtocolSession(d, timeout=WAIT_LIMIT)
    s.greeting()
    assert s.command("getReport " + names[0]) == "ERR no report " + names[0]
    _, files, _ = report_of(s, ["HINT report " + names[2]])
    assert list(files) == ["disc2.txt"]
    s.close()


def test_bd_items_come_from_the_drive_profile_list(burnerd_factory):
    """Nothing configured: detection gives BD-R and BD-RE from the virtual BD
    writer's profiles; BD-R DL, which has no profile of its own, waits for
    the administrator."""
    d = daemon(burnerd_factory, "bd", {})
    s = ProtocolSession(d, timeout=WAIT_LIMIT)
    greeting = s.greeting()
    media = [l for l in greeting if l.startswith("HINT media ")]
    assert media and media[0].endswith("DVD+R DL, BD-R, BD-RE"), greeting
    assert s.command("setProtocol 6") == "OK "
    assert s.command("setMedium BD-RE") == "OK "
    assert s.command("setMedium BD-R%20DL") == "ERR No BD-R_DL writer available!"
    s.close()
    d.simdrive("insert", 0, "BD-R")
    s = session(d, "BD-R")
    upload(s, {"a.txt": b"detected\n"})
    assert job(s)[-1] == "OK cdrecord success"
    assert disc_file(d, "/a.txt") == b"detected\n"
    s.close()
