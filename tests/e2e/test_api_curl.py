"""The start page's curl lines for scripts, run as they stand against a
daemon: a session, a file, a job burnt onto a virtual CD, its state, its
events and a cancel. The page's HTTPS is plain HTTP here, which the daemon
takes credentials over from loopback only."""

import html
import json
import os
import re
import shlex
import shutil
import subprocess

import pytest

from test_burn import FAST, ONE_CD_WRITER, disc_image, iso_file
from test_client_daemon import add_account

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

pytestmark = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is needed")


def page_curl_lines(page):
    text = open(os.path.join(SOURCE, "http", page), encoding="utf-8").read()
    block = re.search(r'<h2 id="api">.*?<pre><code>(.*?)</code></pre>', text, re.S).group(1)
    return [html.unescape(l) for l in block.splitlines() if l.startswith("curl ")]


def test_the_start_page_s_curl_lines_burn_a_disc(burnerd_factory, tmp_path):
    lines = page_curl_lines("index.html")
    # The German page shows the same commands.
    assert [l.split()[:3] for l in page_curl_lines("index_de.html")] == [l.split()[:3] for l in lines]
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER, settings={"ejectOnReservation": "off"})
    d.wait_for_log("writers = 1")
    add_account(d, "carol", "curl-secret")
    d.simdrive("insert", 0, "CD-R")
    (tmp_path / "notes.txt").write_text("written by curl\n")
    names = {}

    def run(line):
        line = line.replace("https://@SERVER@:@PORT@", f"http://127.0.0.1:{d.port}")
        line = line.replace("-u NAME", "-u carol:curl-secret")
        for word, value in names.items():
            line = line.replace(word, value)
        r = subprocess.run(shlex.split(line) + ["-sS", "--max-time", "120"], cwd=tmp_path, capture_output=True,
                           text=True, timeout=150)
        assert r.returncode == 0, (line, r.stderr)
        return r.stdout

    answers = [run(l) for l in lines[:2]]
    assert json.loads(answers[0])["writers"][0]["state"] == "free"
    names["SESSION"] = json.loads(answers[1])["id"]
    assert json.loads(run(lines[2]))["size"] == len("written by curl\n")
    job = json.loads(run(lines[3]))
    names["JOB"] = job["id"]
    events = run(lines[5])
    assert "event: end" in events and '"state":"done"' in events.replace(" ", ""), events
    assert json.loads(run(lines[4]))["state"] == "done"
    # The job has ended: the cancel is answered, and cancels nothing.
    assert json.loads(run(lines[6]))["code"] == "finished"
    assert iso_file(disc_image(d), "/notes.txt") == b"written by curl\n"
