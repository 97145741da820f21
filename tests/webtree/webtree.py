"""Reading and previewing the daemon's web tree (http/) without a daemon.

The functions here follow the page renderer of the daemon closely enough to
check the tree's own conventions: which language variant of a file is read,
where the fragments go, how placeholders between two "@" and short HTML
comments are read on configuration pages, and how "<i18n>" keys are looked
up in the message dictionaries.  check_tree.py uses them; run this file to
write rendered previews for a browser:

    python3 tests/webtree/webtree.py --out /tmp/preview [--lang de] [--error]
"""

import argparse
import html
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
HTTP_DIR = os.environ.get("BURNERD_HTTP_DIR", os.path.join(SOURCE, "http"))

# The configuration items of the daemon with their types and defaults, as the
# configuration model creates them.  check_tree.py compares the names with
# src/config when those sources exist.
ITEMS = {
    "adminAccounts": ("String", ""),
    "anonymousUse": ("Boolean", "on"),
    "askForProjectInfo": ("Boolean", "off"),
    "ATAPIRawDeviceSupport": ("Boolean", "off"),
    "audioCDSupport": ("Boolean", "on"),
    "binDir": ("String", "/usr/bin"),
    "burnProof": ("Boolean", "off"),
    "cdrdao": ("Boolean", "off"),
    "cdrdaoArgs": ("String", "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc"),
    "cdrdaoInternalPath": ("String", "/var/Burnerd/bin/cdrdao"),
    "cdrdaoPath": ("String", "/usr/bin/cdrdao"),
    "cdrdaoSimulationPath": ("String", "/usr/bin/cdrdao-dummy"),
    "cdrecordArgs": ("String", ""),
    "cdrecordInternalPath": ("String", "/var/Burnerd/bin/cdrecord"),
    "cdrecordPath": ("String", "/usr/bin/cdrecord"),
    "cdrecordSimulationPath": ("String", "/usr/bin/cdrecord-dummy"),
    "cdrecordWantsTAO": ("Boolean", "off"),
    "copySupport": ("Boolean", "on"),
    "CSSFile": ("String", "/default.css"),
    "debug": ("String", ""),
    "defaultFilesDir": ("String", "/etc/Burnerd/default_files"),
    "defaultPriority": ("Integer", "5"),
    "defaultSpeed": ("Integer", "8"),
    "defaultSpeedAudio": ("Integer", "4"),
    "defaultSpeedCD-RW": ("Integer", "4"),
    "devices": ("String", "auto"),
    "dvd+rw-formatPath": ("String", "/usr/bin/dvd+rw-format"),
    "dvd+rw-formatSimulationPath": ("String", "/usr/bin/dvd+rw-format-dummy"),
    "dvd+rw-mediainfoPath": ("String", "/usr/bin/dvd+rw-mediainfo"),
    "dvd+rw-mediainfoSimulationPath": ("String", "/usr/bin/dvd+rw-mediainfo-dummy"),
    "DVDSupport": ("Boolean", "on"),
    "ejectOnDone": ("Boolean", "on"),
    "ejectOnReservation": ("Boolean", "on"),
    "exportArchive": ("Boolean", "on"),
    "exportDir": ("String", "/var/Burnerd/export"),
    "exportOnly": ("Boolean", "off"),
    "feature.calculateMD5": ("Integer", "2"),
    "gracetime": ("Integer", "9"),
    "growisofsPath": ("String", "/usr/bin/growisofs"),
    "growisofsSimulationPath": ("String", "/usr/bin/growisofs-dummy"),
    "historyLength": ("Integer", "10"),
    "idleSecondsAfterLogin": ("Integer", "1800"),
    "idleSecondsBeforeLogin": ("Integer", "120"),
    "httpDir": ("String", "/var/Burnerd/http"),
    "imageOnTheFly": ("Boolean", "on"),
    "importImageSupport": ("Boolean", "off"),
    "jobRetentionCount": ("Integer", "200"),
    "jobRetentionMinutes": ("Integer", "1440"),
    "logDir": ("String", "/var/log/Burnerd"),
    "logLevel": ("Integer", "1"),
    "logoURL": ("String", "http://@SERVER@:@PORT@/penguin.png"),
    "managedAccounts": ("Boolean", "off"),
    "maxMBytesInSpoolDir": ("Integer", "4000"),
    "maxMBytesPerSession": ("Integer", "800"),
    "maxConnections": ("Integer", "1000"),
    "maxClientsPerAddress": ("Integer", "5"),
    "maxLineStrFiles": ("Integer", "1000"),
    "maxLineStrPerClient": ("Integer", "10"),
    "maxOpenConnections": ("Integer", "10"),
    "maxOpenSessions": ("Integer", "3"),
    "maxSessionsPerUser": ("Integer", "100"),
    "metricsAddresses": ("String", "127.0.0.1"),
    "mkisofsArgs": ("String", "-disable-deep-relocation"),
    "mkisofsInternalPath": ("String", "/var/Burnerd/bin/mkisofs"),
    "mkisofsPath": ("String", "/usr/bin/mkisofs"),
    "mkisofsSimulationPath": ("String", "/usr/bin/mkisofs-dummy"),
    "MP3decoding": ("Boolean", "off"),
    "mpg123Args": ("String", "-q -r 44100 -s --stereo -"),
    "mpg123Path": ("String", "/usr/bin/mpg123"),
    "ogg123Path": ("String", "/usr/bin/ogg123"),
    "oggDecoding": ("Boolean", "off"),
    "overburnSupport": ("Boolean", "off"),
    "overburnSupportArgs": ("String", "-dao -overburn"),
    "PAM": ("Boolean", "off"),
    "password": ("String", ""),
    "portNo": ("Integer", "12411"),
    "priorityAgingMinutes": ("Integer", "10"),
    "projectsDir": ("String", "/var/Burnerd/projects"),
    "readcdInternalPath": ("String", "/var/Burnerd/bin/readcd"),
    "readcdPath": ("String", "/usr/bin/readcd"),
    "readcdSimulationPath": ("String", "/usr/bin/readcd-dummy"),
    "reservedMBytes": ("Integer", "100"),
    "rootGatePath": ("String", "/usr/bin/BrnrootGate"),
    "saveImageAs": ("Boolean", "on"),
    "showUsers": ("Boolean", "on"),
    "simulation": ("Boolean", "off"),
    "soxPath": ("String", "/usr/bin/sox"),
    "spoolDir": ("String", "/var/spool/Burnerd"),
    "SSL": ("Boolean", "on"),
    "supportForm": ("Boolean", "on"),
    "transferLimitMB": ("Integer", "5000"),
    "tryPatchedCdrecord": ("Boolean", "off"),
    "useBurnFree": ("Boolean", "on"),
    "useUTF8": ("Boolean", "off"),
    "verify": ("Integer", "2"),
    "verifyPath": ("String", "/usr/bin/Didazedez"),
    "verifySimulationPath": ("String", "/usr/bin/Didazedez-dummy"),
    "waitForCD": ("Integer", "10"),
    "DiscloomDir": ("String", "Discloom"),
    "writeProtection": ("Boolean", "on"),
}
_ITEM_BY_LOWER = {name.lower(): name for name in ITEMS}


