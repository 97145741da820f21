"""Shared fixtures for the end-to-end tests: a Burnerd daemon in a scratch tree.

Usage in a test module::

    def test_start_page(daemon):
        status, headers, body = daemon.http_get("/index.html")
        assert status == 200

    def test_custom(burnerd_factory):
        d = burnerd_factory(settings={"simulation": "on", "anonymousUse": "off"})
        ...

What the factory builds (one scratch directory per daemon, see `Daemon`):

  <root>/etc       configuration directory (CONFIGDIR); "config" is written
                   from `settings` unless write_config=False, "config-root"
                   from `root_settings` (user and group are set there)
  <root>/log       LOGDIR (the log file itself goes to stdout, see below)
  <root>/spool     SPOOLDIR
  <root>/export    EXPORTDIR
  <root>/projects  PROJECTSDIR
  <root>/bin       BINDIR   (the companions are linked here, see simulate)
  <root>/tools     TOOLSDIR (the daemon's internal tool directory)
  <root>/simdrives BURNERD_SIMDIR, the virtual drives (simdrives/README.md)
  <root>/run       BURNERD_RUNTIME_DIR, made by the daemon (its scratch files)
  <root>/etc/accounts  an empty accounts file
  HTTPDIR          the source web tree http/ of the repository (or http_dir=...)

The daemon runs as `$BURNERD_BUILD/src/Burnerd --fg --stdout` (BURNERD_BUILD
defaults to build/ of the repository); its standard output and error (the log with
--stdout) are written to <root>/daemon.out, available as `daemon.log_text()`
(`daemon.output_text()` is the output alone).
`pidFile` points at <root>/Burnerd.pid.

Identity: the daemon always drops to the user and group named in the root
configuration file. As an ordinary user the fixture names the current user
and group; as root (CI) it names "nobody"/"nogroup" and hands the scratch
tree to that account, so the drop from root is exercised too. Pass
run_as=None to write no user/group lines at all (the daemon then runs as the
"burnerd" account if it exists, else with id 0 for root).

Readiness: the factory waits until the log shows "waiting for request..."
(logLevel 5 or more, the fixture's default) and otherwise until a HEAD
request is answered (that request is then connection 1). Every wait has a time limit. Teardown sends SIGTERM and
waits for the exit; a daemon that does not end is killed.
"""

import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BURNERD_BUILD", os.path.join(SOURCE, "build"))
START_TIMEOUT = 30.0
STOP_TIMEOUT = 20.0


def burnerd_binary():
    return os.path.join(BUILD, "src", "Burnerd")


