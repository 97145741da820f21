"""The web tree: its own consistency checks, and its pages served by a daemon."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WEBTREE = os.path.join(SOURCE, "tests", "webtree")
sys.path.insert(0, WEBTREE)
import webtree as wt  # noqa: E402


def test_tree_checks_pass():
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          os.path.join(WEBTREE, "check_tree.py")],
                         capture_output=True, text=True, timeout=300, cwd=SOURCE)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-2000:]


PLACEHOLDER = re.compile(r"@[A-Za-z][A-Za-z0-9+._-]*@")


def served_pages():
    return [p for p in wt.pages() if not wt.split_variant(p)[1]]


@pytest.fixture(scope="module")
def tree_daemon():
    """One daemon serving the source tree, shared by the tests of this file."""
    import conftest
    if not os.path.exists(conftest.burnerd_binary()):
        pytest.skip(f"{conftest.burnerd_binary()} is not built")
    root = tempfile.mkdtemp(prefix="burnerd-webtree-")
    port = conftest.free_port()
    d = conftest.Daemon(root, port, os.path.join(SOURCE, "http"), {},
                        conftest.default_identity(), ())
    conftest.write_settings(d.config_file, {"logLevel": 5, "portNo": port, "simulation": "on"})
    if d.user:
        conftest.write_settings(d.root_config_file, {"user": d.user, "group": d.group})
    d.start()
    try:
        yield d
    finally:
        d.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def served(tree_daemon):
    """Every page of the tree as the daemon serves it, in English and German."""
    out = {}
    for page in served_pages():
        for lang in ("en", "de, en;q=0.5"):
            out[(page, lang[:2])] = tree_daemon.http_get(
                "/" + page, {"Host": "burner", "Accept-Language": lang})
    return out


def check_complete(page, lang, status, body):
    assert status == 200, (page, lang, status)
    text = body.decode("utf-8")
    assert "<i18n>" not in text and "</i18n>" not in text, (page, lang)
    assert not PLACEHOLDER.findall(text), (page, lang, PLACEHOLDER.findall(text))
    for marker in ("<!-- menu -->", "<!-- writeBox -->", "<!-- logo -->"):
        assert marker not in text, (page, lang, marker)
    if page != "about.html":
        assert 'class="skip"' in text and "</main>" in text, (page, lang, "fragments missing")
    return text


@pytest.mark.parametrize("page", served_pages())
def test_page_is_served_complete(served, page):
    for lang in ("en", "de"):
        status, _, body = served[(page, lang)]
        check_complete(page, lang, status, body)


def post(daemon, uri, fields):
    body = "&".join(f"{k}={v}" for k, v in fields).encode()
    head = f"POST {uri} HTTP/1.0\r\nHost: burner\r\nContent-Length: {len(body)}\r\n\r\n"
    return daemon.http_raw(head.encode() + body)


@pytest.mark.parametrize("uri,answer", [
    ("/config/general.html", "config/general.html"),
    ("/config/password.html", "config/password.html"),
    # a refused support form is answered with the start-level support page,
    # which then gets the configuration-page steps
    ("/config/support.html", "support.html"),
])
def test_refused_form_is_answered_with_a_complete_page(tree_daemon, uri, answer):
    status, _, body = post(tree_daemon, uri, [("password", "not-the-password"),
                                              ("newPassword", "a"), ("newPassword2", "b")])
    text = check_complete(answer, "en", status, body)
    title = re.compile(r"<title>(.*?)</title>", re.S)
    assert title.search(text).group(1) == title.search(wt.render(answer, support_error=True)).group(1)
    assert "not-the-password" not in text
    assert 'name="password"' in text


def test_start_page_follows_the_language(served):
    en = served[("index.html", "en")][2].decode("utf-8")
    de = served[("index.html", "de")][2].decode("utf-8")
    assert '<html lang="en">' in en and "Get the client" in en
    assert '<html lang="de">' in de and "Das Programm holen" in de
    # fragments are translated through the German dictionary
    assert "Konfiguration" in de and "Configuration" in en


def test_configuration_page_shows_values_and_no_password(served):
    text = served[("config/server.html", "en")][2].decode("utf-8")
    port = re.search(r'name="portNo" min="1" max="65535" value="(\d+)"', text)
    assert port, "portNo shows no value"
    assert re.search(r'<input type="checkbox" name="SSL" value="on"', text)
    for m in re.finditer(r'<input type="password"[^>]*>', text):
        assert 'value=""' in m.group(0)
