"""Pages as the daemon completes them: language variants and dictionaries,
the outdated-translation notice, host trees, the status page as home page,
Web Start arguments and the command-protocol greeting."""

import os
import shutil
import socket
import tempfile
import time

import pytest

SOURCE_TREE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "http")


@pytest.fixture
def tree_copy():
    """A private copy of the web tree that a test may change."""
    root = tempfile.mkdtemp(prefix="burnerd-tree-")
    tree = os.path.join(root, "http")
    shutil.copytree(SOURCE_TREE, tree)
    os.chmod(root, 0o755)
    yield tree
    shutil.rmtree(root, ignore_errors=True)


def page(daemon, path, **headers):
    status, hdrs, body = daemon.http_get(path, headers)
    assert status == 200, (path, status, body[:200])
    return body.decode("utf-8", "replace")


def test_german_browser_gets_the_german_variant(daemon):
    text = page(daemon, "/index.html", **{"Accept-Language": "de-de,de;q=0.8,en;q=0.5"})
    assert "Dieser Rechner" in text
    assert "Server zum Brennen von CDs und DVDs" in text     # German dictionary
    assert "Konfiguration" in text                           # German header fragment texts
    assert "<i18n>" not in text


def test_english_first_gets_the_base_page(daemon):
    for langs in ("en, de", "en-us,en;q=0.9,de;q=0.8", None):
        text = page(daemon, "/index.html", **({"Accept-Language": langs} if langs else {}))
        assert "This machine" in text and "Dieser Rechner" not in text
        assert "CD and DVD writing server" in text
    # The English variant name of a page reads the base page.
    assert "This machine" in page(daemon, "/index_en.html", **{"Accept-Language": "de"})


def test_outdated_german_variant_shows_the_notice(burnerd_factory, tree_copy):
    base = os.path.join(tree_copy, "index.html")
    now = time.time()
    os.utime(base, (now, now))
    os.utime(os.path.join(tree_copy, "index_de.html"), (now - 3600, now - 3600))
    d = burnerd_factory(http_dir=tree_copy)
    text = page(d, "/index.html", **{"Accept-Language": "de"})
    assert "Übersetzung veraltet" in text
    assert 'href="/index_en.html"' in text
    assert "Übersetzung veraltet" not in page(d, "/index.html")
    # Brought up to date, the notice goes away.
    os.utime(os.path.join(tree_copy, "index_de.html"), (now + 10, now + 10))
    assert "Übersetzung veraltet" not in page(d, "/index.html", **{"Accept-Language": "de"})


def test_tree_without_index_answers_with_the_status_page(burnerd_factory, tree_copy):
    os.remove(os.path.join(tree_copy, "index.html"))
    os.remove(os.path.join(tree_copy, "index_de.html"))
    d = burnerd_factory(http_dir=tree_copy)
    assert "Server status" in page(d, "/")


def test_host_name_selects_its_own_tree(burnerd_factory, tree_copy):
    host_tree = os.path.join(tree_copy, "burner.example")
    os.mkdir(host_tree)
    with open(os.path.join(host_tree, "index.html"), "w") as f:
        f.write("<html><body>host tree of @SERVER@</body></html>")
    d = burnerd_factory(http_dir=tree_copy)
    assert "host tree of burner.example" in page(d, "/index.html", Host="burner.example:8080")
    assert "host tree" not in page(d, "/index.html", Host="other.example")
    assert "host tree" not in page(d, "/index.html", Host="..")


def test_status_page_refresh(daemon):
    text = page(daemon, "/status.html?interval=30", Host="burner.example")
    assert f'content="30; url=http://burner.example:{daemon.port}/status.html?interval=30"' in text
    assert "http-equiv=\"Refresh\"" not in page(daemon, "/status.html")


def send_from(daemon, source, data, timeout=20):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", daemon.port))
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def test_web_start_arguments_go_to_the_same_client(burnerd_factory, tree_copy):
    with open(os.path.join(tree_copy, "start.jnlp"), "w") as f:
        f.write('<jnlp>\n\t<application-desc>\n\t\t<argument>-fixed</argument>\n\t</application-desc>\n</jnlp>\n')
    d = burnerd_factory(http_dir=tree_copy)
    body = b"server=burner&user=a+b&x=%3Cjar%3E"
    raw = send_from(d, "127.0.0.1", b"POST /start.jnlp HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    head, _, page_text = raw.partition(b"\r\n\r\n")
    assert b"Content-Type: application/x-java-jnlp-file" in head
    expected = b"<argument>server=burner\nuser=a b\nx=&lt;jar&gt;</argument>\n\t\t<argument>-fixed</argument>"
    assert expected in page_text
    again = send_from(d, "127.0.0.1", b"GET /start.jnlp HTTP/1.0\r\n\r\n")
    assert expected in again
    other = send_from(d, "127.0.0.2", b"GET /start.jnlp HTTP/1.0\r\n\r\n")
    assert b"server=burner" not in other and b"<argument>-fixed</argument>" in other


def test_ssl_greeting_without_ssl(burnerd_factory):
    d = burnerd_factory(settings={"SSL": "off"})
    with d.connect(timeout=20) as s:
        s.sendall(b"BrnPS\n")
        f = s.makefile("rb")
        assert f.readline() == b"SSL: not available\n"
        assert f.readline() != b""   # the greeting of the command session follows


def test_configuration_form_is_answered_with_its_page(daemon):
    body = b"password=wrong-password&simulation=off&simulation=on"
    status, headers, page_body = daemon.http_raw(
        b"POST /config/general.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    assert status == 200
    text = page_body.decode("utf-8", "replace")
    assert "<h1>" in text and 'name="simulation"' in text
    assert "wrong-password" not in text
    # A refused support form is answered with the support page.
    status, _, support = daemon.http_raw(
        b"POST /config/support.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    assert status == 200
    expected = page(daemon, "/support.html")
    assert support.decode("utf-8", "replace").split("<h1>")[1][:40] == expected.split("<h1>")[1][:40]


def test_greeting_token_starts_a_command_session(daemon):
    with daemon.connect(timeout=20) as s:
        s.sendall(b"BrnP\n")
        first = s.makefile("rb").readline()
    assert first.startswith(b"INFO ")
    assert not first.startswith(b"HTTP/")
