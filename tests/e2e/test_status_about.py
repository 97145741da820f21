"""The about page: the daemon's version and the tools the reload found."""

import re


def test_about_page_names_the_version_and_the_tools_found(daemon):
    status, _, body = daemon.http_get("/about.html")
    assert status == 200
    text = body.decode("utf-8", "replace")
    assert text.startswith("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"")
    assert "<h1>Burnerd Pro 2.7.3</h1>" in text
    assert "OpenSSL Project" in text and "Eric Young" in text
    assert "<i18n>" not in text
    links = dict((label, href) for href, label in re.findall(r'<a href="([^"]+)">([^<]*)</a>', text))
    # The simulated cdrecord names itself "dummy": its link goes to the
    # daemon's own home page.
    cdrecord = [label for label in links if "dummy" in label.lower()]
    assert cdrecord, links
    assert links[cdrecord[0]] == "https://burnerd.example.org/"