def item(name):
    """The item's proper name (names compare ignoring case), or None."""
    return _ITEM_BY_LOWER.get(name.lower())


# Markers that the renderer fills on configuration pages itself; the control
# scan leaves them alone.
CONFIG_MARKERS = ("firstErrorHelp", "menu", "log", "writeBox", "writers")
# Placeholders replaced on every page (after the configuration-page steps).
GLOBAL_PLACEHOLDERS = ("AUTHOR", "AUTHORHOME", "LANGUAGE", "COUNTRY", "LOCALES",
                       "SERVER", "PORT", "PRODUCT", "PROJECTHOME",
                       "StringBufferExisting", "StringBufferNo", "VERSION")
# The status page's own markers, in the order they are filled.
STATUS_MARKERS = ("connects", "sessions", "statistics", "store", "writers")

PAGE_SUFFIXES = (".html", ".htm", ".jnlp")
FRAGMENTS = ("head", "header", "footer", "config/menu", "config/writeBox")


# ---------------------------------------------------------------- files

def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def rel(path, root=None):
    return os.path.relpath(path, root or HTTP_DIR).replace(os.sep, "/")


def pages(root=None):
    """Relative paths of every page of the tree (files the renderer fills)."""
    root = root or HTTP_DIR
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(PAGE_SUFFIXES):
                out.append(rel(os.path.join(dirpath, name), root))
    return out