def free_port():
    """A TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def default_identity():
    """(user, group) the daemon should drop to in a scratch setup."""
    if os.geteuid() == 0:
        for user, group in (("nobody", "nogroup"), ("nobody", "nobody")):
            try:
                pwd.getpwnam(user)
                grp.getgrnam(group)
                return user, group
            except KeyError:
                continue
        return "root", "root"
    return pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name


def write_settings(path, settings):
    with open(path, "w") as f:
        f.write("# written by the test fixture\n")
        for name, value in settings.items():
            if isinstance(value, bool):
                value = "on" if value else "off"
            f.write(f"{name}={value}\n")


class Daemon:
    """One daemon in its scratch tree. Attributes: root, config_dir,
    config_file, root_config_file, log_dir, spool_dir, export_dir,
    projects_dir, bin_dir, tools_dir, sim_dir, run_dir, http_dir, pid_file, out_file, port,
    env (the daemon's environment), user, group, proc (a Popen, or None
    before start / after stop), returncode."""

    def __init__(self, root, port, http_dir, env_extra, run_as, args, log_to_stdout=True,
                 simulate=True):
        self.root = root
        self.simulate = simulate
        self.log_to_stdout = log_to_stdout
        self.config_dir = os.path.join(root, "etc")
        self.config_file = os.path.join(self.config_dir, "config")
        self.root_config_file = self.config_file + "-root"
        self.log_dir = os.path.join(root, "log")
        self.spool_dir = os.path.join(root, "spool")
        self.export_dir = os.path.join(root, "export")
        self.projects_dir = os.path.join(root, "projects")
        self.bin_dir = os.path.join(root, "bin")
        self.tools_dir = os.path.join(root, "tools")
        self.http_dir = http_dir
        self.sim_dir = os.path.join(root, "simdrives")
        self.run_dir = os.path.join(root, "run")
        self.pid_file = os.path.join(root, "Burnerd.pid")
        self.out_file = os.path.join(root, "daemon.out")
        self.port = port
        self.user, self.group = run_as if run_as else (None, None)
        self.args = list(args)
        self.proc = None
        self.returncode = None
        for d in (self.config_dir, self.log_dir, self.spool_dir, self.export_dir,
                  self.projects_dir, self.bin_dir, self.tools_dir):
            os.makedirs(d, exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({
            "CONFIGDIR": self.config_dir,
            "LOGDIR": self.log_dir,
            "SPOOLDIR": self.spool_dir,
            "EXPORTDIR": self.export_dir,
            "PROJECTSDIR": self.projects_dir,
            "BINDIR": self.bin_dir,
            "TOOLSDIR": self.tools_dir,
            "HTTPDIR": self.http_dir,
            "pidFile": self.pid_file,
            "BURNERD_SIMDIR": self.sim_dir,
            # The daemon's scratch files and cancel markers stay in its tree.
            "BURNERD_RUNTIME_DIR": self.run_dir,
        })
        self.env.pop("BurnerdConfig", None)
        # pytest names the running test here, parameters included; a long
        # parameter would make the environment too big to start a program.
        self.env.pop("PYTEST_CURRENT_TEST", None)
        self.env.update(env_extra or {})

    # -- the simulated machine ---------------------------------------------
    def install_simulated_tools(self):
        """Link the companions into BINDIR. The simulated disc tools are not
        linked: in simulation mode the daemon finds the ones built beside it
        itself (the "...SimulationPath" items)."""
        def link(target, name, directory):
            dest = os.path.join(directory, name)
            if os.path.exists(target) and not os.path.lexists(dest):
                os.symlink(target, dest)

        link(os.path.join(BUILD, "companions", "rootgate", "BrnrootGate"), "BrnrootGate", self.bin_dir)
        link(os.path.join(BUILD, "companions", "didazedez", "Didazedez"), "Didazedez", self.bin_dir)

    def simdrive(self, *args, check=True):
        """Run the virtual drives' control command on this daemon's drives;
        returns its standard output."""
        tool = os.path.join(BUILD, "simdrives", "simdrive")
        # As root, the files simdrive makes in the service account's drive
        # directory are that account's from the start (see openInStore).
        r = subprocess.run([tool] + [str(a) for a in args], env=self.env, capture_output=True,
                           text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(f"simdrive {' '.join(map(str, args))}: {r.stderr}")
        if os.geteuid() == 0 and self.user and os.path.isdir(self.sim_dir):
            self.give_tree_to_service_user(self.sim_dir)
        return r.stdout

    # -- files ---------------------------------------------------------
    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def read(self, path):
        with open(path, errors="replace") as f:
            return f.read()

    @property
    def log_file(self):
        return os.path.join(self.log_dir, "log")

    def output_text(self):
        """Everything the daemon wrote to stdout/stderr so far."""
        try:
            return self.read(self.out_file)
        except FileNotFoundError:
            return ""

    def log_text(self):
        """The log so far: the output with --stdout, else output and log file."""
        text = self.output_text()
        if not self.log_to_stdout:
            try:
                text += self.read(self.log_file)
            except FileNotFoundError:
                pass
        return text

    def wait_for_log(self, text, timeout=START_TIMEOUT):
        """Wait until `text` appears in the output; returns the output."""
        deadline = time.monotonic() + timeout
        while True:
            out = self.log_text()
            if text in out:
                return out
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} not in daemon output:\n{out}")
            if self.proc is not None and self.proc.poll() is not None and text not in self.log_text():
                raise AssertionError(f"daemon ended ({self.proc.returncode}) before {text!r}:\n{self.log_text()}")
            time.sleep(0.05)

    def give_tree_to_service_user(self, top=None):
        """As root, let the service account reach and write the scratch tree."""
        if os.geteuid() != 0 or not self.user:
            return
        uid = pwd.getpwnam(self.user).pw_uid
        gid = grp.getgrnam(self.group).gr_gid
        os.chmod(self.root, 0o755)
        for dirpath, dirnames, filenames in os.walk(top or self.root):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                if not os.path.islink(name):
                    os.chown(name, uid, gid)

    # -- life ------------------------------------------------------------
    def start(self, wait=True, extra_args=()):
        """Start the daemon; with wait=True return once it accepts connections."""
        assert self.proc is None, "already running"
        self.give_tree_to_service_user()
        with open(self.out_file, "ab") as out:
            self.proc = subprocess.Popen(
                [burnerd_binary(), "--fg"] + (["--stdout"] if self.log_to_stdout else [])
                + self.args + list(extra_args),
                env=self.env, stdout=out, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL, cwd=self.root)
        if wait:
            self.wait_ready()
        return self

    def log_level(self):
        try:
            for line in self.read(self.config_file).splitlines():
                name, _, value = line.partition("=")
                if name.strip().lower() == "loglevel":
                    return int(value.strip())
        except (OSError, ValueError):
            pass
        return 1

    def wait_ready(self, timeout=START_TIMEOUT):
        if self.log_level() >= 5:
            self.wait_for_log("waiting for request...", timeout)
            return
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"daemon ended ({self.proc.returncode}):\n{self.log_text()}")
            # The port is bound before the daemon starts accepting, so only an
            # answered request shows that it is ready (signal handlers too).
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"HEAD / HTTP/1.0\r\n\r\n")
                    s.settimeout(max(0.1, deadline - time.monotonic()))
                    s.recv(1)
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"port {self.port} never answered:\n{self.log_text()}")

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM):
        """Stop with `sig` (SIGTERM); returns the exit status."""
        if self.proc is None:
            return self.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=STOP_TIMEOUT)
        self.returncode = self.proc.returncode
        self.proc = None
        return self.returncode

    # -- talking to it -----------------------------------------------------
    def connect(self, timeout=10):
        """A plain TCP connection to the daemon's port."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def http_get(self, path, headers=None, timeout=20):
        """GET `path` over HTTP/1.0; returns (status, {header: value}, body bytes)."""
        lines = [f"GET {path} HTTP/1.0"] + [f"{k}: {v}" for k, v in (headers or {}).items()]
        return self.http_raw(("\r\n".join(lines) + "\r\n\r\n").encode(), timeout)

    def http_raw(self, request_bytes, timeout=20):
        """Send raw bytes, read until the daemon closes; parse an HTTP response."""
        data = self.exchange(request_bytes, timeout)
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        hdrs = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        return status, hdrs, body

    def exchange(self, request_bytes, timeout=20):
        """Send bytes and return everything received until the peer closes."""
        with self.connect(timeout) as s:
            s.sendall(request_bytes)
            chunks = []
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)

    def editor_password(self):
        """The editor password printed at the first start (None if not printed)."""
        for line in self.output_text().splitlines():
            if line.startswith(PASSWORD_LINE):
                return line[len(PASSWORD_LINE):].strip()
        return None


