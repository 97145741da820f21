"""The Debian packages: burnerd, discloom and burnerd-simdrives, built with
CPack from one build, checked with lintian, installed on this machine, used
to burn a virtual CD, removed and purged.

Building takes a while, so the package tests run only when asked: in CI (CI
set) or with BURNERD_PACKAGE_TEST=1. Installing creates the service account
and writes below /etc, /usr and /var, so that test also needs root; it purges
the packages again at the end.
"""

import glob
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BURNERD_BUILD", os.path.join(SOURCE, "build"))
PACKAGES = ("burnerd", "discloom", "burnerd-simdrives")

asked = bool(os.environ.get("CI") or os.environ.get("BURNERD_PACKAGE_TEST"))
builds = pytest.mark.skipif(
    not asked or shutil.which("cpack") is None or shutil.which("dpkg-deb") is None,
    reason="builds the packages: with cpack and dpkg-deb, only in CI or with BURNERD_PACKAGE_TEST=1")
installs = pytest.mark.skipif(
    not asked or os.geteuid() != 0 or shutil.which("dpkg") is None,
    reason="installs on this machine: as root, with dpkg, only in CI or with BURNERD_PACKAGE_TEST=1")

# The programs of each package; nothing else may be in a bin directory.
PROGRAMS = {
    "burnerd": {"usr/sbin/Burnerd", "usr/sbin/Brnpasswd", "usr/sbin/Brnuseradd",
                "usr/bin/BrnrootGate", "usr/bin/Didazedez"},
    "discloom": {"usr/bin/discloom"},
    "burnerd-simdrives": {"usr/bin/simdrive", "usr/bin/cdrecord-dummy", "usr/bin/cdrdao-dummy",
                          "usr/bin/growisofs-dummy", "usr/bin/dvd+rw-format-dummy",
                          "usr/bin/dvd+rw-mediainfo-dummy", "usr/bin/mkisofs-dummy",
                          "usr/bin/readcd-dummy", "usr/bin/Didazedez-dummy"},
}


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


def contents(deb):
    """{path without the leading "./": (mode string, link target or None)}"""
    r = run("dpkg-deb", "-c", deb)
    assert r.returncode == 0, r.stderr
    entries = {}
    for line in r.stdout.splitlines():
        fields = line.split(None, 5)
        name, _, target = fields[5].partition(" -> ")
        entries[name[2:].rstrip("/")] = (fields[0], target or None)
    return entries


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


def relation_names(value):
    """Package names of a Depends-style field ("a (>= 1), b | c" -> {a, b, c})."""
    return {alt.split()[0] for dep in value.split(",") if dep.strip() for alt in dep.split("|")}