def split_variant(relpath):
    """(base relpath, language suffix or "") the way variants are named: the
    character three places before the extension is '_'."""
    dot = relpath.rfind(".")
    slash = relpath.rfind("/")
    ext = dot if dot > slash else len(relpath)
    if ext >= 3 and relpath[ext - 3] == "_":
        return relpath[:ext - 3] + relpath[ext:], relpath[ext - 2:ext]
    return relpath, ""


def is_config_page(relpath):
    """Pages that get the configuration-page steps: everything below config/,
    and the start-level support page, which answers a refused support form."""
    base, _ = split_variant(relpath)
    return base.startswith("config/") or base == "support.html"


def variant_path(path, lang):
    dot = path.rfind(".")
    slash = path.rfind("/")
    ext = dot if dot > slash else len(path)
    return path[:ext] + "_" + lang + path[ext:]


def read_localized(path, langs):
    """Text of the best variant of `path` for the accepted languages `langs`
    (each "de" or "de_AT"); the base file is the English one."""
    for lang in langs:
        cand = variant_path(path, lang)
        if os.path.exists(cand):
            return read(cand)
        if lang == "en" and os.path.exists(path):
            return read(path)
    return read(path)


# ---------------------------------------------------------------- dictionaries

class DictionaryError(ValueError):
    pass


def parse_dictionary(path):
    """The (key, value) lines of a message dictionary, in order.  Comment
    lines start with '#'.  Raises DictionaryError for lines the daemon would
    misread: carriage returns, continued values, lines without '='."""
    data = open(path, "rb").read()
    if b"\r" in data:
        raise DictionaryError(f"{path}: carriage return (values would keep it)")
    text = data.decode("utf-8")
    entries = []
    for number, line in enumerate(text.split("\n"), 1):
        if not line.strip() or line.startswith("#"):
            continue
        if line.endswith("\\"):
            raise DictionaryError(f"{path}:{number}: continued value")
        key, eq, value = line.partition("=")
        if not eq or not key.strip():
            raise DictionaryError(f"{path}:{number}: no key = value: {line!r}")
        if key != key.rstrip(" \t") and key.rstrip(" \t") != key.rstrip():
            raise DictionaryError(f"{path}:{number}: odd blanks in the key")
        if key[:1].isspace():
            raise DictionaryError(f"{path}:{number}: key starts with a blank")
        entries.append((key.rstrip(" \t"), value.lstrip(" \t")))
    return entries


def lookup(text_lines, key):
    """The daemon's lookup: the first line that starts with the key followed
    by optional blanks and '='; the value starts after '=' and blanks."""
    for line in text_lines:
        if not line.startswith(key):
            continue
        rest = line[len(key):].lstrip(" \t")
        if rest.startswith("="):
            return rest[1:].lstrip(" \t")
    return None


def dictionary_lines(path):
    return read(path).split("\n")


def dictionaries_for(langs, root=None):
    """Dictionary files in the order the renderer consults them."""
    root = root or HTTP_DIR
    out = []
    for lang in langs:
        p = os.path.join(root, "messages_" + lang)
        if os.path.exists(p):
            out.append(p)
        if lang == "en":
            break
    p = os.path.join(root, "messages")
    if os.path.exists(p):
        out.append(p)
    return out


I18N_OPEN, I18N_CLOSE = "<i18n>", "</i18n>"


def i18n_keys(text):
    """Keys between "<i18n>" and "</i18n>"; raises ValueError for a tag
    without its partner, nested tags or a key that spans lines."""
    keys = []
    pos = 0
    while True:
        start = text.find(I18N_OPEN, pos)
        stray = text.find(I18N_CLOSE, pos)
        if start < 0:
            if stray >= 0:
                raise ValueError(f"</i18n> without <i18n> at {stray}")
            return keys
        if 0 <= stray < start:
            raise ValueError(f"</i18n> without <i18n> at {stray}")
        end = text.find(I18N_CLOSE, start)
        if end < 0:
            raise ValueError(f"<i18n> without </i18n> at {start}")
        key = text[start + len(I18N_OPEN):end]
        if I18N_OPEN in key:
            raise ValueError(f"nested <i18n> at {start}")
        if "\n" in key or not key.strip() or "=" in key:
            raise ValueError(f"bad key {key!r}")
        keys.append(key)
        pos = end + len(I18N_CLOSE)


