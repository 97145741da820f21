"""A small stand-in for the Burnerd command protocol, for testing discloom
without a daemon: it greets, answers each command the way the daemon does,
reads the raw bytes that follow upload commands, and plays a scripted job
for the burn commands. Everything it receives is recorded."""

import os
import socket
import ssl
import threading
import time

READ_LIMIT = 30.0


def decode_arg(text):
    """Percent decoding as the daemon does it for protocol 4 and later
    (code points become UTF-8)."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "%":
            out.append(c)
            i += 1
            continue
        if text[i + 1:i + 2] == "u":
            digits = text[i + 2:i + 6]
            i += 6
        else:
            digits = text[i + 1:i + 3]
            i += 3
        out.append(chr(int(digits, 16)))
    return "".join(out)


class Peer:
    """One accepted connection with buffered line and byte reading."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(READ_LIMIT)
        self.buf = b""

    def wrap_tls(self, context):
        self.sock = context.wrap_socket(self.sock, server_side=True)
        self.sock.settimeout(READ_LIMIT)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("client closed")
        self.buf += data

    def readline(self):
        while b"\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("latin-1")

    def read(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def send(self, text):
        if isinstance(text, str):
            text = text.encode("utf-8")
        self.sock.sendall(text)

    def line(self, text):
        self.send(text + "\n")


OK_TEXTS = {
    "login": "LOGIN completed",
    "mkdir": "directory created",
    "putFile": "file stored",
    "putFileStart": "file created",
    "putFileContinue": "file continued",
    "putFileEnd": "file closed",
    "putTrack": "file stored",
    "putDummy": "dummy created",
    "newAccount": "added",
}
SILENT = {"cancel", "setAcceptEmptyCD", "setAcceptKey2", "setAcceptMedium", "setAcceptWithoutUserID",
          "setAcceptNonEmptyCD", "vm"}
JOBS = {"burnSession", "blank", "burnCopy", "readImage", "createImage"}


class FakeServer:
    """Serves one connection per test in a thread.

    caps: greeting HINT lines. job: a function (peer, server, line) that plays
    a burn command and sends its final reply. replies: {command: "ERR text"}
    to refuse commands. listings: {command: [HINT texts]}. info_listings:
    {command: [INFO texts]}.
    """

    def __init__(self, caps=("anonymousUse", "maxMBTransferPerProject 800", "maxCopies 4", "audioCDSupport",
                             "verify=1"),
                 job=None, replies=None, listings=None, tls_context=None, greeting_hook=None, projects=None,
                 info_listings=None):
        self.caps = list(caps)
        self.job = job
        self.replies = dict(replies or {})
        self.listings = dict(listings or {})
        self.info_listings = dict(info_listings or {})
        self.tls_context = tls_context
        self.greeting_hook = greeting_hook
        self.lines = []        # decoded command lines, in order
        self.raw_lines = []    # lines as received
        self.files = {}        # path -> bytes
        self.file_meta = {}    # path -> (mode, time)
        self.dirs = {}         # path -> (mode, time)
        self.tracks = []       # [type, bytes]
        self.dummies = {}      # path -> (size, name)
        self.projects = dict(projects or {})  # name -> recorded lines
        self.recording = None
        self.closed_by_client = False
        self.error = None
        self.events = {}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(READ_LIMIT)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def event(self, name):
        return self.events.setdefault(name, threading.Event())

    def commands(self):
        return [l.split(" ")[0] for l in self.lines]

    def stop(self):
        self.thread.join(timeout=READ_LIMIT)
        self.listener.close()

    def _serve(self):
        try:
            sock, _ = self.listener.accept()
        except OSError as e:
            self.error = e
            return
        peer = Peer(sock)
        try:
            self._session(peer)
        except EOFError:
            self.closed_by_client = True
        except (ConnectionResetError, BrokenPipeError):
            self.closed_by_client = True
        except Exception as e:  # recorded for the test to show
            self.error = e
        finally:
            try:
                peer.sock.close()
            except OSError:
                pass

    def _session(self, peer):
        token = peer.readline()
        self.raw_lines.append(token)
        if token == "BrnPS":
            if self.tls_context is None:
                peer.line("SSL: not available")
            else:
                peer.line("SSL: internal")
                peer.wrap_tls(self.tls_context)
        elif token != "BrnP":
            raise AssertionError("bad token %r" % token)
        if self.greeting_hook:
            if self.greeting_hook(peer, self):
                return
        peer.line("INFO Burnerd Pro 2.7.3")
        for c in self.caps:
            peer.line("HINT " + c)
        peer.line("INFO Welcome to the test server")
        peer.line("OK connected")
        while True:
            raw = peer.readline()
            self.raw_lines.append(raw)
            words = raw.split()
            if not words:
                peer.line("ERR empty command")
                continue
            cmd, args = words[0], [decode_arg(a) for a in words[1:6]]
            self.lines.append(" ".join([cmd] + args))
            self.event(cmd).set()
            # Project recording: the lines are kept as sent and given back.
            if self.recording is not None:
                if cmd in ("add", "boot", "medium", "mkdir", "mv", "rm", "type"):
                    self.projects[self.recording].append(raw)
                    peer.line("OK ")
                    continue
                if cmd != "list":
                    self.recording = None
            if cmd == "saveProject":
                self.recording = args[0]
                self.projects[args[0]] = []
                peer.line("OK ")
                continue
            if cmd == "loadProject":
                if args[0] not in self.projects:
                    peer.line("ERR Cannot open projects/" + args[0])
                    continue
                for l in self.projects[args[0]]:
                    peer.line("HINT " + l)
                peer.line("OK ")
                continue
            if cmd == "putFile":
                data = peer.read(int(args[1]))
                if cmd in self.replies:
                    peer.line(self.replies[cmd])
                    continue
                self.files[args[0]] = data
                self.file_meta[args[0]] = (args[2], int(args[3]))
            elif cmd == "putFileStart":
                self.current = args[0]
                self.files[args[0]] = b""
            elif cmd == "putFileContinue":
                data = peer.read(int(args[0]))
                if cmd in self.replies:
                    peer.line(self.replies[cmd])
                    continue
                self.files[self.current] += data
            elif cmd == "putFileEnd":
                self.file_meta[self.current] = (args[0], int(args[1]))
            elif cmd == "putTrack":
                data = peer.read(int(args[1]))
                if args[0] == "continue":
                    self.tracks[-1][1] += data
                else:
                    self.tracks.append([args[0], data])
            elif cmd == "mkdir":
                self.dirs[args[0]] = (args[1], int(args[2]))
            elif cmd == "putDummy":
                self.dummies[args[0]] = (int(args[1]), args[4])
            if cmd in self.replies:
                peer.line(self.replies[cmd])
                continue
            if cmd in SILENT or (cmd.startswith("W") and cmd[1:].isdigit()):
                continue
            if cmd in self.listings:
                for l in self.listings[cmd]:
                    peer.line("HINT " + l)
                peer.line("OK ")
                continue
            if cmd in self.info_listings:
                for l in self.info_listings[cmd]:
                    peer.line("INFO " + l)
                peer.line("OK ")
                continue
            if cmd in JOBS:
                if self.job is None:
                    peer.line("OK cdrecord success")
                else:
                    self.job(peer, self, raw)
                continue
            peer.line("OK " + OK_TEXTS.get(cmd, ""))
            if cmd == "quit":
                return


def wait_for_line(peer, server, wanted, limit=READ_LIMIT):
    """Reads client lines during a job until one equals wanted."""
    deadline = time.time() + limit
    while time.time() < deadline:
        line = peer.readline()
        server.raw_lines.append(line)
        if line == wanted:
            return True
    return False
