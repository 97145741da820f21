/*
 * Turns a localized page file into finished HTML by replacing markers and placeholders in one
 * string. renderPage() drives it: it reads the page, fills the inserts of particular pages, runs
 * configPageSteps() where configuration items may occur, and then applies the common steps from
 * fragments and banner to translation and dates. The order matters, because text inserted by one
 * step is searched by the later ones, so a fragment may itself hold placeholders. Form values, the
 * log and the host name are escaped before they go in.
 */
#include "web/PageRenderer.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/Log.h"
#include "foundation/StringBuffer.h"
#include "foundation/Text.h"
#include "web/AcceptLanguage.h"
#include "web/PageEnvironment.h"
#include "web/WebStartStore.h"

// Atomic, so that status pages rendered at the same moment get different numbers.
std::atomic<int> PageRenderer::statusCounter{0};

namespace {

constexpr int MAX_LISTING = 400;

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

using Text::startsWith;

// Gives 0 when the file cannot be examined; renderPage() then takes any translation time from 0 up
// as current.
time_t modificationTime(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

std::string twoDigits(int v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Markers that the renderer itself (or a part of the daemon through
// PageInserts) fills. Their step may have left them in the text; the item
// control scan of configuration pages must not take them for item names.
bool isRendererMarker(const std::string& name) {
    // A marker added to the renderer for configuration pages belongs here too; otherwise
    // itemControls() looks it up as an item, and an unknown name throws.
    static const char* const names[] = {"log",     "menu",   "writeBox", "firstErrorHelp", "logo",       "directory",
                                        "writers", "config", "connects", "sessions",       "statistics", "store"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

}  // namespace

PageRenderer::PageRenderer(PageEnvironment& env) : env(env) {}

int PageRenderer::replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // An empty search text is found at every position, so the loop would not end.
    if (what.empty()) return 0;
    int n = 0;
    size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        // Continues behind the inserted text, so with may contain what: "<head>" can be replaced
        // by a text that itself begins with "<head>".
        at += with.size();
        n++;
    }
    return n;
}

// 0 stands for the current time. Month and day are padded and joined without separators, so 5
// March at 7:08:09 ends in "0305 07:08:09".
std::string PageRenderer::timeText(time_t t) {
    if (t == 0) t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return buf;
}

std::string PageRenderer::escapeHTML(const std::string& text) { return Text::escapeHTML(text); }

std::string PageRenderer::outdatedNotice(const std::string& page) {
    // The suffix goes before the last dot: "/config/a.html" links to "/config/a_en.html". An
    // address with no dot after its first character gets no notice.
    if (page.size() < 2 || page.find('.', 1) == std::string::npos) return "";
    size_t dot = page.rfind('.');
    return "\n<table bgcolor=\"#FFC0C0\" cellspacing=5 width=\"100%\">\n"
           "<tr><td><b><i18n>Translation outdated</i18n>. <i18n>Compare with the</i18n> <a href=\"" +
           page.substr(0, dot) + "_en" + page.substr(dot) +
           "\"><i18n>original</i18n></a></td></tr>\n"
           "</table>\n";
}

std::string PageRenderer::configBanner(const std::string& uri, const std::string& message, const std::string& help,
                                       int level) {
    if (message.empty()) return "";
    std::string link = (startsWith(help, "/") || startsWith(help, "http://")) ? help : "/config/error/help.html";
    // The part from '#' on is cut off for the comparison, so the page "/a.html" shows no Solve
    // link to its own "/a.html#b".
    std::string linkPage = link.substr(0, link.find('#'));
    std::string solve;
    if (!startsWith(uri, "/config/error") && uri != linkPage)
        solve = "&nbsp;&nbsp;<a href=\"" + link + "\"><i18n>Solve</i18n>...</a>";
    std::string colour = level < 100 ? "\"#FFFF80\"" : "\"#FF8080\"";
    std::string word = level < 100 ? "Warning" : "Error";
    return "<table bgcolor=" + colour + " cellspacing=5 width=\"100%\">\n" + "<tr><td><b>Server Configuration " + word +
           "</b></td></tr>\n" + "<tr><td>" + escapeHTML(message) + solve + "</td></tr>\n" + "</table>\n<br>\n";
}

// False when dir cannot be opened, and out is then untouched. Only "." and toc.html are left out,
// so ".." stays as the way up.
bool PageRenderer::directoryListing(const std::string& dir, const std::string& uri, std::string& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return false;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "toc.html") == 0) continue;
        names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    // Cut after sorting: readdir() promises no order, so an earlier cut would keep an arbitrary
    // choice of names.
    if (names.size() > MAX_LISTING) names.resize(MAX_LISTING);
    out = "<h1>Directory " + escapeHTML(uri.substr(0, uri.rfind('/') + 1)) + "</h1>\n" + "<table>\n" +
          "<tr><th><i18n>Name</i18n></th>" + "<th><i18n>Size</i18n></th>" + "<th><i18n>Date</i18n></th></tr>\n";
    for (const std::string& name : names) {
        struct stat st;
        // A name whose stat() fails, such as a dangling link, still gets a row, with size 0 and
        // the current time.
        bool ok = stat((dir + "/" + name).c_str(), &st) == 0;
        // The slash goes into the link as well, so relative links on the directory's page resolve
        // below that directory.
        std::string shown = escapeHTML(name) + (ok && S_ISDIR(st.st_mode) ? "/" : "");
        out += "<tr><td><a href=\"" + shown + "\">" + shown + "</a></td><td align=\"right\">" +
               std::to_string(ok ? (long long)st.st_size : 0LL) + "</td><td align=\"right\">" +
               timeText(ok ? st.st_mtime : 0) + "</td></tr>\n";
    }
    out += "</table>\n";
    return true;
}

std::string PageRenderer::fragment(AcceptLanguage& lang, const std::string& path) {
    // A missing fragment is no error: its marker simply stays.
    try {
        return lang.readLocalized(path);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return "";
    }
}

// Replaces @name@ by the item's editor value. Two '@' count as a placeholder only when less than
// 24 apart, which allows names of up to 22 characters; with a wider gap both are skipped. A short
// name that is no item makes the lookup throw, which ends the rendering.
void PageRenderer::itemValues(std::string& text) {
    size_t pos = 0;
    for (;;) {
        size_t a = text.find('@', pos);
        if (a == std::string::npos) break;
        size_t b = text.find('@', a + 1);
        if (b == std::string::npos) break;
        if (b - a < 24) {
            std::string name = text.substr(a + 1, b - a - 1);
            std::string value = env.editorValueText(name.c_str());
            // The editor password is typed anew for every form, and the
            // webhook secret is never shown either: neither is sent back
            // inside a page.
            if (Config::isSecretItem(name.c_str())) value.clear();
            // A value is text wherever it stands (inside an attribute too):
            // nothing in it may count as markup or as the next placeholder.
            value = escapeHTML(value);
            replaceAll(text, "@" + name + "@", value);
            pos = a + value.size();
        } else {
            pos = b + 1;
        }
    }
}

void PageRenderer::itemNotes(std::string& text) {
    static const std::string kOpen = "<!-- note ";
    size_t pos = 0;
    for (;;) {
        size_t a = text.find(kOpen, pos);
        if (a == std::string::npos) break;
        size_t e = text.find("-->", a);
        if (e == std::string::npos) break;
        // Only short comments are markers, as for the item controls: a
        // long one is an ordinary comment that happens to start with "note".
        if (e - a >= 46) {
            pos = e + 3;
            continue;
        }
        // The 10 characters of kOpen and the limit of 45 before "-->" leave 35 for the name and
        // its trailing blank: "<!-- note portNo -->" gives "portNo " and then "portNo".
        std::string name = text.substr(a + kOpen.size(), e - a - kOpen.size());
        while (!name.empty() && name.back() == ' ') name.pop_back();
        std::string note = env.editorNote(name.c_str());
        text.replace(a, e + 3 - a, note);
        // The scan goes on behind the note, so nothing inside it is taken for a marker.
        pos = a + note.size();
    }
}

// Turns short comments into form controls: "<!-- SELECTfoo -->" into a list of four choices for
// foo, other names into a checkbox. After the 5 opening characters a name may take up 40 with its
// trailing blanks.
void PageRenderer::itemControls(std::string& text) {
    size_t pos = 0;
    for (;;) {
        size_t a = text.find("<!-- ", pos);
        if (a == std::string::npos) break;
        size_t e = text.find("-->", a);
        if (e == std::string::npos) break;
        if (e - a >= 46) {
            pos = e + 3;  // longer comments are ordinary comments
            continue;
        }
        // Kept with its blanks, because replaceAll() has to match the comment exactly as it stands
        // in the page.
        std::string whole = text.substr(a, e + 3 - a);
        std::string name = text.substr(a + 5, e - a - 5);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (isRendererMarker(name)) {
            // Left in place: logo and directory, for instance, are filled by later steps of
            // renderPage().
            pos = e + 3;
            continue;
        }
        std::string control;
        if (startsWith(name, "SELECT")) {
            std::string item = name.substr(6);
            std::string current = env.editorValueText(item.c_str());
            static const char* const labels[4] = {"<i18n>Never</i18n>", "<i18n>Option</i18n> (<i18n>off</i18n>)",
                                                  "<i18n>Option</i18n> (<i18n>on</i18n>)", "<i18n>Always</i18n>"};
            control = "<select name=\"" + item + "\"" + " size=\"1\">\n";
            for (int v = 0; v < 4; v++) {
                // Compared as text: a current value of "2" selects the third option, and a value
                // outside 0 to 3 selects none.
                control += std::string("\t<option ") + (std::to_string(v) == current ? "selected " : "") + "value=\"" +
                           std::to_string(v) + "\">" + labels[v] + "</option>\n";
            }
            control += "</select>";
        } else {
            bool checked;
            // This name is answered by the environment and not looked up as an item.
            if (name == "useUTF8") {
                checked = env.imageToolUTF8();
                processLog()->log(5, String::tmp->append("mkisofsWithUTF8=")->append(checked ? 1 : 0));
            } else {
                checked = env.editorBoolean(name.c_str());
            }
            // Browsers send nothing for an unchecked box, so the hidden field supplies "off". A
            // checked box sends "off" and then "on" under the same name, so the receiver has to
            // let the later one win.
            control = "<input type=\"hidden\" name=\"" + name + "\" value=\"off\">" +
                      "<input type=\"checkbox\" name=\"" + name + "\" value=\"on\"" +
                      (checked ? " checked=\"checked\"" : "") + ">" + " " + name;
        }
        replaceAll(text, whole, control);
        pos = a + control.size();
    }
}

// Menu, writeBox and writer table go in before the item steps, so that notes, values and controls
// inside them are filled as well.
void PageRenderer::configPageSteps(const Request& request, std::string& text, const std::string& root) {
    AcceptLanguage& lang = *request.languages;
    if (contains(text, "<!-- firstErrorHelp -->")) {
        std::string help;
        env.provided("firstErrorHelp", help);
        if (!help.empty()) {
            // Square brackets in the help text enclose commands: "Run [ls]" puts ls into a
            // preformatted box of its own.
            replaceAll(help, "[", "\n<table class=\"commands\" width=\"100%\"><tr><td><pre>\n");
            replaceAll(help, "]", "\n</pre></td></tr></table>\n");
            replaceAll(text, "<!-- firstErrorHelp -->", help);
        }
    }
    if (contains(text, "<!-- menu -->")) {
        std::string menu = fragment(lang, root + "/config/menu");
        if (!menu.empty()) replaceAll(text, "<!-- menu -->", menu);
    }
    // Without an applied form the marker stays, which a browser does not show, as it is an HTML
    // comment.
    if (request.formApplied && contains(text, "<!-- log -->")) {
        // The log is shown as text: nothing in it may count as markup,
        // a placeholder or a translation key.
        replaceAll(text, "<!-- log -->", escapeHTML(env.memoryLog()));
    }
    if (contains(text, "<!-- writeBox -->")) {
        std::string box = fragment(lang, root + "/config/writeBox");
        if (!box.empty()) replaceAll(text, "<!-- writeBox -->", box);
    }
    if (contains(text, "<!-- writers -->")) {
        std::string writers;
        // The key differs from the bare marker, under which the status page gets its own writer
        // table.
        if (env.provided("config <!-- writers -->", writers)) replaceAll(text, "<!-- writers -->", writers);
    }
    // Has to come before itemControls(), which would take "note portNo" for an item name.
    itemNotes(text);
    // USER and GROUP are no items here: they must be gone before itemValues() looks up what stands
    // between two '@'.
    if (contains(text, "@GROUP@")) replaceAll(text, "@GROUP@", escapeHTML(env.serviceGroup()));
    if (contains(text, "@USER@")) replaceAll(text, "@USER@", escapeHTML(env.serviceUser()));
    itemValues(text);
    itemControls(text);
}

std::string PageRenderer::renderPage(const Request& request, const std::string& pagePath, const std::string& root) {
    AcceptLanguage& lang = *request.languages;
    const std::string& uri = request.uri;

    // An exception for the page itself passes to the caller, unlike one for a fragment.
    std::string text = lang.readLocalized(pagePath);
    // Compared at once, while lang still describes this page: fragment() reads further files
    // through the same object.
    bool upToDate = lang.translationTime >= modificationTime(pagePath);

    if (uri == "/about.html") {
        std::string about;
        // Replaces the whole text read above; the common steps below still run on it.
        if (env.provided("/about.html", about)) text = about;
    }
    if (uri == "/index.html" || uri == "/status.html") {
        // Only errors ask for a reload, not warnings, whose level is below 100.
        if (env.configError().level >= 100) env.requestReload();
    }
    if (uri == "/status.html") {
        int n = ++statusCounter;
        replaceAll(text, "@STATUSNO@", std::to_string(n));
        for (const char* marker :
             {"<!-- connects -->", "<!-- sessions -->", "<!-- statistics -->", "<!-- store -->", "<!-- writers -->"}) {
            std::string insert;
            // An insert is built only if the page holds its marker; without a provider the marker
            // stays as a comment.
            if (contains(text, marker) && env.provided(marker, insert)) replaceAll(text, marker, insert);
        }
    }
    if (uri == "/config.html" && contains(text, "<!-- config -->")) {
        std::string summary;
        if (env.provided("<!-- config -->", summary)) replaceAll(text, "<!-- config -->", summary);
    }
    if (startsWith(uri, "/config/") || request.supportError) configPageSteps(request, text, root);

    // Steps for all pages.
    if (contains(text, "<!-- directory -->")) {
        std::string listing;
        if (directoryListing(FilePath(pagePath.c_str()).getParent()->str(), uri, listing))
            replaceAll(text, "<!-- directory -->", listing);
    }
    if (contains(text, "<head>")) {
        std::string head = fragment(lang, root + "/head");
        // The fragment has to bring its own <head>, both for the page and for the refresh tag,
        // which is placed behind it.
        if (!head.empty()) replaceAll(text, "<head>", head);
        if (request.refreshInterval >= 1) {
            std::string n = std::to_string(request.refreshInterval);
            // An interval of 5 gives content="5; url=...?interval=5", so the reloaded page is
            // asked for with the same interval. @SERVER@ and @PORT@ in it are filled further down.
            replaceAll(text, "<head>",
                       "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                           "; url=http://@SERVER@:@PORT@/status.html?interval=" + n + "\">");
        }
    }
    if (contains(text, "href=\"/default.css\""))
        replaceAll(text, "href=\"/default.css\"", "href=\"" + env.cssFile() + "\"");
    PageEnvironment::ConfigError error = env.configError();
    if (contains(text, "<body>")) {
        std::string header = fragment(lang, root + "/header");
        // The fragment takes the place of <body> and therefore has to open the body itself; banner
        // and notice follow it.
        if (!header.empty()) {
            if (!error.text.empty()) header += configBanner(uri, error.text, error.help, error.level);
            if (!upToDate) header += outdatedNotice(uri) + "<br>\n";
            replaceAll(text, "<body>", header);
        }
        if (contains(text, "</body>")) {
            std::string footer = fragment(lang, root + "/footer");
            if (!footer.empty()) replaceAll(text, "</body>", footer);
        }
    } else if (!upToDate) {
        // A body tag with attributes does not match "<body>". It is kept, and only the notice is
        // inserted, right behind its '>'.
        size_t body = text.find("<body");
        if (body != std::string::npos) {
            size_t close = text.find('>', body);
            if (close != std::string::npos) text.insert(close + 1, outdatedNotice(uri));
        }
    }
    // The closing '@' keeps this from matching the start of @AUTHORHOME@.
    replaceAll(text, "@AUTHOR@", env.author());
    replaceAll(text, "@AUTHORHOME@", env.authorHome());
    if (contains(text, "@CONFIGDIR@/")) replaceAll(text, "@CONFIGDIR@/", env.configDir() + "/");
    if (contains(text, "@HTTPDIR@/")) replaceAll(text, "@HTTPDIR@/", env.httpDir() + "/");
    if (contains(text, "<!-- logo -->")) {
        std::string logo = env.logoURL();
        if (!logo.empty()) replaceAll(text, "<!-- logo -->", "<img align=\"right\" src=\"" + logo + "\" alt=\"Logo\">");
    }
    if (contains(text, "@LANGUAGE@")) {
        // country is read after chooseLanguage() has run. @COUNTRY@ is filled only on pages that
        // also contain @LANGUAGE@.
        replaceAll(text, "@LANGUAGE@", lang.chooseLanguage(env.httpDir())->str());
        replaceAll(text, "@COUNTRY@", lang.country.str());
    }
    if (contains(text, "@LOCALES@")) replaceAll(text, "@LOCALES@", lang.locales());
    // The Host value comes from the client: it may only show as text.
    if (!request.host.empty()) replaceAll(text, "@SERVER@", escapeHTML(request.host));
    if (contains(text, "@PORT@")) replaceAll(text, "@PORT@", std::to_string(env.portNo()));
    replaceAll(text, "@PRODUCT@", "Burnerd");
    replaceAll(text, "@PROJECTHOME@", env.projectHome());
    replaceAll(text, "@StringBufferExisting@", std::to_string(StringBuffer::getExisting()));
    replaceAll(text, "@StringBufferNo@", std::to_string((uint32_t)StringBuffer::getNo()));
    replaceAll(text, "@VERSION@", "2.7.3");
    // Runs after fragments, banner, notice and listing are in place, so that their <i18n> keys are
    // translated too.
    lang.translate(text, env.httpDir());
    // <dd/> decides for the whole date: without it <yyyy/> and <mm/> stay as they are.
    if (contains(text, "<dd/>")) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        replaceAll(text, "<yyyy/>", std::to_string(tm.tm_year + 1900));
        replaceAll(text, "<mm/>", twoDigits(tm.tm_mon + 1));
        replaceAll(text, "<dd/>", twoDigits(tm.tm_mday));
    }
    if (contains(text, "<time/>")) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        replaceAll(text, "<time/>", twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec));
    }
    // Turns a Latin-1 o umlaut into its UTF-8 form on pages that name utf-8. The byte F6 does not
    // occur in valid UTF-8, so text already encoded that way is not altered.
    if (contains(text, "utf-8")) replaceAll(text, "\xF6", "\xC3\xB6");
    // The size test comes first because size() - 5 would wrap round for a shorter address. The
    // insertion is the last step and works on the otherwise finished text.
    if (uri.size() >= 5 && uri.compare(uri.size() - 5, 5, ".jnlp") == 0)
        WebStartStore::instance().insertInto(text, request.peer);
    return text;
}