def translate(text, langs, root=None):
    files = [dictionary_lines(p) for p in dictionaries_for(langs, root)]
    out = []
    pos = 0
    for _ in range(1000):
        start = text.find(I18N_OPEN, pos)
        if start < 0:
            break
        end = text.find(I18N_CLOSE, start)
        if end < 0:
            break
        key = text[start + len(I18N_OPEN):end]
        value = key
        for lines in files:
            v = lookup(lines, key)
            if v is not None:
                value = v
                break
        out.append(text[pos:start])
        out.append(value)
        pos = end + len(I18N_CLOSE)
    out.append(text[pos:])
    return "".join(out)


# ---------------------------------------------------------------- configuration pages

class RenderError(Exception):
    pass


def scan_placeholders(text):
    """Names the item-value step reads on a configuration page: the text
    between the next "@" and the one after it, when they are less than 24
    characters apart.  Returns (names, skipped) where skipped holds the texts
    between pairs too far apart (placeholders that stay, or stray '@')."""
    names, skipped = [], []
    pos = 0
    while True:
        a = text.find("@", pos)
        if a < 0:
            break
        b = text.find("@", a + 1)
        if b < 0:
            skipped.append(text[a:a + 30])
            break
        if b - a < 24:
            names.append(text[a + 1:b])
        else:
            skipped.append(text[a:b + 1])
        pos = b + 1
    return names, skipped


COMMENT_OPEN, COMMENT_CLOSE = "<!-- ", "-->"


def scan_controls(text):
    """Texts of the short comments ("<!-- " to "-->" less than 46 apart) that
    the control step reads on a configuration page, blanks at the end cut."""
    names = []
    pos = 0
    while True:
        a = text.find(COMMENT_OPEN, pos)
        if a < 0:
            break
        b = text.find(COMMENT_CLOSE, a)
        if b < 0:
            break
        if b - a < 46:
            names.append(text[a + len(COMMENT_OPEN):b].rstrip(" \t\n"))
        pos = b + len(COMMENT_CLOSE)
    return names


def control_html(name, values):
    """The form control the renderer builds for a control comment."""
    if name.startswith("SELECT"):
        proper = item(name[6:])
        if proper is None:
            raise RenderError(f"{name[6:]} does not exist")
        if ITEMS[proper][0] != "Integer":
            raise RenderError(f"{proper}: a select list needs an Integer item")
        texts = ("<i18n>Never</i18n>", "<i18n>Option</i18n> (<i18n>off</i18n>)",
                 "<i18n>Option</i18n> (<i18n>on</i18n>)", "<i18n>Always</i18n>")
        out = f'<select name="{proper}" size="1">\n'
        for v, t in enumerate(texts):
            sel = "selected " if str(v) == values[proper] else ""
            out += f'\t<option {sel}value="{v}">{t}</option>\n'
        return out + "</select>"
    proper = item(name)
    if proper is None:
        raise RenderError(f"{name} does not exist")
    if ITEMS[proper][0] != "Boolean":
        raise RenderError("invalid item in getEditorBoolean")
    checked = ' checked="checked"' if values[proper] == "on" else ""
    return (f'<input type="hidden" name="{name}" value="off">'
            f'<input type="checkbox" name="{name}" value="on"{checked}> {name}')


NOTE_OPEN = "<!-- note "


def fill_notes(text, notes=None):
    """The editor's notes beside their items ("<!-- note NAME -->"); after a
    plain GET every note is empty. An unknown item is refused."""
    notes = notes or {}
    pos = 0
    while True:
        a = text.find(NOTE_OPEN, pos)
        if a < 0:
            return text
        b = text.find(COMMENT_CLOSE, a)
        if b < 0:
            return text
        if b - a >= 46:
            pos = b + len(COMMENT_CLOSE)
            continue
        name = text[a + len(NOTE_OPEN):b].rstrip(" ")
        proper = item(name)
        if proper is None:
            raise RenderError(f"{name} does not exist")
        note = notes.get(proper, "")
        text = text[:a] + note + text[b + len(COMMENT_CLOSE):]
        pos = a + len(note)


