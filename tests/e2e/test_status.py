"""The status page with its totals, history rows and writers, the history
files a command connection leaves, and the status port's redirect."""

import os
import re
import socket
import time

from conftest import free_port
from protocol_session import ProtocolSession

WAIT = 20.0

# Two finished jobs and a failed one, as an earlier run left them.
SESSIONS = (
    "20250101 10:00:00 alice                00:01:00 00:00:30 1228800 S OK\n"
    "20250102 11:00:00 <script>x</script>   00:01:00 00:00:30 2097152 A Write_error:_<b>full</b>\n"
    "20250103 12:00:00 carol                00:01:00 00:00:30 damaged S OK\n"
    "20250104 13:00:00 dave                 00:01:00 00:00:30 3221225472 ID OK\n"
)


def plain(html):
    """The page with the attributes of its table tags dropped."""
    return re.sub(r"<(td|th|tr)\b[^>]*>", r"<\1>", html)


def section(html, heading):
    start = html.index(f"<h2>{heading}</h2>")
    return html[start:html.index("</table>", start)]


def status_page(d):
    status, _, body = d.http_get("/status.html")
    assert status == 200
    return body.decode("utf-8", "replace")


def wait_for_file(path):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.1)
    return False


def test_status_page_shows_totals_history_and_writers(burnerd_factory):
    d = burnerd_factory(start=False, settings={"historyLength": 10})
    with open(os.path.join(d.log_dir, "sessions"), "w") as f:
        f.write(SESSIONS)
    d.start()

    first = status_page(d)
    page = plain(first)

    stats = section(page, "Statistics")
    assert "<td>Sessions</td><td>0</td><td>2</td>" in stats
    # 1 MB and 3072 MB from the file: 3 GB in all, none since the start.
    assert "<td>GB written</td><td>0</td><td>3</td>" in stats

    history = section(page, "Last burn jobs")
    rows = re.findall(r"<tr>(.*?)</tr>", history, re.S)
    assert len(rows) == 1 + 3  # header and the three readable lines
    assert rows[1].startswith("<td>3</td><td>20250104</td>")
    assert "<td>3072 MB</td><td>OK</td>" in rows[1]
    assert "Write error: &lt;b&gt;full&lt;/b&gt;" in rows[2]
    assert "&lt;script&gt;" in rows[2]
    assert rows[3].startswith("<td>1</td><td>20250101</td>")
    assert "<script>" not in first and "<b>full" not in first

    writers = section(page, "Writers")
    writer_rows = re.findall(r"<tr>(.*?)</tr>", writers, re.S)[1:]
    assert len(writer_rows) == 2
    for row in writer_rows:
        cells = re.findall(r"<td>(.*?)</td>", row, re.S)
        assert len(cells) == 5
        assert cells[3] == "free" and cells[4] == "&nbsp;"

    connects = section(page, "Connections")
    assert re.search(r"<td>Connections</td><td>0</td><td>\d+</td>", connects)

    views = [int(re.search(r"Page view\s*(\d+)", p).group(1)) for p in (first, status_page(d))]
    assert views[1] == views[0] + 1


def test_command_connection_leaves_its_history(burnerd_factory):
    d = burnerd_factory()
    with ProtocolSession(d) as s:
        assert s.greeting()[-1].startswith("OK")
        assert s.command("noop " + "Q" * 300).startswith("OK")
        assert s.command("frobnicate now") == "ERR unknown command"
        assert s.command("quit").startswith("OK")
        assert s.at_end()

    connects = os.path.join(d.log_dir, "connects")
    assert wait_for_file(connects)
    line = d.read(connects).splitlines()[-1]
    fields = line.split()
    assert len(fields) == 5 and fields[2] == "unknown"
    assert re.fullmatch(r"\d{8}", fields[0]) and re.fullmatch(r"\d\d:\d\d:\d\d", fields[3])

    saved_dir = os.path.join(d.log_dir, "lineStr")
    names = os.listdir(saved_dir)
    assert len(names) == 1 and re.fullmatch(r"pid\d{4,}\.000", names[0])
    assert d.read(os.path.join(saved_dir, names[0])) == "frobnicate now\n"


def status_request(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode("latin-1")


def test_status_port_redirects_every_path_to_the_status_page(burnerd_factory):
    status_port = free_port()
    d = burnerd_factory(settings={"statusPortNo": status_port})
    deadline = time.monotonic() + WAIT
    while True:
        try:
            socket.create_connection(("127.0.0.1", status_port), timeout=2).close()
            break
        except OSError:
            assert time.monotonic() < deadline, "status port not answering"
            time.sleep(0.1)

    for path in ("/", "/status.html", "/some/deep/path?x=1", "/../etc/passwd"):
        answer = status_request(status_port, f"GET {path} HTTP/1.0\r\nHost: burner.example:{status_port}\r\n\r\n"
                                .encode())
        head = answer.split("\r\n\r\n", 1)[0].split("\r\n")
        assert head[0].split()[1] == "301", answer
        assert f"Location: http://burner.example:{d.port}/status.html" in head

    # A request that cannot be read does not stop the server.
    status_request(status_port, b"\x00\x01garbage\r\n\r\n")
    answer = status_request(status_port, b"GET /x HTTP/1.0\r\n\r\n")
    assert re.search(rf"Location: http://127\.0\.0\.1:{d.port}/status\.html\r\n", answer)

    # The redirect leads to the status page of the main port.
    status, _, body = d.http_get("/status.html", {"Host": "burner.example"})
    assert status == 200 and b"Server status" in body


def test_status_page_counts_open_connections_and_projects(burnerd_factory):
    d = burnerd_factory(settings={"maxOpenSessions": 2, "maxOpenConnections": 5})
    with ProtocolSession(d) as first, ProtocolSession(d) as second:
        for s in (first, second):
            assert s.greeting()[-1] == "OK connected"
        assert first.command("newSession") == "OK "
        page = plain(status_page(d))
        connects = section(page, "Connections")
        assert "<td>Connections</td><td>2</td><td>5</td>" in connects
        assert "<td>Projects</td><td>1</td><td>2</td>" in connects
        store = section(page, "Spool store")
        assert re.search(r"<td>1 projects</td><td>\d+ MB per project</td>", store), store
        assert first.command("quit").startswith("OK")
        assert second.command("quit").startswith("OK")
