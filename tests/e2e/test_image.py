"""The image download over the command protocol: a logged-in user uploads a
tree, sends createImage and gets the ISO image sector by sector, each after
its status line; names outside Latin-1 reach the image intact because the
daemon found that the image tool takes UTF-8 names."""

import os
import subprocess

from protocol_session import ProtocolSession
from test_protocol import brnuseradd, give_accounts_to_daemon

USER = "imager"
PASSWORD = "Im4ge-Pass"


def logged_in(d):
    r = brnuseradd(d, USER, PASSWORD)
    assert r.returncode == 0, r.stdout + r.stderr
    give_accounts_to_daemon(d)
    s = ProtocolSession(d)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    assert s.command(f"login {USER} {PASSWORD}") == "OK LOGIN completed"
    return s


def upload(s, command, data):
    s.send_raw(command.encode("latin-1") + b"\n" + data)
    return s.reply_lines()


def raw_bytes(s, count):
    """Exactly count bytes that follow the last line read."""
    while len(s.buffer) < count:
        chunk = s.sock.recv(65536)
        assert chunk, "the connection ended inside a sector"
        s.buffer += chunk
    data, s.buffer = s.buffer[:count], s.buffer[count:]
    return data


def download(s):
    """(image bytes, text lines) of one createImage command."""
    s.send("createImage")
    image = b""
    lines = []
    while True:
        line = s.line()
        assert line is not None, lines[-5:]
        lines.append(line)
        if line.startswith("701 sector "):
            assert int(line[len("701 sector "):]) == len(image) // 2048 + 1
            image += raw_bytes(s, 2048)
        if line.startswith("OK ") or line.startswith("ERR "):
            return image, lines


def test_create_image_streams_the_tree_with_utf8_names(burnerd_factory, tmp_path):
    d = burnerd_factory(settings={"logLevel": "5"})
    s = logged_in(d)
    assert s.command("newSession picture") == "OK "
    assert s.command("setRockRidge") == "OK "
    assert s.command("setJoliet") == "OK "
    assert s.command("setVolumeID DOWNLOAD") == "OK "
    body = os.urandom(50000)
    assert upload(s, "putFile data/random.bin 50000 644 1000000", body) == ["OK file stored"]
    # Cyrillic "Жук" and a snowman, as the client writes names.
    assert upload(s, "putFile docs/%u0416%u0443%u043a%20%u2603.txt 5 644 1000000", b"hello") == ["OK file stored"]

    image, lines = download(s)
    assert lines[-1] == "OK cdrecord success", lines[-5:]
    assert "HINT making image" in lines
    assert len(image) > 0 and len(image) % 2048 == 0
    iso = tmp_path / "download.iso"
    iso.write_bytes(image)
    listing = subprocess.run(["isoinfo", "-R", "-f", "-i", str(iso)], capture_output=True, timeout=60).stdout
    assert b"/data/random.bin" in listing, listing
    assert "/docs/Жук ☃.txt".encode("utf-8") in listing, listing
    extracted = subprocess.run(["isoinfo", "-R", "-i", str(iso), "-x", "/data/random.bin"],
                               capture_output=True, timeout=60).stdout
    assert extracted == body
    pvd = image[16 * 2048:17 * 2048]
    assert pvd[40:72].rstrip(b" ") == b"DOWNLOAD"
    assert pvd[446:574].rstrip(b" ").endswith(b"Burnerd Pro 2.7.3")
    assert pvd[318:446].rstrip(b" ").endswith(b", User: " + USER.encode() + b", Org: unknown")
    # The job consumed the session.
    assert s.command("createImage") == "ERR no open session"
    s.close()


def test_create_image_limit(burnerd_factory):
    d = burnerd_factory(settings={"transferLimitMB": "0"})
    s = logged_in(d)
    assert s.command("newSession limited") == "OK "
    assert upload(s, "putFile a.txt 3 644 0", b"abc") == ["OK file stored"]
    image, lines = download(s)
    assert image == b""
    assert lines[-1] == ("ERR The transfer of image files is currently limited by the owner of the server"
                         " to 0 MB!"), lines[-3:]
    s.close()


def test_create_image_skips_placeholder_files_across_pipe_reads(burnerd_factory):
    """A placeholder's marker sector becomes a 702 line and its remaining
    sectors are not sent, while the sectors around it, read from mkisofs in
    large pieces, arrive whole and numbered."""
    d = burnerd_factory()
    s = logged_in(d)
    assert s.command("newSession holes") == "OK "
    before = os.urandom(300000)
    after = os.urandom(200001)
    assert upload(s, f"putFile a/before.bin {len(before)} 644 0", before) == ["OK file stored"]
    assert s.command("putDummy b/huge.iso 1000000 644 0 huge.iso") == "OK dummy created"
    assert upload(s, f"putFile c/after.bin {len(after)} 644 0", after) == ["OK file stored"]
    s.send("createImage")
    image, lines = b"", []
    while not lines or not (lines[-1].startswith("OK ") or lines[-1].startswith("ERR ")):
        line = s.line()
        assert line is not None, lines[-5:]
        lines.append(line)
        if line.startswith("701 sector "):
            image += raw_bytes(s, 2048)
    assert lines[-1] == "OK cdrecord success", lines[-5:]
    markers = [l for l in lines if l.startswith("702 ")]
    assert markers == ["702 1000000 huge.iso"], markers
    numbers = [int(l[len("701 sector "):]) for l in lines if l.startswith("701 sector ")]
    marker_at = lines.index(markers[0])
    sent_before = len([l for l in lines[:marker_at] if l.startswith("701 ")])
    # The marker sector and the (N - 1) / 2048 after it are counted, not sent.
    skipped = 1 + (1000000 - 1) // 2048
    assert numbers[sent_before] == numbers[sent_before - 1] + skipped + 1
    assert len(image) == len(numbers) * 2048
    assert before in image and after in image
    s.close()