def fill_config_page(text, values, user="burnerd", group="burnerd"):
    """Item values and controls of a configuration page; raises RenderError
    where the daemon would refuse the page."""
    text = fill_notes(text)
    text = text.replace("@GROUP@", group).replace("@USER@", user)
    out, pos = [], 0
    while True:
        a = text.find("@", pos)
        if a < 0:
            break
        b = text.find("@", a + 1)
        if b < 0:
            break
        if b - a >= 24:
            out.append(text[pos:b + 1])
            pos = b + 1
            continue
        proper = item(text[a + 1:b])
        if proper is None:
            raise RenderError(f"{text[a + 1:b]} does not exist")
        out.append(text[pos:a])
        out.append(values[proper])
        pos = b + 1
    out.append(text[pos:])
    text = "".join(out)

    out, pos = [], 0
    while True:
        a = text.find(COMMENT_OPEN, pos)
        if a < 0:
            break
        b = text.find(COMMENT_CLOSE, a)
        if b < 0:
            break
        end = b + len(COMMENT_CLOSE)
        name = text[a + len(COMMENT_OPEN):b].rstrip(" \t\n")
        if b - a < 46 and name not in CONFIG_MARKERS:
            out.append(text[pos:a])
            out.append(control_html(name, values))
        else:
            out.append(text[pos:end])
        pos = end
    out.append(text[pos:])
    return "".join(out)


# ---------------------------------------------------------------- samples

def _cell(content):
    return '<td bgcolor="<i18n>colorTableCellBackground</i18n>">' + str(content) + "</td>"


SAMPLE_STATUS = {
    "connects": "<tr>\n" + _cell("<i18n>Connections</i18n>") + _cell(1) + _cell(10)
                + "</tr><tr>\n" + _cell("<i18n>Projects</i18n>") + _cell(1) + _cell(3) + "</tr>\n",
    "sessions": '<tr bgcolor="<i18n>colorTableHeaderBackground</i18n>">\n'
                + "".join(f"<th><i18n>{k}</i18n></th>" for k in ("No", "Date", "Time", "User", "Size", "Result"))
                + "\n</tr>\n"
                + "<tr>" + _cell(2) + _cell("20261220") + _cell(" 21:40:12")
                + '<td align="center" bgcolor="<i18n>colorTableCellBackground</i18n>">anna@10.0.0.7</td>'
                + '<td align="right" bgcolor="<i18n>colorTableCellBackground</i18n>" nowrap="nowrap">612 MB</td>'
                + _cell("OK") + "</tr>\n"
                + "<tr>" + _cell(1) + _cell("20261220") + _cell(" 20:02:55")
                + '<td align="center" bgcolor="<i18n>colorTableCellBackground</i18n>"><i18n>anonymous</i18n></td>'
                + '<td align="right" bgcolor="<i18n>colorTableCellBackground</i18n>" nowrap="nowrap">880 KB</td>'
                + _cell("cancelled") + "</tr>\n",
    "statistics": "<tr>" + _cell("<i18n>Sessions</i18n>") + _cell(2) + _cell(117) + "</tr>\n"
                  + "<tr>" + _cell("<i18n>GB written</i18n>") + _cell(0) + _cell(41) + "</tr>\n",
    "store": "<tr>" + _cell("4 <i18n>projects</i18n>") + _cell("800 <i18n>MB</i18n> <i18n>per project</i18n>")
             + "</tr><tr>" + _cell("1450 <i18n>MB</i18n>") + _cell("4000 <i18n>MB</i18n>") + "</tr>\n",
    "writers": "<tr>" + _cell(1) + _cell("PLEXTOR DVDR PX-716A 1.11") + _cell("CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW")
               + _cell("<i18n>writing</i18n> (cdrecord)") + _cell("&nbsp;42%") + "</tr>"
               + "<tr>" + _cell(2) + _cell("HL-DT-ST DVDRAM GH24NSD1 LG00") + _cell("CD-R, CD-RW")
               + _cell("<i18n>reserved</i18n> <i18n>by</i18n> anna@10.0.0.7") + _cell("00:08:00") + "</tr>"
               + "<tr>" + _cell(3) + _cell("TSSTcorp CDDVDW SH-224DB SB01") + _cell("-")
               + _cell("<i18n>free</i18n>") + _cell("&nbsp;") + "</tr>",
}


