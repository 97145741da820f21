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
def served():
    """Every page of the tree as a daemon serves it, in English and German."""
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
        out = {}
        for page in served_pages():
            for lang in ("en", "de, en;q=0.5"):
                out[(page, lang[:2])] = d.http_get("/" + page, {"Host": "burner", "Accept-Language": lang})
        yield out
    finally:
        d.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("page", served_pages())
def test_page_is_served_complete(served, page):
    for lang in ("en", "de"):
        status, headers, body = served[(page, lang)]
        assert status == 200, (page, lang, status)
        text = body.decode("utf-8")
        assert "<i18n>" not in text and "</i18n>" not in text, (page, lang)
        assert not PLACEHOLDER.findall(text), (page, lang, PLACEHOLDER.findall(text))
        for marker in ("<!-- menu -->", "<!-- writeBox -->", "<!-- logo -->"):
            assert marker not in text, (page, lang, marker)
        if page != "about.html":
            assert 'class="skip"' in text and "</main>" in text, (page, lang, "fragments missing")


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
