"""Simulation mode on a machine laid out as the package lays it out: the
internal tool directory links the real cdrkit programs (readcd is readom),
and the real dvd+rw-tools answer under their plain names. Whatever is
installed, the daemon runs only the simulated stand-ins of its disc tools,
which it finds beside itself without any linking by hand."""

import os
import re
import subprocess

import pytest

from protocol_session import ProtocolSession

FAST = {"BURNERD_SIM_TIMESCALE": "0"}
WAIT_LIMIT = 120
# As the package links the internal tool directory on Debian.
PACKAGE_TOOLS = {"mkisofs": "genisoimage", "cdrecord": "wodim", "readcd": "readom", "cdrdao": "cdrdao"}
# Real disc tools a machine may have in its system directory.
SYSTEM_TOOLS = ("growisofs", "dvd+rw-mediainfo", "dvd+rw-format", "cdrecord", "cdrdao", "readom", "wodim",
                "genisoimage", "mkisofs", "readcd")
TREE = {"docs/readme.txt": b"laid out as installed\n", "data/block.bin": bytes(range(256)) * 300}


def packaged_daemon(burnerd_factory, drives, settings):
    if not os.path.exists("/usr/bin/readom"):
        pytest.skip("readom is not installed")
    d = burnerd_factory(env=FAST, drives=drives, start=False,
                        settings=dict({"ejectOnReservation": "off", "ejectOnDone": "off"}, **settings))
    for name, target in PACKAGE_TOOLS.items():
        if os.path.exists("/usr/bin/" + target):
            os.symlink("/usr/bin/" + target, os.path.join(d.tools_dir, name))
    for name in SYSTEM_TOOLS:
        if os.path.exists("/usr/bin/" + name) and not os.path.lexists(os.path.join(d.bin_dir, name)):
            os.symlink("/usr/bin/" + name, os.path.join(d.bin_dir, name))
    d.start()
    d.wait_for_log("writers = %d" % len(drives))
    return d


def tool_runs(d):
    """(program, arguments) of every tool run the daemon logged."""
    runs = []
    for line in d.log_text().splitlines():
        m = re.search(r'Process: "([^"]*)"$', line)
        if m:
            runs.append((m.group(1), []))
            continue
        m = re.search(r'^.*\s\d+: "(.*)"$', line)
        if m and runs:
            runs[-1][1].append(m.group(1))
    return runs


def session(d):
    s = ProtocolSession(d, timeout=WAIT_LIMIT)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    return s


def upload(s, files):
    for path, data in files.items():
        s.send_raw(f"putFile {path} {len(data)} 644 1000000\n".encode() + data)
        assert s.reply_lines() == ["OK file stored"], path


def job(s, command):
    s.send(command)
    lines = s.reply_lines()
    assert lines and (lines[-1].startswith("OK ") or lines[-1].startswith("ERR ")), lines[-5:]
    return lines


def burn(d, s, medium, multi=""):
    assert s.command("newSession") == "OK "
    assert s.command("setRockRidge") == "OK "
    assert s.command(f"setMedium {medium}") == "OK "
    upload(s, TREE)
    return job(s, "burnSession" + multi)


def dvd_data_burn(d, s, tmp_path):
    d.simdrive("insert", 0, "DVD+R")
    return [burn(d, s, "DVD+R")[-1]]


def second_cd_session(d, s, tmp_path):
    d.simdrive("insert", 0, "CD-R")
    first = burn(d, s, "CD-R", " multi")[-1]
    return [first, burn(d, s, "CD-R", " multi")[-1]]


def read_image(d, s, tmp_path):
    d.simdrive("insert", 0, "--image", write_iso(tmp_path))
    assert s.command("newSession") == "OK "
    return [job(s, "readImage")[-1]]


def write_iso(tmp_path):
    tree = tmp_path / "tree"
    for path, data in TREE.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_bytes(data)
    iso = tmp_path / "master.iso"
    subprocess.run(["genisoimage", "-quiet", "-R", "-o", str(iso), str(tree)], check=True, timeout=60)
    return str(iso)


CASES = [
    # name, drives, settings, the job, its answers, stand-ins it must have run
    ("DVD+R data burn", [("create",)], {}, dvd_data_burn, ["OK cdrecord success"],
     {"dvd+rw-mediainfo-dummy", "growisofs-dummy"}),
    ("second CD session", [("create", "--kind", "cd")], {}, second_cd_session,
     ["OK cdrecord success", "OK cdrecord success"], {"cdrecord-dummy", "mkisofs-dummy"}),
    ("readImage", [("create", "--kind", "cd")], {"importImageSupport": "on"}, read_image, ["OK readcd success"],
     {"readcd-dummy"}),
]


@pytest.mark.parametrize("name,drives,settings,run,answers,stand_ins", CASES, ids=[c[0] for c in CASES])
def test_simulation_runs_only_the_stand_ins_on_a_packaged_tree(burnerd_factory, tmp_path, name, drives, settings,
                                                                run, answers, stand_ins):
    d = packaged_daemon(burnerd_factory, drives, settings)
    s = session(d)
    assert run(d, s, tmp_path) == answers
    s.close()
    runs = tool_runs(d)
    real = {os.path.realpath("/usr/bin/" + t) for t in SYSTEM_TOOLS if os.path.exists("/usr/bin/" + t)}
    for path, args in runs:
        # The reload logs the version of the internal cdrecord and mkisofs
        # whatever the mode; no drive is named there.
        if args == ["-version"]:
            continue
        assert not path.startswith(d.tools_dir), (path, args)
        assert os.path.realpath(path) not in real, (path, args)
    assert stand_ins <= {os.path.basename(p) for p, _ in runs}, runs