def _device_select(name, sel, values_offered):
    out = f'<select name="{name}" size="1"><option value="0">-</option>'
    label = "" if ".no" in name else "x"
    for i in values_offered:
        s = " selected" if i == sel else ""
        out += f'<option{s} value="{i}">{i}{label}</option>'
    return out + "</select>\n"


def sample_writer_settings():
    base = "device.PLEXTORDVDRPX-716A-1"
    cd = [1, 2, 4, 6, 8, 10, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64]
    dvd = [1, 2, 4, 6, 8, 10, 12, 16]
    cells = [_cell(_device_select(base + ".no", 1, range(1, 20))), _cell("PLEXTOR DVDR PX-716A 1.11"), _cell("0,0,0")]
    for suffix, sel in (("CD", 32), ("CD-R", 8), ("CD-RW", 4), ("DVD", 4), ("DVD-R", 2), ("DVD-RW", 2),
                        ("DVD+R", 2), ("DVD+R_DL", 0), ("DVD+RW", 2), ("DVD-RAM", 0), ("BD-R", 0),
                        ("BD-R_DL", 0), ("BD-RE", 0)):
        offered = dvd if (suffix.startswith("DVD") and suffix != "DVD") or suffix.startswith("BD") else cd
        cells.append(_cell(_device_select(f"{base}.{suffix}", sel, offered)))
    return "<tr>" + "".join(cells) + "</tr>"


SAMPLE_ERROR_HELP = ("Try\n<ul>\n<li>run<br>[chown root.burnerd /usr/bin/BrnrootGate<br>\n"
                     "chmod 4750 /usr/bin/BrnrootGate]</li></ul>")
SAMPLE_LOG = "20261220 21:40:01 [1] Config::reload() started\n20261220 21:40:02 [1] waiting for request...\n"
SAMPLE_DUMP = ("<html>\n<head><title>Configuration of Burnerd</title></head><body>\n\n"
               "<h1># Configuration of Burnerd</h1>\n\n<h2># 1. Features</h2>\n"
               "audioCDSupport = on<br>\ncdrdao = off<br>\n</body>\n</html>\n")


def banner(uri, error=True):
    """The configuration banner the renderer shows while a problem is recorded."""
    help_link = "/config/tools.html#cdrecord"
    solve = ""
    if not uri.startswith("/config/error") and uri != help_link.split("#")[0]:
        solve = f'&nbsp;&nbsp;<a href="{help_link}"><i18n>Solve</i18n>...</a>'
    colour, word = ('"#FF8080"', "Error") if error else ('"#FFFF80"', "Warning")
    return (f"<table bgcolor={colour} cellspacing=5 width=\"100%\">\n"
            f"<tr><td><b>Server Configuration {word}</b></td></tr>\n"
            f"<tr><td>The tool cdrecord (/var/Burnerd/bin/cdrecord) does not exist{solve}</td></tr>\n"
            "</table>\n<br>\n")


def outdated_notice(uri):
    dot = uri.rfind(".")
    return ('\n<table bgcolor="#FFC0C0" cellspacing=5 width="100%">\n<tr><td><b>'
            "<i18n>Translation outdated</i18n>. <i18n>Compare with the</i18n> <a href=\""
            + uri[:dot] + "_en" + uri[dot:] + "\"><i18n>original</i18n></a></td></tr>\n</table>\n")


# ---------------------------------------------------------------- preview

