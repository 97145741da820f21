"""The Debian package: built with CPack, installed on this machine, started
in simulation mode, removed and purged.

Installing creates the service account and writes below /etc, /usr and /var,
so the test runs only as root and only when asked: in CI (CI set) or with
BURNERD_PACKAGE_TEST=1. It purges the package again at the end.
"""

import glob
import grp
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

BUILD = os.environ.get("BURNERD_BUILD", "/work/main/build")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

installs = pytest.mark.skipif(
    os.geteuid() != 0 or not (os.environ.get("CI") or os.environ.get("BURNERD_PACKAGE_TEST"))
    or shutil.which("dpkg") is None or shutil.which("cpack") is None,
    reason="installs on this machine: as root, with dpkg and cpack, only in CI or with BURNERD_PACKAGE_TEST=1")


def run(*args, **kw):
    kw.setdefault("timeout", 300)
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mode_of(path):
    st = os.lstat(path)
    return stat.S_IMODE(st.st_mode), pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name


@pytest.fixture(scope="module")
def package():
    if run("dpkg-query", "-W", "burnerd").returncode == 0:
        pytest.skip("a burnerd package is installed already; not touching it")
    out = tempfile.mkdtemp(prefix="burnerd-pkg-")
    r = run("cpack", "-G", "DEB", "-B", out, cwd=BUILD, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = glob.glob(os.path.join(out, "burnerd_*.deb"))
    assert len(debs) == 1, os.listdir(out)
    yield debs[0]
    run("dpkg", "--purge", "burnerd")
    shutil.rmtree(out, ignore_errors=True)


@installs
def test_install_start_remove_purge(package):
    r = run("dpkg", "-i", package)
    assert r.returncode == 0, r.stdout + r.stderr

    # Layout, owners and modes that the daemon's environment checks want.
    pwd.getpwnam("burnerd")
    grp.getgrnam("burnerd")
    expected = {
        "/usr/sbin/Burnerd": (0o755, "root", "root"),
        "/usr/bin/BrnrootGate": (0o4750, "root", "burnerd"),
        "/etc/Burnerd": (0o1770, "root", "burnerd"),
        "/etc/Burnerd/config-root": (0o640, "root", "burnerd"),
        "/var/log/Burnerd": (0o700, "burnerd", "burnerd"),
        "/var/spool/Burnerd": (0o700, "burnerd", "burnerd"),
        "/var/Burnerd/projects": (0o700, "burnerd", "burnerd"),
        "/var/Burnerd/bin": (0o750, "root", "burnerd"),
    }
    for path, want in expected.items():
        assert mode_of(path) == want, path
    for tool in ("Brnpasswd", "Brnuseradd"):
        assert os.readlink("/usr/sbin/" + tool) == "Burnerd"
    for link, target in (("mkisofs", "genisoimage"), ("cdrecord", "wodim"), ("readcd", "readom")):
        assert os.readlink("/var/Burnerd/bin/" + link) == "/usr/bin/" + target
    for path in ("/usr/bin/Didazedez", "/usr/bin/discloom", "/usr/bin/cdrecord-dummy",
                 "/usr/bin/simdrive", "/var/Burnerd/http/status.html", "/etc/pam.d/burnerd",
                 "/lib/systemd/system/burnerd.service", "/etc/Burnerd/mime.types"):
        assert os.path.exists(path), path
    assert mode_of("/etc/Burnerd/ssl-internal.pem")[0] == 0o600
    # The editor's first password waits in its private file, never printed.
    assert mode_of("/etc/Burnerd/password") == (0o600, "burnerd", "burnerd")
    first_password = open("/etc/Burnerd/password").read().strip()
    assert len(first_password) >= 12 and first_password not in r.stdout + r.stderr

    # The installed daemon passes its environment checks in simulation mode.
    port = free_port()
    simdir = tempfile.mkdtemp(prefix="burnerd-pkg-sim-")
    os.chmod(simdir, 0o755)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "BURNERD_SIMDIR": simdir,
           "BURNERD_SIM_TIMESCALE": "0", "pidFile": os.path.join(simdir, "Burnerd.pid")}
    for args in (["create", "--kind", "cd"], ["insert", "0", "CD-R"]):
        r = run("/usr/bin/simdrive", *args, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
    subprocess.run(["chown", "-R", "burnerd:burnerd", simdir], check=True)
    with open("/etc/Burnerd/config", "w") as f:
        f.write(f"portNo={port}\nsimulation=on\nlogLevel=5\n")
    daemon = subprocess.Popen(["/usr/sbin/Burnerd", "--fg", "--stdout"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log = []
    try:
        deadline = time.time() + 60
        while time.time() < deadline:
            line = daemon.stdout.readline()
            if not line:
                break
            log.append(line)
            if "waiting for request..." in line:
                break
        text = "".join(log)
        assert "waiting for request..." in text, text
        assert " L1 reload(): " not in text, text
        assert "Config::reload(): spoolDir = /var/spool/Burnerd" in text, text
        assert "uid = %d" % pwd.getpwnam("burnerd").pw_uid in text, text
        assert first_password not in text and "New password" not in text, text
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /status.html HTTP/1.0\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        assert reply.startswith(b"HTTP/1.0 200"), reply[:200]
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=20)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        shutil.rmtree(simdir, ignore_errors=True)
    assert daemon.returncode == 0

    # Removing keeps the configuration and what the spool holds; purging takes them.
    kept = "/var/spool/Burnerd/a-stored-session"
    with open(kept, "w") as f:
        f.write("data")
    r = run("dpkg", "-r", "burnerd")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not os.path.exists("/usr/sbin/Burnerd")
    assert os.path.exists("/etc/Burnerd/config")
    assert os.path.exists(kept)
    r = run("dpkg", "--purge", "burnerd")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not os.path.exists("/etc/Burnerd")
    with pytest.raises(KeyError):
        pwd.getpwnam("burnerd")


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="no systemd-analyze")
def test_unit_is_accepted_by_systemd_analyze(tmp_path):
    # verify wants the program the unit starts to exist: point it at the build.
    text = open(os.path.join(SOURCE, "packaging/systemd/burnerd.service")).read()
    unit = tmp_path / "burnerd.service"
    unit.write_text(text.replace("/usr/sbin/Burnerd", os.path.join(BUILD, "src", "Burnerd")))
    r = run("systemd-analyze", "verify", "--man=no", str(unit))
    assert r.returncode == 0 and not r.stderr.strip(), r.stdout + r.stderr