# The line the daemon prints (once, on standard output) when it creates a new
# editor password; keep in step with Config::load.
PASSWORD_LINE = "New password for the configuration editor: "

DEFAULT_SETTINGS = {"logLevel": 5}

# Virtual drives made for every simulated daemon (simdrive arguments): drive 0
# a DVD writer at 0,0,0 (/dev/scd0), drive 1 a CD writer at 0,1,0 (/dev/scd1),
# both empty. Pass drives=[] for none, or a list of your own.
DEFAULT_DRIVES = [("create",), ("create", "--kind", "cd")]


@pytest.fixture
def burnerd_factory():
    """Factory: make(settings=None, root_settings=None, env=None, start=True,
    write_config=True, run_as="default", http_dir=None, port=None, args=(),
    log_to_stdout=True, simulate=True, drives=None) -> Daemon. With
    log_to_stdout=False the daemon runs without --stdout and logs to
    <root>/log/log. With simulate=True (the default) the scratch tree is a
    simulated machine: "simulation=on", the companions linked into BINDIR
    (the daemon finds the simulated tools built beside it), and the virtual drives `drives` (default
    DEFAULT_DRIVES) in <root>/simdrives (BURNERD_SIMDIR); use
    daemon.simdrive(...) to insert media or arm faults. `settings` are
    merged over DEFAULT_SETTINGS (logLevel 5, and simulation on) plus
    portNo; `root_settings` go to the root configuration file together with
    user and group. All daemons made are stopped after the test."""
    made = []
    roots = []

    def make(settings=None, root_settings=None, env=None, start=True, write_config=True,
             run_as="default", http_dir=None, port=None, args=(), log_to_stdout=True,
             simulate=True, drives=None):
        if not os.path.exists(burnerd_binary()):
            pytest.skip(f"{burnerd_binary()} is not built")
        root = tempfile.mkdtemp(prefix="burnerd-e2e-")
        roots.append(root)
        ident = default_identity() if run_as == "default" else run_as
        d = Daemon(root, port or free_port(), http_dir or os.path.join(SOURCE, "http"),
                   env, ident, args, log_to_stdout, simulate)
        if simulate:
            d.install_simulated_tools()
            for drive in (DEFAULT_DRIVES if drives is None else drives):
                d.simdrive(*drive)
        # An installed daemon has an accounts file, possibly empty.
        open(os.path.join(d.config_dir, "accounts"), "a").close()
        if write_config:
            s = dict(DEFAULT_SETTINGS)
            if simulate:
                s["simulation"] = "on"
            s["portNo"] = d.port
            s.update(settings or {})
            write_settings(d.config_file, s)
        rs = {}
        if d.user:
            rs["user"] = d.user
            rs["group"] = d.group
        rs.update(root_settings or {})
        if rs:
            write_settings(d.root_config_file, rs)
        made.append(d)
        if start:
            d.start()
        return d

    yield make
    for d in made:
        d.stop()
    # BURNERD_E2E_KEEP=1 keeps the scratch trees (logs, tool logs) for a look after a failure.
    if not os.environ.get("BURNERD_E2E_KEEP"):
        for root in roots:
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def daemon(burnerd_factory):
    """A running daemon with the default scratch settings."""
    return burnerd_factory()


def pytest_configure(config):
    # Long load and fault runs carry this mark, so a quick run can leave them out ("-m 'not slow'").
    config.addinivalue_line("markers", "slow: a long-running load or fault test (still part of CI)")
