"""Consistency checks of the daemon's web tree (http/), without a daemon.

Run with:  /usr/bin/python3 -m pytest tests/webtree/check_tree.py
The tree checked is http/ of this checkout, or BURNERD_HTTP_DIR.
"""

import os
import re
import sys
from html.parser import HTMLParser

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtree as wt  # noqa: E402

HTTP = wt.HTTP_DIR

# Tools the environment checks know, as they name them in help links.
TOOLS = ("cdrdao", "cdrecord", "dvd+rw-format", "dvd+rw-mediainfo", "growisofs",
         "mkisofs", "mpg123", "ogg123", "sox", "rootGate", "verify")

# Every help link that the configuration reload and writer detection attach
# to a problem, and the pages their instructions link to.
HELP_LINKS = (
    ["/config/directories.html#logDir", "/config/directories.html#projectsDir",
     "/config/directories.html#store", "/config/directories.html", "/config/general.html",
     "/config/error/help.html", "/config/error/noOriginalCdrecord.html",
     "/config/error/resmgrPatch.html", "/config/error/dvd+rw-tools.html",
     "/config/error/cdrecord_prcap.html"]
    + ["/config/tools.html#" + t for t in TOOLS]
    + ["/config/error/" + t + ".html" for t in TOOLS])

# "<i18n>" keys in the texts that the daemon itself puts into pages (status
# tables, history rows, the about page, banners, select lists, listings).
DAEMON_KEYS = (
    "colorTableCellBackground", "colorTableHeaderBackground",
    "Connections", "Projects", "No", "Date", "Time", "User", "Size", "Result",
    "Initiator", "Addressee", "Project", "Contents", "Sessions", "GB written",
    "projects", "MB", "per project", "free", "reserved", "by", "blanking CD-RW",
    "creating image", "writing", "fixating", "verifying", "reading", "anonymous",
    "About", "Translation", "Translator(s)", "The local", "uses",
    "Translation outdated", "Compare with the", "original", "Solve",
    "Never", "Option", "off", "on", "Always", "Name")

REQUIRED_FILES = (
    "index.html", "index_de.html", "status.html", "about.html", "config.html", "support.html",
    "default.css", "penguin.png", "head", "header", "footer", "messages", "messages_de", "messages_en",
    "config/index.html", "config/menu", "config/writeBox", "config/general.html", "config/server.html",
    "config/directories.html", "config/cache.html", "config/writers.html", "config/tools.html",
    "config/options.html", "config/password.html", "config/support.html",
    "Discloom/4pluginRSA/info.html", "README.md")

# Where the configuration pages must carry a marker the renderer fills.
CONFIG_PAGE_MARKERS = {
    "config/writers.html": ["writers", "menu", "writeBox"],
    "config/support.html": ["log", "menu"],
    "config/error/help.html": ["firstErrorHelp", "menu"],
}

FORM_FIELDS = {"newPassword", "newPassword2"}
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
        "source", "track", "wbr"}
BLOCK = {"address", "article", "aside", "blockquote", "div", "dl", "fieldset", "figure",
         "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "main",
         "nav", "ol", "p", "pre", "section", "table", "ul"}
LABELLED = {"select", "textarea"}


def path(relpath):
    return os.path.join(HTTP, relpath)


def base_pages():
    return [p for p in wt.pages() if not wt.split_variant(p)[1]]


def config_texts():
    """(name, text) of every file that gets the configuration-page steps."""
    out = [(p, wt.read(path(p))) for p in wt.pages() if wt.is_config_page(p)]
    for frag in ("config/menu", "config/writeBox"):
        for name in sorted(os.listdir(path("config"))):
            if name == os.path.basename(frag) or name.startswith(os.path.basename(frag) + "_"):
                out.append(("config/" + name, wt.read(path("config/" + name))))
    return out


# ---------------------------------------------------------------- checks as functions

