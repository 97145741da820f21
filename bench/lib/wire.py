"""Both sides of the bytes on the wire: a command-protocol client of the
daemon, and the raw reference (a plain TCP sink that stores each file it
gets, and the client that feeds it). Every socket has a time limit, and only
127.0.0.1 is ever contacted."""

import os
import socket
import socketserver
import sys

HOST = "127.0.0.1"
TIMEOUT = 120.0
CHUNK = 1 << 20


class Peer:
    """One connection with buffered line reading."""

    def __init__(self, port, timeout=TIMEOUT):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.sock.settimeout(timeout)
        # Bytes received are buf[pos:]; consumed bytes are dropped only when
        # the buffer is refilled, so taking a sector costs no memmove.
        self.buf = bytearray()
        self.pos = 0

    def _fill(self, want):
        if self.pos:
            del self.buf[:self.pos]
            self.pos = 0
        chunk = self.sock.recv(max(CHUNK, want))
        if not chunk:
            raise ConnectionError("peer closed the connection")
        self.buf += chunk

    def line(self):
        while True:
            i = self.buf.find(b"\n", self.pos)
            if i >= 0:
                text = self.buf[self.pos:i].decode("latin-1")
                self.pos = i + 1
                return text
            self._fill(0)

    def exactly(self, count):
        while len(self.buf) - self.pos < count:
            self._fill(count - (len(self.buf) - self.pos))
        data = bytes(self.buf[self.pos:self.pos + count])
        self.pos += count
        return data

    def skip(self, count):
        """Drop `count` bytes (image sectors the bench only counts)."""
        while len(self.buf) - self.pos < count:
            self._fill(count)
        self.pos += count

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Burnerd(Peer):
    """A command session: "BrnP", the greeting, setProtocol and optionally a
    login; `reply` returns the final OK/ERR line."""

    def __init__(self, port, user=None, password=None, timeout=TIMEOUT):
        super().__init__(port, timeout)
        self.send(b"BrnP\n")
        self.reply(expect="OK connected")
        self.command("setProtocol 6")
        if user:
            self.command(f"login {user} {password}", expect="OK LOGIN completed")

    def reply(self, expect=None):
        while True:
            text = self.line()
            if text.startswith("OK ") or text.startswith("ERR "):
                if expect is not None and text != expect:
                    raise RuntimeError(f"daemon answered {text!r}, wanted {expect!r}")
                if expect is None and text.startswith("ERR "):
                    raise RuntimeError(f"daemon answered {text!r}")
                return text

    def command(self, text, expect=None):
        self.send(text.encode("latin-1") + b"\n")
        return self.reply(expect)

    def put_file(self, name, payload):
        self.send(f"putFile {name} {len(payload)} 644 1000000\n".encode("latin-1"))
        self.send(payload)
        return self.reply(expect="OK file stored")

    def put_track(self, kind, payload):
        self.send(f"putTrack {kind} {len(payload)}\n".encode("latin-1"))
        self.send(payload)
        return self.reply(expect="OK file stored")

    def create_image(self):
        """Receives the image of the open session; returns its size in bytes.
        The stream is walked in big blocks (a line and a sector at a time
        would make the client, not the daemon, the limit): each "701 sector"
        line must be followed by its 2048 bytes, other lines are skipped up
        to the final reply."""
        self.send(b"createImage\n")
        if self.pos:
            del self.buf[:self.pos]
            self.pos = 0
        buf = self.buf
        block = bytearray(CHUNK * 4)
        view = memoryview(block)
        sector_line = b"701 sector "
        size = 0
        at = 0
        while True:
            end = len(buf)
            while at < end:
                nl = buf.find(b"\n", at)
                if nl < 0:
                    break
                if buf.startswith(sector_line, at):
                    if nl + 1 + 2048 > end:
                        break
                    at = nl + 1 + 2048
                    size += 2048
                    continue
                if buf.startswith(b"OK ", at) or buf.startswith(b"ERR ", at):
                    text = buf[at:nl].decode("latin-1")
                    del buf[:nl + 1]
                    if text != "OK cdrecord success":
                        raise RuntimeError(f"createImage answered {text!r}")
                    return size
                at = nl + 1
            del buf[:at]
            at = 0
            n = self.sock.recv_into(view)
            if n == 0:
                raise ConnectionError("peer closed the connection")
            buf += view[:n]

    def quit(self):
        try:
            self.command("quit")
        except (OSError, RuntimeError, ConnectionError):
            pass
        self.close()


class RawClient(Peer):
    """The reference: a header line "name size", the bytes, one "OK" back."""

    def put_file(self, name, payload):
        self.send(f"{name} {len(payload)}\n".encode("latin-1"))
        self.send(payload)
        if self.line() != "OK":
            raise RuntimeError("raw sink refused a file")

    def quit(self):
        self.close()


class _SinkHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(TIMEOUT)
        directory = os.path.join(self.server.directory, str(os.getpid()))
        os.makedirs(directory, exist_ok=True)
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        pending = bytearray()
        while True:
            while b"\n" not in pending:
                n = sock.recv_into(view)
                if n == 0:
                    return
                pending += view[:n]
            head, _, rest = bytes(pending).partition(b"\n")
            name, size = head.decode("latin-1").rsplit(" ", 1)
            size = int(size)
            if "/" in name or name in ("", ".", ".."):
                return
            fd = os.open(os.path.join(directory, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC,
                         0o600)
            try:
                first = rest[:size]
                os.write(fd, first)
                left = size - len(first)
                pending = bytearray(rest[len(first):])
                while left > 0:
                    n = sock.recv_into(view, min(left, CHUNK))
                    if n == 0:
                        return
                    os.write(fd, view[:n])
                    left -= n
            finally:
                os.close(fd)
            sock.sendall(b"OK\n")


class _Sink(socketserver.ForkingTCPServer):
    allow_reuse_address = True
    max_children = 256


def sink_main(port, directory):
    """Runs the raw sink on 127.0.0.1:port until killed; one process per
    connection, so the reference is not held back by one interpreter."""
    server = _Sink((HOST, port), _SinkHandler)
    server.directory = directory
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sink_main(int(sys.argv[1]), sys.argv[2])
