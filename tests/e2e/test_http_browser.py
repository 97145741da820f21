"""The status page and a configuration page as a real browser (headless
Chromium) receives them: every fragment in place, every text translated,
every placeholder and renderer marker filled."""

import os
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

CHROMIUM = shutil.which("chromium")

# Markers filled by the status tables; they belong to the status pages'
# own code and are left as (invisible) comments until it provides them.
STATUS_MARKERS = {"connects", "sessions", "statistics", "store", "writers"}


def dump_dom(url):
    profile = tempfile.mkdtemp(prefix="burnerd-chromium-")
    args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    args += ["--dump-dom", url]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return out.decode("utf-8", "replace")


def check_page(dom):
    assert "<i18n>" not in dom and "&lt;i18n&gt;" not in dom
    placeholders = re.findall(r"@[A-Za-z][A-Za-z0-9]*@", dom)
    assert placeholders == []
    markers = {m for m in re.findall(r"<!-- ([A-Za-z]+) -->", dom) if m not in STATUS_MARKERS}
    assert markers == set()
    # the fragments: header (skip link, site menu), footer, head (stylesheet)
    assert 'class="skip"' in dom
    assert '<footer class="site">' in dom
    assert 'href="/default.css"' in dom
    assert 'alt="Logo"' in dom


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
@pytest.mark.parametrize("path, heading", [
    ("/status.html", "Server status"),
    ("/config/general.html", "Features"),
])
def test_page_in_browser(daemon, path, heading):
    dom = dump_dom(f"http://127.0.0.1:{daemon.port}{path}")
    assert heading in dom, dom[:2000]
    check_page(dom)
    if path.startswith("/config/"):
        assert 'class="configmenu"' in dom                  # the menu fragment
        assert 'type="checkbox" name="simulation"' in dom   # an item control
