"""A daemon in a scratch tree, built exactly as the end-to-end fixture builds
it: the `Daemon` class of tests/e2e/conftest.py does the work, this module
only repeats the few lines of its factory (which is a pytest fixture)."""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
E2E = os.path.join(SOURCE, "tests", "e2e")

BENCH_USER = "bencher"
BENCH_PASSWORD = "B3nch-Pass"


def load_fixture(build):
    """The e2e fixture module, reading the built tree from `build`."""
    os.environ["BURNERD_BUILD"] = build
    if E2E not in sys.path:
        sys.path.insert(0, E2E)
    import conftest  # noqa: E402  (needs BURNERD_BUILD set first)
    return conftest


class Scratch:
    """make(settings) -> a started Daemon; close() stops all and removes
    their trees."""

    def __init__(self, build, keep=False):
        self.fx = load_fixture(build)
        self.keep = keep
        self.made = []

    def make(self, settings=None, drives=None, user=True, env=None, before_start=None):
        fx = self.fx
        if not os.path.exists(fx.burnerd_binary()):
            raise SystemExit(f"{fx.burnerd_binary()} is not built (give --build)")
        root = tempfile.mkdtemp(prefix="burnerd-bench-", dir=os.environ.get("BENCH_TMP"))
        ident = fx.default_identity()
        d = fx.Daemon(root, fx.free_port(), os.path.join(SOURCE, "http"), env, ident, (), True, True)
        self.made.append(d)
        d.install_simulated_tools()
        for drive in (fx.DEFAULT_DRIVES if drives is None else drives):
            d.simdrive(*drive)
        open(os.path.join(d.config_dir, "accounts"), "a").close()
        s = {"logLevel": 2, "simulation": "on", "portNo": d.port}
        s.update(settings or {})
        fx.write_settings(d.config_file, s)
        if d.user:
            fx.write_settings(d.root_config_file, {"user": d.user, "group": d.group})
        if user:
            add_user(d, fx)
        if before_start:
            before_start(d)
        d.start()
        return d

    def stop(self, d):
        d.stop()
        if not self.keep:
            shutil.rmtree(d.root, ignore_errors=True)
        self.made.remove(d)

    def close(self):
        for d in list(self.made):
            self.stop(d)


def add_user(d, fx):
    tool = os.path.join(fx.BUILD, "src", "Brnuseradd")
    r = subprocess.run([tool, BENCH_USER], input=(BENCH_PASSWORD + "\n").encode(), env=d.env,
                       capture_output=True, timeout=30)
    if r.returncode != 0:
        raise SystemExit(f"Brnuseradd failed: {r.stdout!r} {r.stderr!r}")
    if os.geteuid() == 0 and d.user:
        os.chown(os.path.join(d.config_dir, "accounts"), pwd.getpwnam(d.user).pw_uid,
                 grp.getgrnam(d.group).gr_gid)


def rss_kib(pid):
    """Resident size of a process in KiB (VmRSS), 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
