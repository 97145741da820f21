"""A command client run as its own process, so that a test can kill it with
SIGKILL at a chosen moment, as a crashed client machine would end.

    fault_client.py PORT PLAN_JSON

PLAN_JSON is a list of steps:
  ["cmd", LINE]                  send LINE, read lines up to its OK or ERR
  ["until", LINE, PREFIX]        send LINE, read lines until one starts with PREFIX
  ["put", PATH, SIZE, SENT]      announce putFile PATH of SIZE bytes and send only SENT of them
When every step is done it prints "MARK" and waits (at most a minute) to be
killed. Any unexpected end of the stream prints "LOST" and exits 2."""

import json
import socket
import sys
import time

WAIT = 60


def main():
    port = int(sys.argv[1])
    plan = json.loads(sys.argv[2])
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    buf = b""

    def line():
        nonlocal buf
        while b"\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                print("LOST", flush=True)
                sys.exit(2)
            buf += chunk
        text, _, buf = buf.partition(b"\n")
        return text.decode("latin-1")

    def until(pred):
        while True:
            text = line()
            if pred(text):
                return text

    sock.sendall(b"BrnP\n")
    until(lambda t: t.startswith("OK ") or t.startswith("ERR "))
    for step in plan:
        if step[0] == "cmd":
            sock.sendall(step[1].encode("latin-1") + b"\n")
            reply = until(lambda t: t.startswith("OK ") or t.startswith("ERR "))
            print("REPLY " + reply, flush=True)
        elif step[0] == "until":
            sock.sendall(step[1].encode("latin-1") + b"\n")
            until(lambda t, p=step[2]: t.startswith(p))
        elif step[0] == "put":
            _, path, size, sent = step
            sock.sendall(f"putFile {path} {size} 644 0\n".encode("latin-1"))
            block = b"\x5a" * 65536
            left = sent
            while left > 0:
                n = min(left, len(block))
                sock.sendall(block[:n])
                left -= n
    print("MARK", flush=True)
    time.sleep(WAIT)


if __name__ == "__main__":
    main()
