"""The daemon's start-up, options, account tool roles and signals."""

import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import BUILD, burnerd_binary, PASSWORD_LINE

USAGE = ("Burnerd Pro 2.7.3\n\nUsage: {0} [options]\n"
         "\t--config=FILE\tthe configuration file to use\n"
         "\t--fg\t\tdo not go to the background\n"
         "\t--stdout\twrite the log to stdout\n\n")


def run_tool(name, args, daemon=None, stdin="", timeout=30):
    """Run the executable under another name (a link, as installed)."""
    path = os.path.join(BUILD, "src", name)
    env = dict(daemon.env) if daemon else dict(os.environ)
    return subprocess.run([path] + args, input=stdin, capture_output=True, text=True,
                          env=env, timeout=timeout)


def process_alive(pid):
    """True while pid runs (a zombie waiting for its reaper has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def port_is_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("", port))
            return True
        except OSError:
            return False


def test_first_start_creates_the_default_files_and_a_second_start_keeps_them(burnerd_factory):
    if not port_is_free(12411):
        pytest.skip("the default port 12411 is in use here")
    d = burnerd_factory(write_config=False, start=False, port=12411)
    d.start(wait=False)
    d.wait_ready()
    names = ("config", "greeting", "waitForCD", "password")
    for name in names:
        assert os.path.getsize(os.path.join(d.config_dir, name)) > 0, name
    config = d.read(d.config_file)
    assert config.startswith("# Configuration of Burnerd\n# See config.html for details\n\n")
    assert "\nportNo=12411\n" in config and "\n# 7. Options\n\n" in config
    assert d.read(os.path.join(d.config_dir, "greeting")).startswith("Welcome to Burnerd.\n")
    assert os.stat(os.path.join(d.config_dir, "password")).st_mode & 0o777 == 0o600

    password = d.editor_password()
    assert password and len(password) == 8
    stored = d.read(os.path.join(d.config_dir, "password"))
    assert password not in stored and stored.startswith("$")
    assert password not in d.log_text().replace(PASSWORD_LINE + password, "")

    log = d.log_text()
    assert re.search(r"^\d{6} T\d{5} L1 \*\*\* Burnerd Pro 2\.7\.3, \d{4}-\d\d-\d\d \d\d:\d\d$", log, re.M), log
    assert re.search(r" L1 uid = \d+, euid = \d+, gid = \d+, egid = \d+$", log, re.M), log
    before = {n: d.read(os.path.join(d.config_dir, n)) for n in names}
    assert d.stop() == 0

    # The second start reads the files back and changes none of them.
    out_before = d.output_text()
    d.start(wait=False)
    d.wait_ready()
    assert d.stop() == 0
    assert {n: d.read(os.path.join(d.config_dir, n)) for n in names} == before
    assert PASSWORD_LINE not in d.output_text()[len(out_before):]


def test_start_up_log_and_first_connection(daemon):
    log = daemon.wait_for_log("waiting for request...")
    assert "*** Burnerd Pro 2.7.3, " in log
    # The identity the daemon dropped to is the one the root file names.
    m = re.search(r"uid = (\d+), euid = (\d+), gid = (\d+), egid = (\d+)", log)
    assert int(m.group(2)) == pwd.getpwnam(daemon.user).pw_uid
    assert int(m.group(4)) == grp.getgrnam(daemon.group).gr_gid
    # Nothing of root stays: ids and supplementary groups are the service user's.
    with open(f"/proc/{daemon.proc.pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    uids = status["Uid"].split()
    assert set(uids) == {str(pwd.getpwnam(daemon.user).pw_uid)}
    groups = set(status["Groups"].split())
    expected = {str(g.gr_gid) for g in grp.getgrall() if daemon.user in g.gr_mem}
    expected.add(str(grp.getgrnam(daemon.group).gr_gid))
    if os.geteuid() == 0:
        assert groups <= expected, status["Groups"]
    assert "Connection 1 accepted" not in log
    with daemon.connect() as s:
        s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
        s.settimeout(20)
        while s.recv(4096):
            pass
    log = daemon.wait_for_log("Connection 1 accepted")
    assert "Connection 2 accepted" not in log
    with open(daemon.pid_file) as f:
        assert f.read() == f"{daemon.proc.pid}\n"


def test_sigterm_ends_with_status_zero(daemon):
    daemon.send_signal(signal.SIGTERM)
    daemon.proc.wait(timeout=20)
    assert daemon.proc.returncode == 0
    assert "sigTermHandler: preparing for termination" in daemon.log_text()


def test_sighup_reopens_a_moved_log_file(burnerd_factory):
    d = burnerd_factory(log_to_stdout=False)
    # The log is made after the file creation mask became 077.
    assert os.stat(d.log_file).st_mode & 0o077 == 0
    moved = d.log_file + ".old"
    os.rename(d.log_file, moved)
    d.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 20
    while not os.path.exists(d.log_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert os.path.exists(d.log_file), d.output_text()
    with d.connect() as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.settimeout(20)
        while s.recv(4096):
            pass
    deadline = time.monotonic() + 20
    while "Connection 1 accepted" not in d.read(d.log_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    new = d.read(d.log_file)
    assert "sigHupHandler: reopening the log file" in d.read(moved) + new
    assert "Connection 1 accepted" in new
    assert "Connection 1 accepted" not in d.read(moved)
    assert "*** Burnerd Pro 2.7.3" in d.read(moved)
    assert d.stop() == 0


@pytest.mark.parametrize("args", [["--help"], ["--fg", "-x"], ["--configfile"]])
def test_unknown_option_prints_usage_and_exits_zero(burnerd_factory, args):
    d = burnerd_factory(start=False)
    r = subprocess.run([burnerd_binary()] + args, capture_output=True, text=True, env=d.env, timeout=30)
    assert r.returncode == 0
    assert r.stdout == USAGE.format(burnerd_binary())
    # Nothing was started: no pid file, no configuration touched.
    assert not os.path.exists(d.pid_file)


def test_account_tools_by_program_name(burnerd_factory):
    d = burnerd_factory(start=False)
    r = run_tool("Brnpasswd", [], d)
    assert r.returncode == 1
    assert r.stdout == f"Usage: {os.path.join(BUILD, 'src', 'Brnpasswd')} <userid>\n"
    r = run_tool("Brnuseradd", ["dana"], d, stdin="pw-one\n")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("Enter password for dana: ")
    accounts = d.read(os.path.join(d.config_dir, "accounts"))
    assert accounts.startswith("dana:") and "pw-one" not in accounts
    r = run_tool("Brnuseradd", ["dana"], d, stdin="pw-two\n")
    assert r.returncode == 1
    assert r.stdout.endswith("ID already in use.\n")
    r = run_tool("Brnpasswd", ["dana"], d, stdin="pw-two\n")
    assert r.returncode == 0
    assert r.stdout.startswith("Enter new password for dana: ")
    assert d.read(os.path.join(d.config_dir, "accounts")) != accounts


def test_a_configuration_that_cannot_be_created_stops_the_start(burnerd_factory):
    d = burnerd_factory(start=False, write_config=False, run_as=None)
    d.env["CONFIGDIR"] = os.path.join(d.root, "no", "such", "dir")
    d.start(wait=False)
    assert d.proc.wait(timeout=30) == 1
    assert "Cannot create configFile " + os.path.join(d.root, "no", "such", "dir", "config") in d.output_text()
    d.proc = None


def test_config_option_and_bad_lines(burnerd_factory):
    d = burnerd_factory(start=False)
    other = os.path.join(d.root, "other.cfg")
    with open(other, "w") as f:
        f.write(f"portNo={d.port}\nlogLevel=5\nnoSuchThing=1\n")
    shutil.copy(d.root_config_file, other + "-root")
    d.args = [f"--config={other}"]
    d.config_file = other
    d.start()
    # A bad line is reported but does not stop the daemon.
    log = d.log_text()
    assert f'Error in {other}: line 3: "noSuchThing=1": unknown symbol' in log
    assert d.stop() == 0


def test_without_fg_the_daemon_goes_to_the_background(burnerd_factory):
    d = burnerd_factory(start=False)
    with open(d.out_file, "ab") as out:
        r = subprocess.run([burnerd_binary(), "--stdout"], env=d.env, stdout=out, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=30)
    assert r.returncode == 0
    deadline = time.monotonic() + 20
    pid = None
    while time.monotonic() < deadline:
        try:
            with open(d.pid_file) as f:
                text = f.read()
            if text.endswith("\n"):
                pid = int(text)
                break
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    assert pid, d.output_text()
    try:
        d.wait_for_log("waiting for request...")
        with d.connect() as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            s.settimeout(20)
            while s.recv(4096):
                pass
        # The child numbers its threads from its own process id.
        d.wait_for_log("Connection 1 accepted")
        assert re.search(rf"^\d{{6}} T{pid:05d} L4 Connection 1 accepted$", d.log_text(), re.M), d.log_text()
    finally:
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and process_alive(pid):
        time.sleep(0.05)
    assert not process_alive(pid), "the background daemon did not end"


def test_every_descriptor_of_the_daemon_is_close_on_exec(daemon):
    # While a connection is open, the listener, the connection, the log and
    # the signal pipe are all held; none may leak into the tools it runs.
    with daemon.connect() as s:
        s.sendall(b"GET /index.html HTTP/1.0\r\n")   # an unfinished request keeps it open
        daemon.wait_for_log("Connection 1 accepted")
        fdinfo = f"/proc/{daemon.proc.pid}/fdinfo"
        leaking = []
        for name in os.listdir(fdinfo):
            if int(name) <= 2:
                continue
            try:
                with open(os.path.join(fdinfo, name)) as f:
                    flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
                target = os.readlink(f"/proc/{daemon.proc.pid}/fd/{name}")
            except (FileNotFoundError, ProcessLookupError):
                continue   # closed meanwhile
            if not flags & os.O_CLOEXEC:
                leaking.append(f"{name} -> {target}")
        assert not leaking