def render(relpath, langs=("en",), root=None, values=None, css="/default.css",
           form_applied=False, support_error=False, error_banner=False, outdated=False,
           server="burner.example.org"):
    """The page as a browser would get it, with sample data in the markers.
    support_error: the page answers a refused support form, which gives any
    page the configuration-page steps."""
    root = root or HTTP_DIR
    langs = list(langs)
    uri = "/" + relpath
    vals = {name: default for name, (_, default) in ITEMS.items()}
    vals.update(values or {})
    text = read_localized(os.path.join(root, relpath), langs)

    if relpath == "status.html":
        text = text.replace("@STATUSNO@", "1")
        for m in STATUS_MARKERS:
            text = text.replace(f"<!-- {m} -->", SAMPLE_STATUS[m])
    if relpath == "config.html":
        text = text.replace("<!-- config -->", SAMPLE_DUMP)
    if relpath.startswith("config/") or support_error:
        cmd = SAMPLE_ERROR_HELP.replace("[", '\n<table class="commands" width="100%"><tr><td><pre>\n')
        cmd = cmd.replace("]", "\n</pre></td></tr></table>\n")
        text = text.replace("<!-- firstErrorHelp -->", cmd if error_banner else "")
        menu = os.path.join(root, "config", "menu")
        if os.path.exists(menu):
            text = text.replace("<!-- menu -->", read_localized(menu, langs))
        if form_applied:
            text = text.replace("<!-- log -->", html.escape(SAMPLE_LOG).replace("@", "&#64;"))
        box = os.path.join(root, "config", "writeBox")
        if os.path.exists(box):
            text = text.replace("<!-- writeBox -->", read_localized(box, langs))
        text = text.replace("<!-- writers -->", sample_writer_settings())
        text = fill_config_page(text, vals)

    head = os.path.join(root, "head")
    if os.path.exists(head):
        text = text.replace("<head>", read_localized(head, langs))
    text = text.replace('href="/default.css"', f'href="{css}"')
    if "<body>" in text:
        header = read_localized(os.path.join(root, "header"), langs)
        if error_banner:
            header += banner(uri)
        if outdated:
            header += outdated_notice(uri) + "<br>\n"
        text = text.replace("<body>", header)
        text = text.replace("</body>", read_localized(os.path.join(root, "footer"), langs))
    text = text.replace("@AUTHOR@", "The Burnerd developers")
    text = text.replace("@AUTHORHOME@", "https://burnerd.example.org/")
    text = text.replace("<!-- logo -->", '<img align="right" src="' + vals["logoURL"] + '" alt="Logo">')
    text = text.replace("@LANGUAGE@", langs[0].split("_")[0]).replace("@COUNTRY@", "")
    text = text.replace("@LOCALES@", ", ".join(langs))
    text = text.replace("@SERVER@", server).replace("@PORT@", vals["portNo"])
    text = text.replace("@PRODUCT@", "Burnerd").replace("@PROJECTHOME@", "https://burnerd.example.org/")
    text = text.replace("@StringBufferExisting@", "12").replace("@StringBufferNo@", "345")
    text = text.replace("@VERSION@", "2.7.3")
    text = translate(text, langs, root)
    text = text.replace("<time/>", "21:40:12")
    return text


def write_preview(out_dir, langs, error_banner=False, root=None):
    """Render every page into out_dir (with the static files beside them) so
    that a browser can show them from file:// addresses."""
    root = root or HTTP_DIR
    shutil.rmtree(out_dir, ignore_errors=True)
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            src = os.path.join(dirpath, name)
            dst = os.path.join(out_dir, rel(src, root))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy(src, dst)
    css = "file://" + os.path.join(out_dir, "default.css")
    for page in pages(root):
        if split_variant(page)[1]:
            continue
        text = render(page, langs, root, css=css, form_applied=page == "config/support.html",
                      error_banner=error_banner,
                      values={"logoURL": "file://" + os.path.join(out_dir, "penguin.png")})
        text = re.sub(r'(href|src)="/', lambda m: f'{m.group(1)}="file://{out_dir}/', text)
        with open(os.path.join(out_dir, page), "w", encoding="utf-8") as f:
            f.write(text)


def main(argv):
    p = argparse.ArgumentParser(description="Render the web tree with sample data.")
    p.add_argument("--out", required=True, help="directory for the rendered pages")
    p.add_argument("--lang", default="en", help="accepted languages, best first, e.g. de,en")
    p.add_argument("--error", action="store_true", help="show a configuration error banner")
    a = p.parse_args(argv)
    write_preview(os.path.abspath(a.out), a.lang.split(","), a.error)
    print(a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