def config_page_problems(text):
    """What the daemon would refuse or leave raw on a configuration page."""
    problems = []
    for name in wt.scan_controls(text):
        if name in wt.CONFIG_MARKERS:
            continue
        if name.startswith("note "):
            if wt.item(name[5:].strip()) is None:
                problems.append(f"note {name[5:]!r} names no configuration item")
            continue
        if name.startswith("SELECT"):
            proper = wt.item(name[6:])
            if proper is None or wt.ITEMS[proper][0] != "Integer":
                problems.append(f"select control {name!r} needs an Integer item")
            continue
        proper = wt.item(name)
        if proper is None or wt.ITEMS[proper][0] != "Boolean":
            problems.append(f"comment {name!r} is read as a control of a Boolean item")
    names, skipped = wt.scan_placeholders(text.replace("@USER@", "").replace("@GROUP@", ""))
    for name in names:
        if wt.item(name) is None:
            problems.append(f"@{name}@ names no configuration item")
    for s in skipped:
        problems.append(f"{s!r} is not read as a placeholder (stray '@' or a name too long)")
    if "@password@" in text.lower():
        problems.append("the editor password would be echoed")
    return problems


PLACEHOLDER = re.compile(r"@([A-Za-z][A-Za-z0-9+._-]*)@")


def plain_page_problems(text, relpath):
    """Placeholders on other pages that the renderer would leave as they are."""
    allowed = set(wt.GLOBAL_PLACEHOLDERS)
    if wt.split_variant(relpath)[0] == "status.html":
        allowed.add("STATUSNO")
    text = text.replace("@CONFIGDIR@/", "").replace("@HTTPDIR@/", "")
    problems = [f"@{m}@ is not replaced on this page" for m in PLACEHOLDER.findall(text) if m not in allowed]
    if "@password@" in text.lower():
        problems.append("the editor password would be echoed")
    return problems


