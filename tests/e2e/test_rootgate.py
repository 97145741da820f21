"""BrnrootGate, the set-user-id helper: argument checks, caller checks,
device path refusals, real PAM checks and real-time scheduling.

Most cases need root (to create accounts, device nodes and set-user-id
copies); they are skipped with a reason otherwise."""

import contextlib
import os
import pwd
import shutil
import signal
import stat
import subprocess
import tempfile

import pytest

BUILD = os.environ.get("BURNERD_BUILD", os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build"))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GATE = os.path.join(BUILD, "companions", "rootgate", "BrnrootGate")
# Variant that trusts the throw-away account below instead of "burnerd".
GATE_SVC = os.path.join(BUILD, "companions", "rootgate", "BrnrootGate-testsvc")
SVC_USER = "brngatesvc"

IS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not IS_ROOT, reason="needs root: creates accounts, device nodes or set-user-id files")


def as_user(name):
    pw = pwd.getpwnam(name)
    return ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--clear-groups"]


def gate(args, user=None, stdin=b"", program=GATE):
    cmd = [program] + list(args)
    if user is not None:
        cmd = as_user(user) + cmd
    return subprocess.run(cmd, input=stdin, capture_output=True, timeout=60)


@pytest.fixture(scope="module", autouse=True)
def built():
    if not os.path.exists(GATE):
        pytest.skip("BrnrootGate not built at " + GATE)


@contextlib.contextmanager
def account(name, password):
    subprocess.run(["userdel", name], capture_output=True)
    subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", name], check=True, capture_output=True)
    try:
        subprocess.run(["chpasswd"], input=(name + ":" + password + "\n").encode(), check=True, capture_output=True)
        yield name
    finally:
        subprocess.run(["userdel", name], capture_output=True)


@pytest.fixture(scope="module")
def pam_service():
    """Our PAM service file, installed for the test when the system has none."""
    target = "/etc/pam.d/burnerd"
    installed = False
    if not os.path.exists(target):
        shutil.copyfile(os.path.join(SOURCE, "packaging", "pam", "burnerd"), target)
        installed = True
    yield target
    if installed:
        os.unlink(target)


@pytest.fixture
def sleeper():
    proc = subprocess.Popen(["sleep", "60"])
    yield proc
    proc.kill()
    proc.wait()


# --- arguments -------------------------------------------------------------

def test_no_arguments_prints_usage():
    r = gate([])
    assert r.returncode == 2
    assert b"usage:" in r.stderr


@needs_root
@pytest.mark.parametrize("args", [
    ["bogus"],
    ["-pam", "extra"],
    ["-scsi", "extra"],
    ["prepareDevice", "/dev/null"],
    ["prepareDevice", "/dev/null", "12a"],
    ["prepareDevice", "/dev/null", "-1"],
    ["prepareDevice", "/dev/null", "99999999999"],
    ["setScheduler", "1", "RR"],
    ["setScheduler", "abc", "RR", "97"],
    ["setScheduler", "0", "RR", "97"],
    ["setScheduler", "+5", "RR", "97"],
    ["setScheduler", "1", "FIFO", "97"],
    ["setScheduler", "1", "RR", "0"],
    ["setScheduler", "1", "RR", "1000"],
])
def test_argument_errors(args):
    r = gate(args)
    assert r.returncode == 2, r.stderr
    assert r.stderr.startswith(b"BrnrootGate: ") or b"usage:" in r.stderr
    assert r.stdout == b""


@needs_root
@pytest.mark.parametrize("stdin, why", [
    (b"", b"no user name"),
    (b"\npassword\n", b"bad user name"),
    (b"us\x01er\npassword\n", b"control character"),
    (b"user\n" + b"x" * 5000 + b"\n", b"too long"),
])
def test_pam_bad_input(stdin, why):
    r = gate(["-pam"], stdin=stdin)
    assert r.returncode == 2
    assert why in r.stderr
    assert b"authenticated" not in r.stdout


# --- callers ---------------------------------------------------------------

@pytest.mark.parametrize("args", [["-scsi"], ["-pam"], ["prepareDevice", "/dev/null", "65534"],
                                  ["setScheduler", str(os.getpid()), "RR", "97"],
                                  [], ["bogus"], ["-pam", "extra"]])
