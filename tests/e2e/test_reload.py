"""The configuration reload seen from outside: writers found in simulation
mode on the writer settings page and in the saved configuration, and the
configuration errors of the environment checks on the pages."""

import os
import re
import urllib.parse

import pytest

from conftest import BUILD


def page(d, path):
    status, _, body = d.http_get(path)
    assert status == 200, path
    return body.decode("utf-8", "replace")


def post(d, path, fields):
    body = urllib.parse.urlencode(fields).encode()
    status, _, answer = d.http_raw(
        b"POST %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (path.encode(), len(body), body))
    assert status == 200
    return answer.decode("utf-8", "replace")


def reloads(d):
    return d.log_text().count("Config::reload() started")


# Settings of a machine that is not simulated but whose checks up to writer
# detection pass: the internal cdrecord and mkisofs are the fixture's, no
# set-user-id bit is needed for them, and the features that want further
# tools are off.
def real_machine_settings(extra=None):
    # The internal cdrecord and mkisofs are the simulated ones, so that the
    # virtual drives answer without simulation mode.
    sim = os.path.join(BUILD, "simdrives")
    s = {"simulation": "off", "setuid": "off", "DVDSupport": "off", "audioCDSupport": "off",
         "verify": 0, "rootGatePath": "/usr/bin/passwd",
         "cdrecordInternalPath": os.path.join(sim, "cdrecord-dummy"),
         "mkisofsInternalPath": os.path.join(sim, "mkisofs-dummy")}
    s.update(extra or {})
    return s


def set_in_config(d, settings):
    """Replace or add settings in the daemon's configuration file."""
    lines = []
    with open(d.config_file) as f:
        for line in f.read().splitlines():
            name = line.partition("=")[0].strip()
            if name not in settings:
                lines.append(line)
    lines += ["%s=%s" % (name, value) for name, value in settings.items()]
    with open(d.config_file, "w") as f:
        f.write("\n".join(lines) + "\n")


def setuid_root_program(path):
    try:
        st = os.stat(path)
    except OSError:
        return False
    return st.st_uid == 0 and st.st_mode & 0o4000 and st.st_mode & 0o001


def test_simulated_writers_are_shown_and_their_numbers_saved(burnerd_factory):
    d = burnerd_factory()
    log = d.wait_for_log("writers = 2")
    assert "Config::reload(): spoolDir = " + d.spool_dir in log
    text = page(d, "/config/writers.html")
    assert "Server Configuration Error" not in text
    dvd, cd = "device.BURNERDSIMDVD+-RW16X-1", "device.BURNERDSIMCD-RW48X-1"
    for name, base, number in (("BURNERD SIM DVD+-RW 16X 1.00", dvd, 1), ("BURNERD SIM CD-RW 48X 1.00", cd, 2)):
        assert name in text
        select = re.search(r'<select name="%s\.no".*?</select>' % re.escape(base), text, re.S)
        assert select, base
        assert '<option selected value="%d">%d</option>' % (number, number) in select.group(0)
    assert "device." not in d.read(d.config_file)

    password = d.editor_password()
    assert password
    answer = post(d, "/config/writers.html", [("password", password), ("maxOpenSessions", "3"),
                                              ("transferLimitMB", "5000"), ("showUsers", "on")])
    assert "Invalid password" not in answer
    saved = d.read(d.config_file)
    assert re.search(r"^%s\.no\s*=?\s*1\s*$" % re.escape(dvd), saved, re.M), saved
    assert re.search(r"^%s\.no\s*=?\s*2\s*$" % re.escape(cd), saved, re.M), saved
    # No client was connected: the reload ran and the warning is gone.
    assert "Server Configuration Warning" not in page(d, "/config/writers.html")


def test_no_writer_shows_the_banner_everywhere_and_the_status_page_retries(burnerd_factory):
    if not setuid_root_program("/usr/bin/passwd"):
        pytest.skip("no set-user-id root program to stand in for BrnrootGate")
    d = burnerd_factory(settings=real_machine_settings(), drives=[])
    d.wait_for_log("reload(): Cannot autodetect a writer.")
    for path in ("/index.html", "/status.html", "/config/general.html", "/config/writers.html"):
        text = page(d, path)
        assert "Server Configuration Error" in text, (path, text)
        assert "Cannot autodetect a writer." in text, path
    # Instructions instead of a link are shown on the help page the banner
    # points to.
    assert '/config/error/help.html' in page(d, "/config/writers.html")
    assert "Install a CD- or DVD-writer or try the" in page(d, "/config/error/help.html")

    before = reloads(d)
    page(d, "/status.html")
    assert reloads(d) > before

    # With virtual writers and simulation on, the next view of the status
    # page finds them and the banner is gone.
    d.simdrive("create")
    set_in_config(d, {"simulation": "on"})
    assert "Cannot autodetect a writer." not in page(d, "/status.html")
    assert "Server Configuration Error" not in page(d, "/index.html")


@pytest.mark.parametrize("case", ["logDir", "tool", "setuid", "growisofs"])
def test_check_failures_show_their_message_and_help(burnerd_factory, case):
    if case == "setuid" and not setuid_root_program("/usr/bin/passwd"):
        pytest.skip("no set-user-id root program to stand in for the other companions")
    d = burnerd_factory(start=False)
    if case == "logDir":
        missing = d.path("no-log")
        settings = {"logDir": missing}
        message, help_link = "logDir %s does not exist" % missing, "/config/directories.html#logDir"
    elif case == "tool":
        settings = {"cdrecordSimulationPath": "/nowhere/cdrecord-dummy"}
        message = "The tool cdrecord (/nowhere/cdrecord-dummy) does not exist"
        help_link = "/config/tools.html#cdrecord"
    elif case == "setuid":
        # The daemon never runs as root here, so the companion needs the bit.
        gate = os.path.join(d.bin_dir, "BrnrootGate")
        settings = real_machine_settings({"rootGatePath": gate})
        message, help_link = "Cannot run %s as root" % gate, "chmod 4750 " + gate
    else:
        old = os.path.join(d.bin_dir, "growisofs-old")
        with open(old, "w") as f:
            f.write("#!/bin/sh\necho '* growisofs by <appro@fy.chalmers.se>, version 5.9,'\n")
        os.chmod(old, 0o755)
        settings = {"growisofsSimulationPath": old}
        message, help_link = "growisofs 5.9 is to old", "/config/error/dvd+rw-tools.html"
    set_in_config(d, settings)
    d.start()
    d.wait_for_log("reload(): " + message)
    text = page(d, "/config/general.html")
    assert "Server Configuration Error" in text
    assert message in text
    if help_link.startswith("/"):
        assert 'href="%s"' % help_link in text
    else:
        assert 'href="/config/error/help.html"' in text
        assert help_link in page(d, "/config/error/help.html")


def test_about_page_names_the_installed_tools(burnerd_factory):
    """The audio tools and the image tool of this machine, as the checks
    read their version lines."""
    settings = {"MP3decoding": "on", "oggDecoding": "on"}
    wanted = []
    for item, path in (("mpg123Path", "/usr/bin/mpg123"), ("ogg123Path", "/usr/bin/ogg123"),
                       ("soxPath", "/usr/bin/sox")):
        if not os.path.exists(path):
            pytest.skip(path + " is not installed")
        settings[item] = path
    d = burnerd_factory(settings=settings, start=False)
    mkisofs = "/usr/bin/mkisofs"
    if os.path.exists(mkisofs):
        link = os.path.join(d.tools_dir, "mkisofs")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(mkisofs, link)
        wanted.append(os.path.basename(os.path.realpath(mkisofs)) + " ")
    d.start()
    d.wait_for_log("writers = 2")
    about = page(d, "/about.html")
    assert "cdrecord-dummy 2.01" in about
    for name in ("mpg123", "ogg123", "sox"):
        row = re.search(r">%s</a> ([^<]+)</td>" % name, about)
        assert row and row.group(1).strip(), (name, about)
    assert "from vorbis-tools" in about
    for text in wanted:
        assert text in about, about
