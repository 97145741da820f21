"""The web configuration editor: a post with the right password rewrites the
configuration file and a reload follows, or waits while a client is
connected; a wrong password or two different new passwords change nothing,
not even for the visitors who look at the pages meanwhile."""

import html.parser
import itertools
import socket
import threading
import time
import urllib.parse

from test_reload import page, post


# Each refused post comes from an address of its own (all of 127/8 is the
# loopback): the editor slows down guesses per address, and this attack is
# about what a refused post leaves behind, not about how fast it may guess.
_sources = itertools.count(1 << 16)
_sources_lock = threading.Lock()


def post_from_elsewhere(d, path, fields):
    with _sources_lock:
        n = next(_sources)
    source = f"127.{(n >> 16) & 255}.{(n >> 8) & 255}.{n & 255}"
    body = urllib.parse.urlencode(fields).encode()
    with socket.create_connection(("127.0.0.1", d.port), timeout=20, source_address=(source, 0)) as s:
        s.sendall(b"POST %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (path.encode(), len(body), body))
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    data = b"".join(chunks)
    assert data.startswith(b"HTTP/1.0 200"), data[:200]
    return data.partition(b"\r\n\r\n")[2].decode("utf-8", "replace")


def settings_in_file(d):
    return d.read(d.config_file)


def warning_shown(d):
    return "Server Configuration Warning" in page(d, "/config/general.html")


def test_wrong_and_mismatched_passwords_change_nothing(burnerd_factory):
    d = burnerd_factory()
    password = d.editor_password()
    before = settings_in_file(d)
    stored = d.read(d.path("etc", "password"))
    answer = post(d, "/config/general.html", [("password", "not-" + password), ("maxOpenSessions", "4"),
                                              ("transferLimitMB", "123"), ("showUsers", "off")])
    # The page comes back with the reason beside the password field.
    assert '<font color="#FF0000">Invalid password</font>' in answer
    assert settings_in_file(d) == before
    assert not warning_shown(d)
    answer = post(d, "/config/password.html", [("password", password), ("newPassword", "first-new"),
                                               ("newPassword2", "second-new")])
    assert '<font color="#FF0000">Do not match</font>' in answer
    assert d.read(d.path("etc", "password")) == stored
    assert settings_in_file(d) == before
    # The note was for that answer only.
    assert "Do not match" not in page(d, "/config/password.html")

    # Equal new passwords replace the stored one: the old one is refused next.
    answer = post(d, "/config/password.html", [("password", password), ("newPassword", "first-new"),
                                               ("newPassword2", "first-new")])
    assert '<font color="#008000">OK</font>' in answer
    assert d.read(d.path("etc", "password")) != stored
    assert "first-new" not in d.read(d.path("etc", "password"))
    post(d, "/config/general.html", [("password", password), ("maxOpenSessions", "4"),
                                     ("transferLimitMB", "123"), ("showUsers", "off")])
    assert settings_in_file(d) == before
    post(d, "/config/general.html", [("password", "first-new"), ("maxOpenSessions", "4"),
                                     ("transferLimitMB", "123"), ("showUsers", "off")])
    assert "transferLimitMB" in settings_in_file(d)


def test_saved_form_waits_for_the_connected_client(burnerd_factory):
    d = burnerd_factory()
    password = d.editor_password()
    with d.connect(timeout=20) as s:
        s.sendall(b"BrnP\n")
        f = s.makefile("rb")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = f.readline()
            assert line, "the command session ended early"
            if line.startswith(b"OK"):
                break
        post(d, "/config/general.html", [("password", password), ("maxOpenSessions", "4"),
                                         ("transferLimitMB", "321"), ("showUsers", "off")])
        assert "transferLimitMB=321" in settings_in_file(d).replace(" ", "")
        text = page(d, "/config/general.html")
        assert "Server Configuration Warning" in text
        assert "Reload config pending" in text
        s.sendall(b"quit\n")
    # The reload runs once the client has gone.
    deadline = time.monotonic() + 20
    while warning_shown(d):
        assert time.monotonic() < deadline, "the pending reload never ran"
        time.sleep(0.1)
    assert d.log_text().count("Config::reload() started") >= 2


# -- a post with a wrong password, from outside -----------------------------

MARK = "planted7c1e"
SCRIPT = f'"><script>{MARK}()</script>'


class FormFields(html.parser.HTMLParser):
    """The fields a browser sends for the first form of a page: text inputs
    with their values, a checked checkbox after its hidden "off", the
    selected option of a select; the password fields are left out."""

    def __init__(self):
        super().__init__()
        self.fields = []
        self.select = None
        self.in_form = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.in_form = True
        if not self.in_form or "name" not in a and tag != "option":
            return
        if tag == "input":
            kind = a.get("type", "text")
            if kind == "password":
                return
            if kind == "checkbox" and "checked" not in a:
                return
            self.fields.append((a["name"], a.get("value", "")))
        elif tag == "select":
            self.select = a["name"]
        elif tag == "option" and self.select and "selected" in a:
            self.fields.append((self.select, a.get("value", "")))

    def handle_endtag(self, tag):
        if tag == "select":
            self.select = None
        if tag == "form":
            self.in_form = False


def form_fields(text):
    parser = FormFields()
    parser.feed(text)
    return parser.fields


def test_a_wrong_password_plants_nothing_anyone_sees_or_saves(burnerd_factory):
    d = burnerd_factory()
    password = d.editor_password()
    before = settings_in_file(d)
    attack = [("password", "guessed"), ("spoolDir", SCRIPT), ("binDir", "/tmp/" + MARK), ("logDir", SCRIPT)]

    # The refused post's own answer shows the saved values and the reason.
    answer = post(d, "/config/directories.html", attack)
    assert '<font color="#FF0000">Invalid password</font>' in answer
    assert MARK not in answer
    assert f'value="{d.spool_dir}"' in answer

    # Visitors of the page while the attack goes on never see its values.
    stop = threading.Event()
    views, failures = [], []

    def attacker():
        while not stop.is_set():
            try:
                post_from_elsewhere(d, "/config/directories.html", attack)
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))
                return

    def visitor():
        for _ in range(120):
            text = page(d, "/config/directories.html")
            views.append(MARK in text or f'value="{d.spool_dir}"' not in text)

    attackers = [threading.Thread(target=attacker) for _ in range(3)]
    visitors = [threading.Thread(target=visitor) for _ in range(4)]
    for t in attackers + visitors:
        t.start()
    for t in visitors:
        t.join(120)
    stop.set()
    for t in attackers:
        t.join(60)
    assert not failures, failures
    assert len(views) == 480 and views.count(True) == 0, f"{views.count(True)} of {len(views)} views showed the attack"

    # An administrator saves what the page shows: none of it was planted.
    fields = form_fields(page(d, "/config/directories.html"))
    assert ("spoolDir", d.spool_dir) in fields, fields
    answer = post(d, "/config/directories.html", [("password", password)] + fields)
    assert '<font color="#008000">OK</font>' in answer
    assert MARK not in answer
    saved = settings_in_file(d)
    assert MARK not in saved
    assert settings_in_file(d) == before or "spoolDir" not in saved.replace(f"spoolDir={d.spool_dir}", "")
    assert MARK not in page(d, "/config/directories.html")

    # A value with markup saved with the right password is shown as text, in
    # the answer and on every later view, never as markup.
    marked = f'x"><b>{MARK}</b>'
    escaped = f'value="x&quot;&gt;&lt;b&gt;{MARK}&lt;/b&gt;"'
    answer = post(d, "/config/directories.html", [("password", password), ("DiscloomDir", marked),
                                                   ("exportDir", d.export_dir), ("projectsDir", d.projects_dir)])
    assert '<font color="#008000">OK</font>' in answer
    assert escaped in answer and f"<b>{MARK}" not in answer
    text = page(d, "/config/directories.html")
    assert escaped in text and f"<b>{MARK}" not in text


def test_views_show_the_saved_values_while_the_reload_waits(burnerd_factory):
    d = burnerd_factory()
    password = d.editor_password()
    with d.connect(timeout=20) as s:
        s.sendall(b"BrnP\n")
        f = s.makefile("rb")
        for _ in range(200):
            line = f.readline()
            assert line, "the command session ended early"
            if line.startswith(b"OK"):
                break
        # Saved, not yet in force: a view shows what was saved ...
        fields = dict(form_fields(page(d, "/config/cache.html")))
        fields["maxMBytesPerSession"] = "321"
        post(d, "/config/cache.html", [("password", password)] + list(fields.items()))
        assert 'value="321"' in page(d, "/config/cache.html")
        # ... and a save of another page keeps it.
        post(d, "/config/general.html", [("password", password)] + form_fields(page(d, "/config/general.html")))
        assert "maxMBytesPerSession=321" in settings_in_file(d).replace(" ", "")
        s.sendall(b"quit\n")
    deadline = time.monotonic() + 20
    while warning_shown(d):
        assert time.monotonic() < deadline, "the pending reload never ran"
        time.sleep(0.1)
    assert 'value="321"' in page(d, "/config/cache.html")
