"""Every daemon keeps its scratch files in a runtime directory of its own:
two daemons on one machine, each verifying a DVD (readcd's sector file) and
blanking it (the empty tree growisofs writes), never share a name. The
directory is the one named by BURNERD_RUNTIME_DIR, or else a new one in
/tmp that goes when the daemon ends."""

import os
import pwd
import re
import stat

import pytest

from protocol_session import ProtocolSession

FAST = {"BURNERD_SIM_TIMESCALE": "0"}
WAIT_LIMIT = 120


def session(d):
    s = ProtocolSession(d, timeout=WAIT_LIMIT)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    return s


def job(s, command):
    s.send(command)
    lines = s.reply_lines()
    assert lines and (lines[-1].startswith("OK ") or lines[-1].startswith("ERR ")), lines[-5:]
    return lines


def tool_args(d, tool):
    """The argument lists the daemon logged for runs of the program ending in `tool`."""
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


def runtime_directory(d):
    found = re.findall(r"runtime directory = (\S+)", d.log_text())
    assert len(found) == 1, found
    return found[0]


@pytest.mark.parametrize("named", [True, False], ids=["named", "made"])
def test_two_daemons_keep_their_scratch_files_apart(burnerd_factory, named):
    daemons = []
    for _ in range(2):
        d = burnerd_factory(env=FAST, drives=[("create",)], start=False,
                            settings={"ejectOnReservation": "off", "ejectOnDone": "off"})
        if not named:
            d.env.pop("BURNERD_RUNTIME_DIR")
        d.start()
        d.wait_for_log("writers = 1")
        d.simdrive("insert", 0, "DVD+RW")
        daemons.append(d)
    # Both daemons work before either ends, so both directories exist at once.
    for d in daemons:
        s = session(d)
        assert s.command("newSession") == "OK "
        assert s.command("setMedium DVD+RW") == "OK "
        s.send_raw(b"putFile a.txt 2 644 0\nok")
        assert s.reply_lines() == ["OK file stored"]
        assert s.command("setVerify") == "OK "
        lines = job(s, "burnSession")
        assert lines[-1] == "OK cdrecord success", lines[-10:]
        assert "HINT verifying" in lines
        assert s.command("setMedium DVD+RW") == "OK "
        assert job(s, "blank fast")[-1] == "OK cdrecord success"
        s.close()
    dirs = []
    for d in daemons:
        rt = runtime_directory(d)
        if named:
            assert rt == d.run_dir
        else:
            assert re.fullmatch(r"/tmp/Burnerd-\w{6}", rt), rt
        st = os.lstat(rt)
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700
        assert pwd.getpwuid(st.st_uid).pw_name == d.user
        readcd = [a for a in tool_args(d, "readcd-dummy")]
        assert readcd and all(f"f={rt}/CD-0-S0" in args for args in readcd), readcd
        blank = [a for a in tool_args(d, "growisofs-dummy") if a[:1] == ["-Z"] and len(a) > 2]
        assert blank and blank[-1][2] == rt + "/Burnerd/blank", blank
        assert os.path.isdir(rt + "/Burnerd/blank")
        dirs.append(rt)
    assert dirs[0] != dirs[1]
    for d, rt in zip(daemons, dirs):
        d.stop()
        # A directory the daemon made itself goes with it; a named one stays.
        assert os.path.exists(rt) == named