def test_other_users_are_refused(args):
    # Refused before anything else, the usage text included.
    # As root, run it as nobody; as an ordinary user we are refused ourselves.
    r = gate(args, user="nobody" if IS_ROOT else None, stdin=b"root\nx\n")
    assert r.returncode == 3
    assert b"may not use this program" in r.stderr
    assert r.stdout == b""


@pytest.fixture(scope="module")
def setuid_gate():
    """A set-user-id root copy of the test variant and its trusted account."""
    if not IS_ROOT:
        pytest.skip("needs root to make a set-user-id copy")
    if not os.path.exists(GATE_SVC):
        pytest.skip("BrnrootGate-testsvc not built")
    with tempfile.TemporaryDirectory(prefix="rootgate-") as d:
        if os.statvfs(d).f_flag & os.ST_NOSUID:
            pytest.skip("temporary directory is mounted nosuid")
        os.chmod(d, 0o755)
        copy = os.path.join(d, "BrnrootGate")
        shutil.copyfile(GATE_SVC, copy)
        os.chown(copy, 0, 0)
        os.chmod(copy, 0o4755)
        with account(SVC_USER, "Svc-Pass-42") as user:
            yield copy, user


def test_service_user_may_schedule_own_process(setuid_gate):
    copy, user = setuid_gate
    # The sleeping child belongs to the service user, so the gate accepts it.
    r = subprocess.run(as_user(user) + ["sh", "-c",
                        'sleep 30 & pid=$!; "$0" setScheduler $pid RR 97; rc=$?; '
                        'chrt -p $pid; kill $pid; exit $rc', copy], capture_output=True, timeout=60)
    if b"Operation not permitted" in r.stderr:
        pytest.skip("no real-time scheduling allowed in this environment")
    assert r.returncode == 0, r.stderr
    assert b"SCHED_RR" in r.stdout and b"97" in r.stdout


def test_service_user_refusals(setuid_gate):
    copy, user = setuid_gate
    other_pid = str(os.getpid())  # a root process
    cases = [
        (["setScheduler", "1", "RR", "97"], b"does not belong"),
        (["setScheduler", other_pid, "RR", "97"], b"does not belong"),
        (["prepareDevice", "/dev/null", "0"], b"is not the caller's"),
    ]
    for args, why in cases:
        r = gate(args, user=user, program=copy)
        assert r.returncode == 3, (args, r.stderr)
        assert why in r.stderr
    assert os.sched_getscheduler(int(other_pid)) != os.SCHED_RR


def test_service_user_pam(setuid_gate, pam_service):
    copy, user = setuid_gate
    r = gate(["-pam"], user=user, program=copy, stdin=(user + "\nSvc-Pass-42\n").encode())
    assert r.returncode == 0, r.stderr
    assert b"authenticated" in r.stdout


# --- device preparation ----------------------------------------------------

@needs_root
@pytest.mark.parametrize("path, why", [
    ("/etc/passwd", b"not below /dev"),
    ("dev/null", b"not below /dev"),
    ("/dev/../etc/passwd", b"component"),
    ("/dev//null", b"component"),
    ("/dev/./null", b"component"),
    ("/dev/null;id", b"unusual character"),
    ("/dev/null", b"not a SCSI CD/DVD"),
    ("/dev/stdin", b"symbolic link"),       # a link itself
    ("/dev/fd/0", b"symbolic link"),        # a link on the way
    ("/dev/pts", b"not a device"),
    ("/dev/", b"component"),
])
def test_prepare_device_refuses(path, why):
    before = os.lstat(path) if os.path.isabs(path) and os.path.lexists(path) else None
    r = gate(["prepareDevice", path, "65534"])
    assert r.returncode == 3, r.stderr
    assert why in r.stderr
    if before is not None:
        after = os.lstat(path)
        assert (after.st_uid, after.st_mode) == (before.st_uid, before.st_mode)


@contextlib.contextmanager
def node(path, kind, major, minor):
    try:
        os.mknod(path, 0o600 | kind, os.makedev(major, minor))
    except PermissionError:
        pytest.skip("cannot create device nodes here")
    try:
        yield path
    finally:
        os.unlink(path)