@pytest.fixture(scope="module")
def packages():
    out = tempfile.mkdtemp(prefix="burnerd-pkg-")
    r = run("cpack", "-G", "DEB", "-B", out, cwd=BUILD, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = {}
    for name in PACKAGES:
        found = glob.glob(os.path.join(out, name + "_*.deb"))
        assert len(found) == 1, (name, os.listdir(out))
        debs[name] = found[0]
    yield debs
    shutil.rmtree(out, ignore_errors=True)


@builds
def test_each_package_is_lintian_clean_and_holds_its_programs_documented(packages):
    assert shutil.which("lintian"), "lintian is missing (scripts/install-deps.sh --test installs it)"
    for name, deb in packages.items():
        # Overridden tags are not reported; everything else at warning or
        # error level fails the package.
        r = run("lintian", "--fail-on", "error,warning", deb, timeout=600)
        reported = [l for l in r.stdout.splitlines() if re.match(r"[EW]: ", l)]
        assert r.returncode == 0 and not reported, f"{name}:\n{r.stdout}{r.stderr}"

        files = contents(deb)
        programs = {p for p in files if re.match(r"usr/s?bin/[^/]+$", p)}
        assert programs == PROGRAMS[name], name
        for program in programs:
            base = os.path.basename(program)
            pages = [p for p in files if re.fullmatch(r"usr/share/man/man[18]/" + re.escape(base) + r"\.[18]\.gz", p)]
            assert pages, f"{name}: no manual page for {base}"
        for doc in ("copyright", "changelog.gz"):
            assert f"usr/share/doc/{name}/{doc}" in files, (name, doc)
        assert "@" in field(deb, "Maintainer") and "root@localhost" not in field(deb, "Maintainer")
        # A real extended description: a summary and paragraphs below it.
        description = field(deb, "Description").splitlines()
        assert len(description) > 3, (name, description)

        # Every override carries its reason on the line above.
        overrides = f"usr/share/lintian/overrides/{name}"
        if overrides in files:
            tree = tempfile.mkdtemp(prefix="burnerd-pkg-x-")
            try:
                assert run("dpkg-deb", "-x", deb, tree).returncode == 0
                lines = open(os.path.join(tree, overrides)).read().splitlines()
            finally:
                shutil.rmtree(tree, ignore_errors=True)
            for i, line in enumerate(lines):
                if line and not line.startswith("#"):
                    assert i > 0 and re.match(r"# \S", lines[i - 1]), (name, line)

    # The helper is shipped without any set-id bit and for root alone; the
    # maintainer script hands it to the service group and makes it
    # set-user-id, so no user can ever run it who could not in the end.
    entry = [l for l in run("dpkg-deb", "-c", packages["burnerd"]).stdout.splitlines()
             if l.endswith(" ./usr/bin/BrnrootGate")]
    assert len(entry) == 1 and entry[0].split()[:2] == ["-rwxr-x---", "root/root"], entry
    # A server does not pull in the simulator.
    for relation in ("Depends", "Recommends", "Suggests", "Pre-Depends"):
        assert "burnerd-simdrives" not in relation_names(field(packages["burnerd"], relation))


def owner_of_library(path):
    """The package of a shared library, under any of the names a merged
    /usr gives it."""
    real = os.path.realpath(path)
    names = {path, real}
    for name in list(names):
        names.add(name[4:] if name.startswith("/usr/") else "/usr" + name)
    for name in sorted(names):
        r = run("dpkg", "-S", name)
        if r.returncode == 0:
            return r.stdout.split(":")[0]
    raise AssertionError(f"no package holds {path}")


@builds
def test_discloom_depends_only_on_the_libraries_it_links(packages):
    tree = tempfile.mkdtemp(prefix="burnerd-pkg-x-")
    try:
        assert run("dpkg-deb", "-x", packages["discloom"], tree).returncode == 0
        r = run("readelf", "-d", os.path.join(tree, "usr/bin/discloom"))
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", r.stdout)
    assert needed, r.stdout
    known = run("ldconfig", "-p").stdout
    owners = set()
    for lib in needed:
        paths = re.findall(r"^\s*" + re.escape(lib) + r" \(.*\) => (\S+)$", known, re.M)
        assert paths, lib
        owners.add(owner_of_library(paths[0]))
    deb = packages["discloom"]
    assert relation_names(field(deb, "Depends")) == owners
    for relation in ("Pre-Depends", "Recommends"):
        assert field(deb, relation) == "", relation


@installs
def test_install_burn_with_the_client_package_remove_purge(packages, tmp_path):
    for name in PACKAGES:
        if run("dpkg-query", "-W", name).returncode == 0:
            pytest.skip(f"a {name} package is installed already; not touching it")
    try:
        r = run("dpkg", "-i", packages["burnerd"], packages["burnerd-simdrives"], packages["discloom"])
        assert r.returncode == 0, r.stdout + r.stderr
        installed_and_used(r.stdout + r.stderr, tmp_path)
        removed_and_purged()
    finally:
        run("dpkg", "--purge", *PACKAGES)


def installed_and_used(install_output, tmp_path):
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
    # dpkg knows the helper's owner and mode, so an upgrade unpacks it so.
    r = run("dpkg-statoverride", "--list", "/usr/bin/BrnrootGate")
    assert r.stdout.split() == ["root", "burnerd", "4750", "/usr/bin/BrnrootGate"], r.stdout + r.stderr
    for tool in ("Brnpasswd", "Brnuseradd"):
        assert os.readlink("/usr/sbin/" + tool) == "Burnerd"
    for link, target in (("mkisofs", "genisoimage"), ("cdrecord", "wodim"), ("readcd", "readom")):
        assert os.readlink("/var/Burnerd/bin/" + link) == "/usr/bin/" + target
    for path in ("/usr/bin/Didazedez", "/var/Burnerd/http/status.html", "/etc/pam.d/burnerd",
                 "/lib/systemd/system/burnerd.service", "/etc/Burnerd/mime.types"):
        assert os.path.exists(path), path
    for path, package in (("/usr/bin/discloom", "discloom"), ("/usr/bin/simdrive", "burnerd-simdrives"),
                          ("/usr/bin/cdrecord-dummy", "burnerd-simdrives"), ("/usr/sbin/Burnerd", "burnerd")):
        assert run("dpkg", "-S", path).stdout.split(":")[0] == package, path
    assert mode_of("/etc/Burnerd/ssl-internal.pem")[0] == 0o600
    # The editor's first password waits in its private file, never printed.
    assert mode_of("/etc/Burnerd/password") == (0o600, "burnerd", "burnerd")
    first_password = open("/etc/Burnerd/password").read().strip()
    assert len(first_password) >= 12 and first_password not in install_output

    # The installed daemon in simulation mode, with a virtual CD writer of
    # the simulator package, the way its manual page describes.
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
        f.write(f"portNo={port}\nsimulation=on\nlogLevel=5\nejectOnReservation=off\nejectOnDone=off\n"
                "mkisofsInternalPath=/usr/bin/mkisofs-dummy\nreadcdInternalPath=/usr/bin/readcd-dummy\n"
                "dvd+rw-mediainfoPath=/usr/bin/dvd+rw-mediainfo-dummy\n")
    # The log goes to a file, so the daemon never blocks on a full pipe.
    out_path = tmp_path / "daemon.out"
    with open(out_path, "w") as out:
        daemon = subprocess.Popen(["/usr/sbin/Burnerd", "--fg", "--stdout"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and daemon.poll() is None:
            if "waiting for request..." in out_path.read_text(errors="replace"):
                break
            time.sleep(0.1)
        text = out_path.read_text(errors="replace")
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

        # A user burns a folder with the client of the discloom package.
        folder = tmp_path / "photos"
        folder.mkdir()
        (folder / "hello.txt").write_bytes(b"burnt from the packages\n")
        client_env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
        r = run("/usr/bin/discloom", "--server", f"127.0.0.1:{port}", "burn", str(folder),
                env=client_env, stdin=subprocess.DEVNULL, timeout=180)
        assert r.returncode == 0, r.stdout + r.stderr + out_path.read_text(errors="replace")
        image = run("/usr/bin/simdrive", "image", "0", env=env).stdout.strip()
        r = run("isoinfo", "-R", "-i", image, "-x", "/photos/hello.txt")
        assert r.stdout == "burnt from the packages\n", r.stderr
        # The writing was done by the simulator package's tool.
        assert 'Process: "/usr/bin/cdrecord-dummy"' in out_path.read_text(errors="replace")
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=20)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        shutil.rmtree(simdir, ignore_errors=True)
    assert daemon.returncode == 0


def removed_and_purged():
    # Removing keeps the configuration and what the spool holds; purging takes them.
    kept = "/var/spool/Burnerd/a-stored-session"
    with open(kept, "w") as f:
        f.write("data")
    r = run("dpkg", "-r", *PACKAGES)
    assert r.returncode == 0, r.stdout + r.stderr
    for path in ("/usr/sbin/Burnerd", "/usr/bin/discloom", "/usr/bin/simdrive", "/usr/bin/BrnrootGate"):
        assert not os.path.exists(path), path
    assert os.path.exists("/etc/Burnerd/config")
    assert os.path.exists(kept)
    r = run("dpkg", "--purge", *PACKAGES)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not os.path.exists("/etc/Burnerd")
    with pytest.raises(KeyError):
        pwd.getpwnam("burnerd")
    assert run("dpkg-statoverride", "--list", "/usr/bin/BrnrootGate").stdout == ""


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="no systemd-analyze")
def test_unit_is_accepted_by_systemd_analyze(tmp_path):
    # verify wants the program the unit starts to exist: point it at the build.
    text = open(os.path.join(SOURCE, "packaging/systemd/burnerd.service")).read()
    unit = tmp_path / "burnerd.service"
    unit.write_text(text.replace("/usr/sbin/Burnerd", os.path.join(BUILD, "src", "Burnerd")))
    r = run("systemd-analyze", "verify", "--man=no", str(unit))
    assert r.returncode == 0 and not r.stderr.strip(), r.stdout + r.stderr
