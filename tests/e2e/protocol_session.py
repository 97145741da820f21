"""A small client of the daemon's command protocol for the end-to-end tests:
one connection, the greeting token, optional TLS, and line-wise replies."""

import socket
import ssl

REPLY_TIMEOUT = 30


class ProtocolSession:
    """`ProtocolSession(daemon)` sends "BrnP"; with tls=True it sends "BrnPS",
    reads the daemon's "SSL: ..." line (kept as `ssl_line`) and then runs a
    TLS handshake, checking the certificate against `cafile` when given."""

    def __init__(self, daemon, tls=False, cafile=None, timeout=REPLY_TIMEOUT):
        self.sock = daemon.connect(timeout)
        self.sock.settimeout(timeout)
        self.buffer = b""
        self.ssl_line = None
        if tls:
            self.sock.sendall(b"BrnPS\n")
            self.ssl_line = self._raw_line()
            if self.ssl_line.startswith("SSL: ") and self.ssl_line != "SSL: not available":
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                if cafile:
                    ctx.load_verify_locations(cafile)
                    ctx.verify_mode = ssl.CERT_REQUIRED
                else:
                    ctx.verify_mode = ssl.CERT_NONE
                self.sock = ctx.wrap_socket(self.sock)
        else:
            self.sock.sendall(b"BrnP\n")

    def _raw_line(self):
        """One line read byte by byte, so nothing after it is consumed."""
        data = b""
        while not data.endswith(b"\n"):
            c = self.sock.recv(1)
            if not c:
                break
            data += c
        return data.decode("latin-1").rstrip("\n")

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\n")

    def send_raw(self, data):
        self.sock.sendall(data)

    def line(self):
        """The next line without its line feed, or None at the end of the stream."""
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError, socket.timeout):
                chunk = b""
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode("latin-1")

    def reply_lines(self):
        """Message lines up to and including the next OK or ERR line."""
        lines = []
        while True:
            line = self.line()
            if line is None:
                return lines
            lines.append(line)
            if line.startswith("OK ") or line.startswith("ERR "):
                return lines

    def reply(self):
        lines = self.reply_lines()
        return lines[-1] if lines else None

    def greeting(self):
        return self.reply_lines()

    def command(self, text):
        self.send(text)
        return self.reply()

    def at_end(self):
        return self.line() is None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