class PageParser(HTMLParser):
    """Collects what the page checks need and the faults of the markup."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []          # (tag, attrs, line)
        self.errors = []
        self.ids = {}
        self.links = []          # (attr, value, line)
        self.headings = []       # (level, line)
        self.label_for = set()
        self.controls = []       # (tag, attrs, inside_label, inside_form, line)
        self.forms = []          # attrs of each form
        self.comments = []
        self.html_lang = None
        self.title = None
        self._title = None
        self.doctype = None
        self.imgs = []
        self.pre_in = set()      # ids of elements that contain a <pre>

    def _open(self, tag):
        return [t for t, _, _ in self.stack].count(tag)

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_comment(self, data):
        self.comments.append(data.strip())

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        line = self.getpos()[0]
        if "id" in a:
            if a["id"] in self.ids:
                self.errors.append(f"line {line}: id {a['id']!r} used twice")
            self.ids[a["id"]] = line
        for k in ("href", "src", "action"):
            if k in a and a[k] is not None:
                self.links.append((k, a[k], line))
        if tag == "html":
            self.html_lang = a.get("lang")
        if re.fullmatch(r"h[1-6]", tag):
            self.headings.append((int(tag[1]), line))
        if tag == "label" and a.get("for"):
            self.label_for.add(a["for"])
        if tag in ("input", "select", "textarea"):
            self.controls.append((tag, a, self._open("label") > 0, self._open("form") > 0, line))
        if tag == "form":
            self.forms.append(a)
        if tag == "img":
            self.imgs.append((a, line))
        if tag == "title":
            self._title = ""
        if tag == "pre":
            for _, sa, _ in self.stack:
                if "id" in sa:
                    self.pre_in.add(sa["id"])
        if tag in BLOCK and self.stack and self.stack[-1][0] == "p":
            self.errors.append(f"line {line}: <{tag}> inside <p> (browsers close the paragraph)")
        if tag not in VOID:
            self.stack.append((tag, a, line))

    def handle_startendtag(self, tag, attrs):
        if tag not in VOID:
            self.errors.append(f"line {self.getpos()[0]}: <{tag}/> is not an element")
        self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        line = self.getpos()[0]
        if tag in VOID:
            self.errors.append(f"line {line}: </{tag}> of a void element")
            return
        if tag == "title" and self._title is not None:
            self.title, self._title = self._title, None
        if not self.stack or self.stack[-1][0] != tag:
            top = self.stack[-1] if self.stack else None
            self.errors.append(f"line {line}: </{tag}> but open is "
                               + (f"<{top[0]}> of line {top[2]}" if top else "nothing"))
            if any(t == tag for t, _, _ in self.stack):
                while self.stack and self.stack[-1][0] != tag:
                    self.stack.pop()
                self.stack.pop()
            return
        self.stack.pop()

    def handle_data(self, data):
        if self._title is not None:
            self._title += data

    def finish(self):
        self.close()
        for tag, _, line in self.stack:
            self.errors.append(f"<{tag}> of line {line} is never closed")
        return self


def parse(text):
    p = PageParser()
    p.feed(text)
    return p.finish()


def accessibility_problems(p):
    problems = list(p.errors)
    if not p.html_lang:
        problems.append("<html> has no lang")
    if not (p.title or "").strip():
        problems.append("no title")
    levels = [lv for lv, _ in p.headings]
    if levels.count(1) != 1:
        problems.append(f"{levels.count(1)} h1 headings")
    if levels and levels[0] != 1:
        problems.append("the first heading is not h1")
    for (prev, _), (cur, line) in zip(p.headings, p.headings[1:]):
        if cur > prev + 1:
            problems.append(f"line {line}: h{cur} follows h{prev}")
    for tag, a, in_label, _, line in p.controls:
        kind = a.get("type", "text")
        if tag == "input" and kind in ("hidden", "submit", "button", "reset"):
            continue
        if (a.get("name") or "").startswith("device."):
            # the server builds the writer table's selects without labels;
            # the page gives the columns their headings
            continue
        if not in_label and a.get("id") not in p.label_for:
            problems.append(f"line {line}: <{tag} name={a.get('name')!r}> has no label")
    for a, line in p.imgs:
        if not a.get("alt"):
            problems.append(f"line {line}: image without alt text")
    return problems


def link_target(uri, link):
    """(file path, fragment) that a local link of the page `uri` names, or None."""
    if re.match(r"^[a-z]+:", link) or link.startswith("//"):
        return None
    link, _, frag = link.partition("#")
    link = link.partition("?")[0]
    if not link:
        target = uri
    elif link.startswith("/"):
        target = link
    else:
        target = os.path.normpath(os.path.join(os.path.dirname(uri), link))
    p = os.path.join(HTTP, target.lstrip("/"))
    if not os.path.exists(p) and "_en." in p:
        # the English variant name of a page reads the base page
        p = p.replace("_en.", ".")
    if os.path.isdir(p):
        for name in ("index.html", "toc.html"):
            if os.path.exists(os.path.join(p, name)):
                p = os.path.join(p, name)
                break
    return p, frag


_rendered = {}


def rendered(relpath, lang="en"):
    key = (relpath, lang)
    if key not in _rendered:
        _rendered[key] = wt.render(relpath, [lang] if lang == "en" else [lang, "en"])
    return _rendered[key]


# ---------------------------------------------------------------- the tree

@pytest.mark.parametrize("relpath", REQUIRED_FILES)
def test_required_file_exists(relpath):
    assert os.path.isfile(path(relpath)), relpath


def test_text_files_are_utf8_without_carriage_returns():
    for dirpath, _, filenames in os.walk(HTTP):
        for name in filenames:
            if name.endswith(".png"):
                continue
            data = open(os.path.join(dirpath, name), "rb").read()
            data.decode("utf-8")
            assert b"\r" not in data, name


def test_dictionaries_parse_and_have_the_same_keys():
    en = wt.parse_dictionary(path("messages"))
    de = wt.parse_dictionary(path("messages_de"))
    for entries, name in ((en, "messages"), (de, "messages_de")):
        keys = [k for k, _ in entries]
        assert len(keys) == len(set(keys)), f"{name}: keys twice: {sorted({k for k in keys if keys.count(k) > 1})}"
        lines = wt.dictionary_lines(path(name))
        for key, value in entries:
            # an earlier line must not answer for this key
            assert wt.lookup(lines, key) == value, f"{name}: {key!r} is looked up wrongly"
            assert value.strip(), f"{name}: {key!r} has an empty value"
    assert {k for k, _ in en} == {k for k, _ in de}
    # the English stop file must not hide the default dictionary's values
    assert wt.parse_dictionary(path("messages_en")) == []


def used_keys():
    keys = {}
    files = wt.pages() + [f for f in wt.FRAGMENTS if os.path.exists(path(f))]
    for f in files:
        for k in wt.i18n_keys(wt.read(path(f))):
            keys.setdefault(k, f)
    for k in DAEMON_KEYS:
        keys.setdefault(k, "(daemon)")
    return keys


@pytest.mark.parametrize("dictionary", ["messages", "messages_de"])
def test_every_key_is_translated(dictionary):
    have = {k for k, _ in wt.parse_dictionary(path(dictionary))}
    missing = {k: f for k, f in used_keys().items() if k not in have}
    assert not missing, f"{dictionary} lacks: {missing}"


def test_colour_keys_are_colours():
    for name in ("messages", "messages_de"):
        d = dict(wt.parse_dictionary(path(name)))
        for key in ("colorTableCellBackground", "colorTableHeaderBackground"):
            assert re.fullmatch(r"#[0-9A-Fa-f]{6}", d[key]), (name, key)


# ---------------------------------------------------------------- help links

@pytest.mark.parametrize("link", HELP_LINKS)
def test_help_link_has_its_page_and_anchor(link):
    target = link_target("/", link)
    assert target and os.path.isfile(target[0]), link
    file, frag = target
    if frag:
        p = parse(rendered(wt.rel(file)))
        assert frag in p.ids, f"{link}: no element with id {frag!r}"
        assert frag in p.pre_in, f"{link}: the section gives no command to run"


@pytest.mark.parametrize("relpath", sorted(
    wt.rel(os.path.join(HTTP, "config/error", n)) for n in os.listdir(os.path.join(HTTP, "config/error"))
    if n.endswith(".html") and n != "help.html"))
def test_error_page_says_what_is_wrong_and_how_to_fix_it(relpath):
    text = wt.read(path(relpath))
    keys = wt.i18n_keys(text)
    assert "What is wrong" in keys and "How to fix it" in keys, relpath
    fix = text[text.index("<i18n>How to fix it</i18n>"):]
    assert re.search(r"<pre>[^<]*\S", fix), f"{relpath}: no command to run"
    assert 'href="/status.html"' in text, f"{relpath}: no way to check again"


# ---------------------------------------------------------------- markers and placeholders

@pytest.mark.parametrize("name,text", config_texts(), ids=lambda v: v if "/" in str(v)[:40] else "")
def test_configuration_page_markers_and_placeholders(name, text):
    assert config_page_problems(text) == [], name


@pytest.mark.parametrize("relpath", [p for p in wt.pages() if not wt.is_config_page(p)])
def test_other_page_placeholders(relpath):
    assert plain_page_problems(wt.read(path(relpath)), relpath) == []


def test_fragments_outside_configuration_pages_have_known_placeholders():
    for frag in ("head", "header", "footer"):
        assert plain_page_problems(wt.read(path(frag)), frag) == [], frag


@pytest.mark.parametrize("relpath,markers", sorted(CONFIG_PAGE_MARKERS.items()))
def test_configuration_page_has_its_markers(relpath, markers):
    comments = wt.scan_controls(wt.read(path(relpath)))
    for m in markers:
        assert m in comments, f"{relpath} lacks <!-- {m} -->"


def test_status_page_markers():
    for relpath in [p for p in wt.pages() if wt.split_variant(p)[0] == "status.html"]:
        text = wt.read(path(relpath))
        for m in wt.STATUS_MARKERS:
            assert text.count(f"<!-- {m} -->") == 1, (relpath, m)
        assert "@STATUSNO@" in text, relpath


def test_summary_page_is_the_configuration_dump():
    # the dump is a page of its own; anything around it would nest two pages
    text = wt.read(path("config.html"))
    assert text.replace("<!DOCTYPE html>", "").strip() == "<!-- config -->"


def test_no_file_echoes_the_editor_password():
    for dirpath, _, filenames in os.walk(HTTP):
        for name in filenames:
            if name.endswith(".png"):
                continue
            text = wt.read(os.path.join(dirpath, name))
            assert "@password@" not in text.lower(), name


# ---------------------------------------------------------------- forms

@pytest.mark.parametrize("relpath", [p for p in base_pages() if wt.is_config_page(p)])
def test_configuration_forms(relpath):
    raw = wt.read(path(relpath))
    p = parse(raw)
    for form in p.forms:
        assert form.get("method", "").lower() == "post", relpath
        assert (form.get("action") or "").startswith("/config/"), relpath
    if p.forms:
        assert "writeBox" in p.comments or "password" in [c[1].get("name") for c in p.controls], \
            f"{relpath}: the form has no password box"
    assert not [c for c in p.controls if not c[3]], f"{relpath}: control outside a form"
    for tag, a, _, _, line in p.controls:
        name = a.get("name")
        assert name in FORM_FIELDS or wt.item(name or ""), f"{relpath}:{line}: {name!r} is no item"
        kind = a.get("type", "text")
        if tag == "input" and kind in ("text", "number", "url"):
            assert a.get("value") == f"@{name}@", f"{relpath}:{line}: {name} does not show its value"
        if kind == "password":
            assert a.get("value", "") == "", f"{relpath}:{line}: a password field is filled in"
    # the rendered page: the password box and every control end up inside the
    # form, also where a refused support form shows the page
    for r in (parse(rendered(relpath)), parse(wt.render(relpath, support_error=True))):
        names = [c[1].get("name") for c in r.controls]
        if p.forms:
            assert names.count("password") == 1, relpath
        assert all(c[3] for c in r.controls), relpath


def test_every_control_posts_an_item_or_password_field():
    seen = set()
    for relpath in base_pages():
        if wt.is_config_page(relpath):
            seen.update(c[1].get("name") for c in parse(rendered(relpath)).controls)
    seen.discard(None)
    # the writer table's selects post per-device items
    device = {n for n in seen if n.startswith("device.")}
    assert device, "the writer table is not on a configuration page"
    for n in seen - device - FORM_FIELDS:
        assert wt.item(n), n


def test_editable_items_appear_on_one_page_only():
    # two pages editing one item would post each other's stale values
    where = {}
    for relpath in base_pages():
        if not wt.is_config_page(relpath):
            continue
        for c in parse(rendered(relpath)).controls:
            n = c[1].get("name")
            if n and n != "password" and not n.startswith("device.") and c[1].get("type") != "hidden":
                where.setdefault(n, set()).add(relpath)
    twice = {n: sorted(p) for n, p in where.items() if len(p) > 1}
    assert not twice, twice


# ---------------------------------------------------------------- rendered pages

def test_fragments_have_their_shape():
    head = wt.read(path("head"))
    assert head.startswith("<head>\n") and 'href="/default.css"' in head and 'charset="utf-8"' in head
    assert wt.read(path("header")).startswith("<body>\n")
    assert "<!-- logo -->" in wt.read(path("header"))
    assert wt.read(path("footer")).rstrip().endswith("</body>")


@pytest.mark.parametrize("relpath", [p for p in wt.pages() if p != "config.html"])
def test_page_skeleton(relpath):
    text = wt.read(path(relpath))
    assert text.startswith("<!DOCTYPE html>\n"), relpath
    for tag in ("<head>", "</head>", "<body>", "</body>", "<title>"):
        assert text.count(tag) == 1, (relpath, tag)


@pytest.mark.parametrize("lang", ["en", "de"])
@pytest.mark.parametrize("relpath", base_pages())
def test_rendered_page_is_well_formed_and_accessible(relpath, lang):
    text = rendered(relpath, lang)
    assert "<i18n>" not in text and "</i18n>" not in text
    assert not PLACEHOLDER.findall(text), PLACEHOLDER.findall(text)
    assert "<!-- menu -->" not in text and "<!-- writeBox -->" not in text
    p = parse(text)
    problems = accessibility_problems(p)
    if relpath == "config.html":
        # the dump's own <html> carries no language
        problems = [x for x in problems if x != "<html> has no lang"]
    assert problems == [], relpath


@pytest.mark.parametrize("relpath", base_pages())
def test_rendered_page_with_banner_and_notice_is_well_formed(relpath):
    for support_error in ((False, True) if wt.is_config_page(relpath) else (False,)):
        text = wt.render(relpath, ["de", "en"], error_banner=True, outdated=True,
                         support_error=support_error)
        # the server's notice leaves its <b> open; browsers close it with the cell
        errors = [e for e in parse(text).errors if "</td> but open is <b>" not in e]
        assert errors == [], relpath
        assert "<i18n>" not in text and not PLACEHOLDER.findall(text), relpath


@pytest.mark.parametrize("relpath", base_pages())
def test_local_links_resolve(relpath):
    p = parse(rendered(relpath))
    uri = "/" + relpath
    for attr, link, line in p.links:
        target = link_target(uri, link)
        if target is None:
            continue
        file, frag = target
        assert os.path.isfile(file), f"{relpath}:{line}: {link} leads nowhere"
        if frag:
            ids = p.ids if os.path.samefile(file, path(relpath)) else parse(rendered(wt.rel(file))).ids
            assert frag in ids, f"{relpath}:{line}: {link}: no id {frag!r}"


def test_german_variant_of_the_start_page():
    en, de = wt.read(path("index.html")), wt.read(path("index_de.html"))
    assert wt.split_variant("index_de.html") == ("index.html", "de")
    assert parse(de).html_lang == "de" and parse(en).html_lang == "en"
    # apart from the link to the other language, both link to the same places
    links = lambda t: sorted(l for _, l, _ in parse(t).links if "index_" not in l)  # noqa: E731
    assert links(en) == links(de), "the variant links elsewhere than the base page"
    assert 'href="/index_de.html"' in en and 'href="/index_en.html"' in de
    assert wt.read_localized(path("index.html"), ["de", "en"]) == de
    assert wt.read_localized(path("index.html"), ["en", "de"]) == en


def test_start_page_tells_how_to_get_and_use_the_client():
    text = rendered("index.html")
    for command in ("burn", "image", "blank", "copy", "read-image", "writers", "sessions",
                    "projects", "account new", "passwd"):
        assert f"discloom {command}" in text, command
    for option in ("--server", "--ssl", "--user"):
        assert option in text, option
    assert "scp " in text
    # Both languages send users to the client's own package first.
    for page in ("index.html", "index_de.html"):
        assert "<code>sudo apt install discloom" in wt.read(path(page)), page
        # And scripts to the API, with curl lines for a whole job.
        page_text = wt.read(path(page))
        for piece in ("/api/v1/writers", "-X POST https://@SERVER@:@PORT@/api/v1/sessions", "-T notes.txt",
                      "/jobs/", "/events", "-X DELETE", "Authorization: Bearer"):
            assert piece in page_text, (page, piece)


# ---------------------------------------------------------------- the item table

def source_items():
    """Item names and literal types as src/config creates them, or None."""
    src = os.path.join(wt.SOURCE, "src", "config")
    if not os.path.isdir(src):
        return None
    text = ""
    for name in sorted(os.listdir(src)):
        if name.endswith(".cpp"):
            text += wt.read(os.path.join(src, name))
    found = {}
    for m in re.finditer(r'ConfigItem\("([^"]+)",\s*([^)]*)\)', text):
        value = m.group(2).strip()
        kind = ("Boolean" if value in ("true", "false") else
                "Integer" if re.fullmatch(r"-?\d+", value) else
                "String" if value.startswith('"') else None)
        found[m.group(1)] = kind
    for m in re.finditer(r'add(?:Env|Tool)Item\("([^"]+)"', text):
        found[m.group(1)] = "String"
    return found if len(found) >= 80 else None


def test_item_table_matches_the_configuration_sources():
    found = source_items()
    if found is None:
        pytest.skip("src/config does not create the items yet")
    assert set(found) == set(wt.ITEMS)
    for name, kind in found.items():
        if kind:
            assert wt.ITEMS[name][0] == kind, name


# ---------------------------------------------------------------- the checks themselves

@pytest.mark.parametrize("snippet,expected", [
    ("<label><!-- simulation --></label>", []),
    ("<label><!-- simulaton --></label>", ["comment 'simulaton' is read as a control of a Boolean item"]),
    ("<!-- portNo -->", ["comment 'portNo' is read as a control of a Boolean item"]),
    ("<!-- SELECTverify -->", []),
    ("<!-- SELECTsimulation -->", ["select control 'SELECTsimulation' needs an Integer item"]),
    ("<!-- end of the form -->", ["comment 'end of the form' is read as a control of a Boolean item"]),
    ("<!-- a comment that is long enough to be left alone by the server -->", []),
    ("<!-- log --><!-- writers -->", []),
    ('value="@spoolDir@"', []),
    ('value="@spolDir@"', ["@spolDir@ names no configuration item"]),
    ("mail admin@example.org or @logDir@",
     ["@example.org or @ names no configuration item",
      "'@' is not read as a placeholder (stray '@' or a name too long)"]),
    ("user @USER@ group @GROUP@ dir @logDir@", []),
    ('value="@dvd+rw-formatSimulationPath@"',
     ["'@dvd+rw-formatSimulationPath@' is not read as a placeholder (stray '@' or a name too long)"]),
    ("@SERVER@", ["@SERVER@ names no configuration item"]),
    ('value="@Password@"', ["the editor password would be echoed"]),
])
def test_configuration_page_check_finds_faults(snippet, expected):
    assert config_page_problems(snippet) == expected


@pytest.mark.parametrize("snippet,fault", [
    ("<p><b>x</p>", "</p> but open is <b>"),
    ("<p>text<pre>x</pre></p>", "<pre> inside <p>"),
    ("<div>", "never closed"),
    ("<br></br>", "void element"),
])
def test_markup_check_finds_faults(snippet, fault):
    assert any(fault in e for e in parse(snippet).errors), parse(snippet).errors


def test_accessibility_check_finds_faults():
    page = ('<html><head><title>t</title></head><body><h1>a</h1><h3>b</h3>'
            '<form><input type="text" name="x"><label>y <input type="checkbox" name="y"></label>'
            '<img src="a.png"></form></body></html>')
    problems = accessibility_problems(parse(page))
    assert "<html> has no lang" in problems
    assert any("h3 follows h1" in x for x in problems)
    assert any("name='x'> has no label" in x for x in problems)
    assert not any("name='y'" in x for x in problems)
    assert any("without alt" in x for x in problems)


def test_dictionary_lookup_rules(tmp_path):
    d = tmp_path / "messages"
    d.write_text("Options = Optionen\nOption=Wahlweise\nNo   =  Nr.\n")
    lines = wt.dictionary_lines(str(d))
    assert wt.lookup(lines, "Option") == "Wahlweise"
    assert wt.lookup(lines, "No") == "Nr."
    assert wt.lookup(lines, "Now") is None
    (tmp_path / "bad").write_text("Start = Start\r\n")
    with pytest.raises(wt.DictionaryError):
        wt.parse_dictionary(str(tmp_path / "bad"))
    with pytest.raises(ValueError):
        wt.i18n_keys("<i18n>Start")


def test_every_item_has_a_place_on_the_configuration_pages():
    # set by the environment checks themselves, not by the administrator
    derived = {"cdrecordWantsTAO", "gracetime"}
    text = "".join(wt.read(path(p)) for p in wt.pages() if wt.is_config_page(p))
    text += wt.read(path("config/writeBox"))
    missing = [n for n in wt.ITEMS if n not in derived and n not in text]
    assert not missing, f"neither edited nor explained: {missing}"