@needs_root
@pytest.mark.parametrize("kind, major, why", [
    (stat.S_IFBLK, 8, b"not a SCSI CD/DVD"),                      # a SCSI disk
    (stat.S_IFCHR, 11, b"not a SCSI CD/DVD"),                     # right number, wrong kind
    (stat.S_IFBLK, 11, b"does not describe it as a disc drive"),   # no such drive in the kernel
    (stat.S_IFCHR, 21, b"does not describe it as a disc drive"),
])
def test_prepare_device_checks_the_node(kind, major, why):
    path = "/dev/brngate-test-%d" % os.getpid()
    with node(path, kind, major, 250):
        r = gate(["prepareDevice", path, "65534"])
        assert r.returncode == 3, r.stderr
        assert why in r.stderr
        st = os.lstat(path)
        assert st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o600


@needs_root
def test_prepare_device_refuses_link_to_device_and_node_outside_dev(tmp_path):
    link = "/dev/brngate-link-%d" % os.getpid()
    os.symlink("/dev/null", link)
    try:
        r = gate(["prepareDevice", link, "65534"])
        assert r.returncode == 3 and b"symbolic link" in r.stderr
    finally:
        os.unlink(link)
    with node(str(tmp_path / "sr"), stat.S_IFBLK, 11, 0) as outside:
        r = gate(["prepareDevice", outside, "65534"])
        assert r.returncode == 3 and b"not below /dev" in r.stderr


# --- PAM -------------------------------------------------------------------

@needs_root
def test_pam_real_account(pam_service):
    with account("brngatepam", "Right-Horse-7") as user:
        cases = [
            (user + "\nRight-Horse-7\n", 0, True),
            (user + "\nRight-Horse-7", 0, True),          # last line feed missing
            (user + "\nwrong-horse\n", 1, False),
            (user + "\n\n", 1, False),                    # empty password
            ("brngate-nosuchuser\nRight-Horse-7\n", 1, False),
        ]
        for text, rc, ok in cases:
            r = gate(["-pam"], stdin=text.encode())
            assert r.returncode == rc, (text, r.stderr)
            assert (b"authenticated" in r.stdout) == ok
            # The password never shows in what the gate prints.
            assert b"Right-Horse-7" not in r.stdout + r.stderr


@contextlib.contextmanager
def system_account(name, password):
    subprocess.run(["userdel", name], capture_output=True)
    subprocess.run(["useradd", "--system", "-M", "-s", "/usr/sbin/nologin", name], check=True, capture_output=True)
    try:
        subprocess.run(["chpasswd"], input=(name + ":" + password + "\n").encode(), check=True, capture_output=True)
        yield name
    finally:
        subprocess.run(["userdel", name], capture_output=True)


@needs_root
def test_pam_refuses_root_and_system_accounts(pam_service):
    # Right passwords of accounts below user id 1000 are never tried.
    with system_account("brngatesys", "System-Horse-8") as user:
        assert pwd.getpwnam(user).pw_uid < 1000
        for name, password in (("root", "anything"), (user, "System-Horse-8")):
            r = gate(["-pam"], stdin=(name + "\n" + password + "\n").encode())
            assert r.returncode == 3, (name, r.stderr)
            assert b"system account" in r.stderr
            assert b"authenticated" not in r.stdout


# --- scheduling and SCSI ---------------------------------------------------

@needs_root
def test_set_scheduler_root(sleeper):
    r = gate(["setScheduler", str(sleeper.pid), "rr", "97"])
    if b"Operation not permitted" in r.stderr:
        pytest.skip("no real-time scheduling allowed in this environment")
    assert r.returncode == 0, r.stderr
    assert os.sched_getscheduler(sleeper.pid) == os.SCHED_RR
    assert os.sched_getparam(sleeper.pid).sched_priority == 97


@needs_root
def test_set_scheduler_ended_process(sleeper):
    sleeper.kill()
    sleeper.wait()
    r = gate(["setScheduler", str(sleeper.pid), "RR", "97"])
    assert r.returncode == 1
    assert b"no process" in r.stderr


@needs_root
def test_scsi_rescan_reports():
    r = gate(["-scsi"])
    if os.path.isdir("/sys/class/scsi_host") and os.listdir("/sys/class/scsi_host"):
        assert r.returncode in (0, 1)
        assert b"rescanned" in r.stdout or b"cannot rescan" in r.stderr
    else:
        assert r.returncode == 1
        assert b"no SCSI host" in r.stderr
