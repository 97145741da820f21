"""discloom on a terminal: the password prompt without echo, questions about
the inserted disc answered at the keyboard, and progress drawn in place."""

import os
import pty
import select
import time

import pytest

from client_fake_server import FakeServer, wait_for_line
from test_client_fake import DISCLOOM

pytestmark = pytest.mark.skipif(not os.path.exists(DISCLOOM), reason="discloom is not built")
LIMIT = 30.0


class OnTerminal:
    """discloom running with a pseudo-terminal as its controlling terminal."""

    def __init__(self, args, env=None):
        e = {k: v for k, v in os.environ.items() if not k.startswith("DISCLOOM_")}
        e.update(env or {})
        e["TERM"] = "xterm"
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(DISCLOOM, [DISCLOOM] + args, e)
            finally:
                os._exit(127)
        self.seen = b""

    def expect(self, text):
        deadline = time.time() + LIMIT
        want = text.encode()
        while want not in self.seen:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("%r not seen in %r" % (text, self.seen))
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError("ended before %r: %r" % (text, self.seen))
                self.seen += data

    def type(self, text):
        os.write(self.fd, text.encode())

    def finish(self):
        deadline = time.time() + LIMIT
        while time.time() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if r:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                self.seen += data
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        raise AssertionError("discloom did not end: %r" % self.seen)


def test_password_prompt_does_not_echo():
    s = FakeServer(listings={"listWriters": ["1 SIM"]})
    t = OnTerminal(["--server", s.address, "--user", "erin", "writers"])
    t.expect("Password for erin")
    t.type("hidden words\n")
    rc = t.finish()
    s.stop()
    assert rc == 0, t.seen
    assert "login erin hidden words" in s.lines
    assert b"hidden" not in t.seen
    assert b"1 SIM" in t.seen


def test_questions_are_asked_and_progress_is_drawn(tmp_path):
    (tmp_path / "f.txt").write_bytes(b"data")

    def job(peer, server, line):
        peer.line("HINT writer reserved")
        peer.line("900 not empty -> eject")
        ok = wait_for_line(peer, server, "setAcceptNonEmptyCD")
        peer.line("HINT CD detected")
        peer.line("HINT cdrecord started")
        peer.line("HINT Track 01: 1 of 2")
        peer.line("HINT percentDone 100")
        peer.line("OK cdrecord success" if ok else "ERR no answer")

    s = FakeServer(job=job)
    t = OnTerminal(["--server", s.address, "burn", str(tmp_path / "f.txt")])
    t.expect("Write to it anyway? [y/N]")
    t.type("y\n")
    rc = t.finish()
    s.stop()
    assert rc == 0, t.seen
    assert "setAcceptNonEmptyCD" in s.raw_lines
    assert b"writing" in t.seen and b"\x1b[" in t.seen  # drawn in place
    assert b"cdrecord success" in t.seen


def test_a_refused_question_sends_nothing(tmp_path):
    (tmp_path / "f.txt").write_bytes(b"data")

    def job(peer, server, line):
        peer.line("902 medium is blank -> eject")
        server.event("asked").wait(LIMIT)
        peer.line("ERR reservation timeout")

    s = FakeServer(job=job)
    t = OnTerminal(["--server", s.address, "burn", "--reject-blank", str(tmp_path / "f.txt")])
    t.expect("Use it anyway? [y/N]")
    t.type("n\n")
    t.expect("no; insert another disc")
    s.event("asked").set()
    rc = t.finish()
    s.stop()
    assert rc == 1
    assert b"reservation timeout" in t.seen
    assert "setAcceptEmptyCD" not in s.raw_lines
