/*
 * Renders small pages from a temporary directory with PageRenderer and compares the resulting
 * text. A test writes pages, fragments and message files with file(), sets values in the fake
 * environment, then calls render(), which builds a request and a new renderer for that one call.
 * The renderer takes files from the directory and settings, items, notes and inserts from the
 * environment. Many expectations depend on the order of the renderer's steps, since a fragment may
 * itself hold markers while inserted values and log text must not be read as markers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "foundation/Exception.h"
#include "web/AcceptLanguage.h"
#include "web/PageEnvironment.h"
#include "web/PageRenderer.h"

namespace {

namespace fs = std::filesystem;

// Settings and items for the renderer, kept in maps.
class FakeEnvironment : public PageEnvironment {
public:
    std::string dir;
    std::string logo;
    std::string css = "/default.css";
    ConfigError error;
    // Counts the calls of requestReload(), so that a test can tell one request from none or two.
    int reloads = 0;
    std::string log;
    std::map<std::string, std::string> items;  // name -> editor value text
    std::map<std::string, bool> booleans;      // Boolean items
    // The keys are the marker texts just as the renderer asks for them: firstErrorHelp is a bare
    // word, while the writers marker includes its comment signs.
    std::map<std::string, std::string> inserts;
    std::map<std::string, std::string> notes;  // name -> editor note

    std::string httpDir() override { return dir; }
    std::string cssFile() override { return css; }
    std::string logoURL() override { return logo; }
    int portNo() override { return 12411; }
    std::string configDir() override { return "/etc/Burnerd"; }
    std::string serviceUser() override { return "burnerd"; }
    std::string serviceGroup() override { return "cdwriters"; }
    bool imageToolUTF8() override { return true; }
    ConfigError configError() override { return error; }
    void requestReload() override { reloads++; }
    std::string editorValueText(const char* name) override {
        if (booleans.count(name)) return booleans[name] ? "true" : "false";
        // The name is checked before items is indexed, because the index operator of a map would
        // insert an empty entry and the unknown name would exist from then on.
        if (!items.count(name)) throw new Exception(String::tmp->append(name)->append(" does not exist"));
        return items[name];
    }
    // Three outcomes: a Boolean item gives its value, a text item is reported as the wrong kind,
    // and an unknown name as missing. The tests compare both messages.
    bool editorBoolean(const char* name) override {
        if (booleans.count(name)) return booleans[name];
        if (items.count(name)) throw new Exception("%s", "invalid item in getEditorBoolean");
        throw new Exception(String::tmp->append(name)->append(" does not exist"));
    }
    std::string editorNote(const char* name) override {
        if (!items.count(name) && !booleans.count(name))
            throw new Exception(String::tmp->append(name)->append(" does not exist"));
        // A known item without a note gets an empty text here, so its note marker disappears from
        // the page.
        return notes[name];
    }
    std::string memoryLog() override { return log; }
    // On false the text is left untouched and the marker stays on the page, as the status page
    // test shows for the store marker.
    bool provided(const std::string& marker, std::string& text) override {
        auto it = inserts.find(marker);
        if (it == inserts.end()) return false;
        text = it->second;
        return true;
    }
};

// Every test gets its own directory and a fresh environment, because googletest builds a new
// fixture object for each of them.
class PageRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/burnerd-pages-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test writes files
        // without its directory.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        env.dir = root;
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes or overwrites a file below root and creates the directories on the way. A positive
    // age moves its modification time into the past, which is how a translation is made older than
    // its base page.
    void file(const std::string& name, const std::string& text, int ageSeconds = 0) {
        fs::path p = fs::path(root) / name;
        fs::create_directories(p.parent_path());
        FILE* f = fopen(p.c_str(), "we");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        if (ageSeconds) {
            struct timeval tv[2];
            // utimes takes the access time first and the modification time second; both are set to
            // the same moment. An age of 3600 means one hour ago.
            tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - ageSeconds;
            tv[0].tv_usec = tv[1].tv_usec = 0;
            utimes(p.c_str(), tv);
        }
    }

    // Renders one page as a request for it would. The renderer is new on each call, so between two
    // calls only the files, the environment and the static status counter carry anything over.
    std::string render(const std::string& uri, std::initializer_list<const char*> languages = {},
                       bool formApplied = false, int interval = 0, const std::string& host = "burner.example") {
        AcceptLanguage lang;
        for (const char* l : languages) lang.add(l);
        PageRenderer::Request r;
        r.uri = uri;
        r.host = host;
        r.peer = "10.0.0.1";
        // The request holds a pointer to lang, which must therefore live until renderPage() has
        // returned.
        r.languages = &lang;
        r.formApplied = formApplied;
        r.refreshInterval = interval;
        PageRenderer renderer(env);
        // The uri starts with a slash, so joining it to root gives the path of the file.
        return renderer.renderPage(r, root + uri, root);
    }

    std::string renderError(const std::string& uri) {
        try {
            render(uri);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            // The message is copied into the returned string before e goes out of scope.
            return e->getMessage();
        }
        // A missing exception turns into a text that matches no expected message, so the
        // comparison in the test fails and shows it.
        return "no exception";
    }

    std::string root;
    FakeEnvironment env;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

TEST_F(PageRendererTest, ReplaceAllGoesOnAfterTheInsertedText) {
    std::string t = "a-a-a";
    // The search goes on behind the inserted text. If it started again inside it, replacing "a" by
    // "aa" would find a new "a" each time and never end. The result is the number of replacements,
    // 3 for "a-a-a".
    EXPECT_EQ(PageRenderer::replaceAll(t, "a", "aa"), 3);
    EXPECT_EQ(t, "aa-aa-aa");
    std::string u = "<head><head>";
    // This is the shape the renderer needs: the replacement begins with the very tag that is being
    // replaced.
    PageRenderer::replaceAll(u, "<head>", "<head>\n<meta>");
    EXPECT_EQ(u, "<head>\n<meta><head>\n<meta>");
}

TEST_F(PageRendererTest, LocalizedVariants) {
    file("page.html", "<html>base</html>");
    file("page_de.html", "<html>deutsch</html>");
    file("page_de_AT.html", "<html>oesterreich</html>");
    file("other.html", "<html>other base</html>");
    // The languages are tried in order of preference until one has a file: with French first and
    // no French page, the German one is used. The tag "de-at" matches the file ending in "_de_AT".
    struct Case {
        const char* uri;
        std::initializer_list<const char*> langs;
        const char* expected;
    } cases[] = {
        {"/page.html", {"de"}, "deutsch"},
        {"/page.html", {"de-at"}, "oesterreich"},
        {"/page.html", {"fr", "de;q=0.5"}, "deutsch"},
        {"/page.html", {"en", "de"}, "base"},  // English first: the base page
        {"/page.html", {}, "base"},
        {"/other.html", {"de"}, "other base"},  // no German variant
        {"/page_en.html", {"de"}, "base"},      // the English variant name reads the base page
        {"/page_de.html", {"en"}, "deutsch"},   // an explicit variant is read as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.expected);
        EXPECT_TRUE(has(render(c.uri, c.langs), c.expected));
    }
    // When no variant and no base page exists, the error names the base page's path.
    EXPECT_EQ(renderError("/missing.html"), "Cannot open " + root + "/missing.html");
}

TEST_F(PageRendererTest, FragmentsReplaceHeadBodyAndEnd) {
    file("page.html", "<html><head><title>T</title></head><body>content</body></html>");
    // The head, header and footer files replace the opening head tag, the opening body tag and the
    // closing body tag. Each must bring that tag along itself, or the page loses it.
    file("head", "<head><link rel=\"stylesheet\" href=\"/default.css\">");
    file("header", "<body><div>HEADER</div>");
    file("footer", "<div>FOOTER</div></body>");
    file("header_de", "<body><div>KOPF</div>");
    env.css = "/site.css";
    std::string t = render("/page.html");
    EXPECT_TRUE(has(t, "<head><link rel=\"stylesheet\" href=\"/site.css\"><title>T</title>"));
    EXPECT_TRUE(has(t, "<body><div>HEADER</div>content<div>FOOTER</div></body>"));
    // Fragments choose their language on their own: the page has no German variant, yet the German
    // header is used.
    EXPECT_TRUE(has(render("/page.html", {"de"}), "<div>KOPF</div>"));
}

TEST_F(PageRendererTest, MissingFragmentsLeaveTheMarkers) {
    file("page.html", "<html><head></head><body>x</body></html>");
    // The tags themselves are the markers, so a page without fragment files comes out unchanged.
    EXPECT_EQ(render("/page.html"), "<html><head></head><body>x</body></html>");
}

TEST_F(PageRendererTest, Translation) {
    // The last tag is left unclosed on purpose: the tag goes and the text after it stays.
    file("page.html", "<body><i18n>Never</i18n> <i18n>Always</i18n> <i18n>Unknown</i18n> <i18n>Open");
    // A text is looked up in the file of the language, then in the plain messages file, and
    // otherwise stands for itself. With German, "Never" becomes "Nie"; without a language the
    // plain file lacks it, so it stays "Never". Blanks around the equals sign do not count.
    file("messages_de", "Never=Nie\nAlways = Immer\n");
    file("messages", "Always=Always (default)\n");
    struct Case {
        std::initializer_list<const char*> langs;
        const char* expected;
    } cases[] = {
        {{"de"}, "<body>Nie Immer Unknown Open"},
        {{}, "<body>Never Always (default) Unknown Open"},
        // languages after English are not consulted
        {{"en", "de;q=0.5"}, "<body>Never Always (default) Unknown Open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(render("/page.html", c.langs), c.expected);
    }
}

TEST_F(PageRendererTest, OutdatedTranslationShowsTheNotice) {
    file("page.html", "<html><body>base</body></html>");
    // The variant is an hour older than the base page just written, which makes it outdated.
    file("page_de.html", "<html><body>alt</body></html>", 3600);
    file("header", "<body>HEADER");
    file("messages_de", "Translation outdated=Veraltete Übersetzung\n");
    std::string t = render("/page.html", {"de"});
    EXPECT_TRUE(has(t, "<body>HEADER\n<table bgcolor=\"#FFC0C0\""));
    EXPECT_TRUE(has(t, "Veraltete Übersetzung"));
    // The link uses the English variant name, which reads the base page even for a browser that
    // prefers German; a link to the plain name would lead back to the translation.
    EXPECT_TRUE(has(t, "<a href=\"/page_en.html\">original</a>"));
    EXPECT_FALSE(has(render("/page.html"), "FFC0C0"));  // the base page is never outdated

    // Without a header fragment the notice goes right after the body tag.
    file("plain.html", "<html><body class=\"x\">base</body></html>");
    // The header file still exists, but it replaces only the bare body tag. This tag has an
    // attribute, so it stays and the notice follows it.
    file("plain_de.html", "<html><body class=\"x\">alt</body></html>", 3600);
    std::string p = render("/plain.html", {"de"});
    EXPECT_TRUE(has(p, "<body class=\"x\">\n<table bgcolor=\"#FFC0C0\""));
}

TEST_F(PageRendererTest, ItemPlaceholdersOnlyOnConfigurationPages) {
    env.items["logDir"] = "/var/log/Burnerd";
    // The text mixes a repeated item, the fixed names for user and group, and a mail address whose
    // single at sign must not start a placeholder.
    const std::string text = "<p>@logDir@ and @logDir@ for @USER@:@GROUP@, mail me@example.org</p>";
    file("config/dirs.html", text);
    file("status.html", text + "@PORT@");
    EXPECT_EQ(render("/config/dirs.html"),
              "<p>/var/log/Burnerd and /var/log/Burnerd for burnerd:cdwriters, mail "
              "me@example.org</p>");
    // Outside the config directory the item, user and group placeholders stay as they are, while
    // the port is filled in there too.
    EXPECT_EQ(render("/status.html"), text + "12411");

    file("config/bad.html", "<p>@logdirr@</p>");
    // On a configuration page an unknown name is an error instead of being left in the text, so a
    // misspelled item does not go unnoticed.
    EXPECT_EQ(renderError("/config/bad.html"), "logdirr does not exist");
}

TEST_F(PageRendererTest, ValuesAndMessagesAreShownAsText) {
    // Whatever a saved value or a message holds, it stays text: in an
    // attribute, between tags and in the error banner.
    struct Case {
        const char* value;
        const char* shown;
    };
    const Case cases[] = {
        {"\"><script>alert(1)</script>", "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&b", "a&amp;b"},
        {"@logDir@", "&#64;logDir&#64;"},  // no second placeholder out of a value
        {"/plain/path", "/plain/path"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        env.items["spoolDir"] = k.value;
        // logDir exists, so a second pass over the inserted value "@logDir@" would find it and
        // show the path. The at sign is written as a character reference to prevent that.
        env.items["logDir"] = "/var/log/Burnerd";
        file("config/d.html", "<input value=\"@spoolDir@\"><code>@spoolDir@</code>");
        EXPECT_EQ(render("/config/d.html"),
                  std::string("<input value=\"") + k.shown + "\"><code>" + k.shown + "</code>");
        env.error = {std::string("spoolDir ") + k.value + " does not exist", "/config/directories.html", 100};
        file("header", "<body>H");
        file("index.html", "<body>x</body>");
        // The banner goes through the same escaping as the item values; the message's own text
        // ends where the non-breaking space begins.
        EXPECT_TRUE(has(render("/index.html"), std::string("<tr><td>spoolDir ") + k.shown + " does not exist&nbsp;"));
        env.error = {};
    }
}

TEST_F(PageRendererTest, PasswordIsNeverFilledIn) {
    env.items["password"] = "secret";
    file("config/p.html", "<input name=\"password\" value=\"@password@\">");
    // The environment does return "secret" for this item, so it is the renderer that leaves the
    // value empty and keeps it out of the page source.
    EXPECT_EQ(render("/config/p.html"), "<input name=\"password\" value=\"\">");
}

TEST_F(PageRendererTest, EditorNotesBesideTheirControls) {
    env.items["password"] = "";
    // A note is inserted as markup, unlike a value, so whoever provides it must hand over finished
    // HTML.
    env.notes["password"] = "<font color=\"#FF0000\">Do not match</font>";
    env.booleans["simulation"] = true;
    // The note comes with the writeBox fragment, as on the real pages.
    file("config/writeBox", "<input name=\"password\"><!-- note password -->");
    file("config/n.html", "<!-- writeBox --> <!-- simulation --><!-- note simulation -->");
    // The simulation item exists but has no note, so its note marker leaves nothing behind.
    EXPECT_EQ(render("/config/n.html"),
              "<input name=\"password\"><font color=\"#FF0000\">Do not match</font> "
              "<input type=\"hidden\" name=\"simulation\" value=\"off\"><input type=\"checkbox\" "
              "name=\"simulation\" value=\"on\" checked=\"checked\"> simulation");
    file("config/o.html", "<!-- note pasword -->");
    EXPECT_EQ(renderError("/config/o.html"), "pasword does not exist");
    file("config/q.html", "<!-- note that this long comment is not a marker of any kind -->");
    // A comment that starts with "note" but goes on as prose is left alone, where a single unknown
    // name is an error.
    EXPECT_EQ(render("/config/q.html"), "<!-- note that this long comment is not a marker of any kind -->");
}

TEST_F(PageRendererTest, ItemControls) {
    // The value is the number of the choice, from 0 to 3, so "2" must select the third option.
    env.items["verify"] = "2";
    env.booleans["simulation"] = true;
    env.booleans["DVDSupport"] = false;
    file("config/f.html",
         "<!-- SELECTverify --> <!-- simulation --> <!-- DVDSupport  --> <!-- useUTF8 -->"
         "<!-- this comment is much too long to be read as an item control -->");
    std::string t = render("/config/f.html");
    EXPECT_TRUE(has(t,
                    "<select name=\"verify\" size=\"1\">\n"
                    "\t<option value=\"0\">Never</option>\n"
                    "\t<option value=\"1\">Option (off)</option>\n"
                    "\t<option selected value=\"2\">Option (on)</option>\n"
                    "\t<option value=\"3\">Always</option>\n</select>"));
    // A browser sends nothing for an unchecked box. The hidden field before it sends "off" in that
    // case, so a switched-off item can be told from one that was not on the form.
    EXPECT_TRUE(has(t,
                    "<input type=\"hidden\" name=\"simulation\" value=\"off\"><input type=\"checkbox\" "
                    "name=\"simulation\" value=\"on\" checked=\"checked\"> simulation"));
    // The marker in the page has two blanks behind the name, which must not become part of it.
    EXPECT_TRUE(has(t, "<input type=\"checkbox\" name=\"DVDSupport\" value=\"on\"> DVDSupport"));
    // The environment has no item of this name, so a lookup would throw. The checked box agrees
    // with imageToolUTF8(), which returns true here.
    EXPECT_TRUE(has(t, "name=\"useUTF8\" value=\"on\" checked=\"checked\"> useUTF8"));
    EXPECT_TRUE(has(t, "<!-- this comment is much too long to be read as an item control -->"));

    file("config/g.html", "<!-- verify -->");
    // Without the SELECT prefix the marker asks for a check box, which a text item such as verify
    // cannot fill.
    EXPECT_EQ(renderError("/config/g.html"), "invalid item in getEditorBoolean");
    file("config/h.html", "<!-- simulaton -->");
    EXPECT_EQ(renderError("/config/h.html"), "simulaton does not exist");
}

TEST_F(PageRendererTest, ControlScanLeavesTheRenderersOwnMarkers) {
    env.booleans["simulation"] = false;
    // No menu or writeBox file, no log (no form applied), no logo, no help.
    file("config/m.html",
         "<body><!-- menu --><!-- writeBox --><!-- log --><!-- firstErrorHelp --><!-- logo -->"
         "<!-- writers --><!-- simulation --><!-- directory --></body>");
    std::string t = render("/config/m.html");
    EXPECT_TRUE(
        has(t, "<!-- menu --><!-- writeBox --><!-- log --><!-- firstErrorHelp --><!-- logo --><!-- writers -->"));
    EXPECT_TRUE(has(t, "name=\"simulation\" value=\"on\"> simulation"));
    EXPECT_TRUE(has(t, "<h1>Directory /config/</h1>"));  // filled by its own later step

    // Fragments that exist are put in.
    file("config/menu", "<ul>MENU @logDir@</ul>");
    file("config/writeBox", "<div>BOX</div>");
    env.items["logDir"] = "/l";
    // The logo address holds placeholders as well, so the image has to be in the page before
    // server and port are replaced.
    env.logo = "http://@SERVER@:@PORT@/penguin.png";
    std::string u = render("/config/m.html");
    EXPECT_TRUE(has(u, "<ul>MENU /l</ul><div>BOX</div>"));
    EXPECT_TRUE(has(u, "<img align=\"right\" src=\"http://burner.example:12411/penguin.png\" alt=\"Logo\">"));
}

TEST_F(PageRendererTest, LogIsShownAsText) {
    env.items["logDir"] = "/l";
    // The line holds one sample of everything a page would otherwise act on: a tag, a placeholder,
    // an ampersand, a text to translate and a marker.
    env.log = "120000 T00001 L1 <b>bold</b> @logDir@ & <i18n>Never</i18n> <!-- menu -->\n";
    // With this entry a translation of the log would show up as "Nie" in the result.
    file("messages", "Never=Nie\n");
    file("config/support.html", "<pre><!-- log --></pre>");
    // The third argument marks a form as applied, which is what brings in the log.
    std::string t = render("/config/support.html", {}, true);
    EXPECT_EQ(t,
              "<pre>120000 T00001 L1 &lt;b&gt;bold&lt;/b&gt; &#64;logDir&#64; &amp; &lt;i18n&gt;Never&lt;/i18n&gt; "
              "&lt;!-- menu --&gt;\n</pre>");
    // Without an applied form the marker stays untouched.
    EXPECT_EQ(render("/config/support.html"), "<pre><!-- log --></pre>");
}

TEST_F(PageRendererTest, FirstErrorHelpAndBanner) {
    env.inserts["firstErrorHelp"] = "Restart as root by [/etc/init.d/Burnerd restart]";
    // The third value sets the weight: 100 gives the red error banner, and 95 further down gives
    // the yellow warning.
    env.error = {"Cannot set user", "Restart as root by [/etc/init.d/Burnerd restart]", 100};
    file("header", "<body>H");
    file("config/error/help.html", "<body><!-- firstErrorHelp --></body>");
    file("index.html", "<body>x</body>");
    std::string help = render("/config/error/help.html");
    // The part in square brackets becomes a command table and the brackets themselves disappear.
    EXPECT_TRUE(has(help,
                    "Restart as root by \n<table class=\"commands\" width=\"100%\"><tr><td><pre>\n"
                    "/etc/init.d/Burnerd restart\n</pre></td></tr></table>\n"));
    EXPECT_FALSE(has(help, "Solve"));  // already on the help pages

    std::string index = render("/index.html");
    // The banner stands behind the header fragment and before the page's own content, so the page
    // header stays on top.
    EXPECT_TRUE(has(index,
                    "<body>H<table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n"
                    "<tr><td><b>Server Configuration Error</b></td></tr>\n"
                    "<tr><td>Cannot set user&nbsp;&nbsp;<a href=\"/config/error/help.html\">Solve...</a>"
                    "</td></tr>\n</table>\n<br>\nx"));
    // The help page was rendered first and asked for no reload, otherwise the count would be 2.
    EXPECT_EQ(env.reloads, 1);  // the start page retries a failed configuration

    env.error = {"Reload config pending", "/config/tools.html#cdrecord", 95};
    std::string warn = render("/index.html");
    EXPECT_TRUE(has(warn, "#FFFF80"));
    EXPECT_TRUE(has(warn, "Server Configuration Warning"));
    EXPECT_TRUE(has(warn, "<a href=\"/config/tools.html#cdrecord\">Solve...</a>"));
    // A warning does not ask for another reload, so the count stays where the error left it.
    EXPECT_EQ(env.reloads, 1);
}

TEST_F(PageRendererTest, StatusPageInsertsAndRefresh) {
    env.inserts["<!-- writers -->"] = "<tr><td>W</td></tr>";
    file("status.html", "<html><head></head><body>view @STATUSNO@ <!-- writers --> <!-- store --></body></html>");
    // The counter is static and shared by all renderers in the process, so the test starts from
    // its current value and expects one and two more instead of fixed numbers.
    int before = PageRenderer::statusCounter.load();
    std::string t = render("/status.html", {}, false, 30);
    EXPECT_TRUE(has(t, "view " + std::to_string(before + 1) + " <tr><td>W</td></tr> <!-- store -->"));
    // The interval appears twice: as the delay of the refresh and in the address, so that the page
    // loaded next goes on refreshing.
    EXPECT_TRUE(has(t,
                    "<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
                    "url=http://burner.example:12411/status.html?interval=30\">"));
    EXPECT_TRUE(has(render("/status.html"), "view " + std::to_string(before + 2)));
    // An interval of 0 adds no refresh tag.
    EXPECT_FALSE(has(render("/status.html"), "Refresh"));
}

TEST_F(PageRendererTest, DirectoryListing) {
    file("files/toc.html", "<body><!-- directory --></body>");
    file("files/b.txt", "12345");
    // This empty file is there just to make the directory "a", which the listing shows with a
    // slash at its end.
    file("files/a/inner", "");
    std::string t = render("/files/toc.html");
    EXPECT_TRUE(has(t, "<h1>Directory /files/</h1>\n<table>\n<tr><th>Name</th><th>Size</th><th>Date</th></tr>\n"));
    EXPECT_TRUE(has(t, "<tr><td><a href=\"../\">../</a></td>"));
    EXPECT_TRUE(has(t, "<tr><td><a href=\"a/\">a/</a></td>"));
    EXPECT_TRUE(has(t, "<tr><td><a href=\"b.txt\">b.txt</a></td><td align=\"right\">5</td>"));
    // The page that shows the listing does not list itself.
    EXPECT_FALSE(has(t, "toc.html"));
    EXPECT_LT(t.find("a/"), t.find("b.txt"));
}

TEST_F(PageRendererTest, FixedPlaceholders) {
    // French is preferred, but the only properties file is German. So the language becomes "de"
    // with an empty country, while the list of locales still names both.
    file("Discloom/i18n/Messages_de.properties", "x=y\n");
    file("p.html",
         "@LANGUAGE@/@COUNTRY@ @LOCALES@ @SERVER@ @PRODUCT@ @VERSION@ @HTTPDIR@/x @CONFIGDIR@/y @HTTPDIR@ "
         "@unknown@ <yyyy/>-<mm/>-<dd/>");
    std::string t = render("/p.html", {"fr-fr", "de;q=0.5"});
    // The placeholder for the page directory is replaced where a slash follows it; standing alone
    // it stays, like the unknown name.
    std::string expected =
        "de/ fr_FR, de burner.example Burnerd 2.7.3 " + root + "/x /etc/Burnerd/y @HTTPDIR@ @unknown@ ";
    // An ASSERT is needed, because the date is cut out behind this prefix and would be meaningless
    // without it.
    ASSERT_EQ(t.rfind(expected, 0), 0u) << t;
    std::string date = t.substr(expected.size());
    // Only the shape is checked, four, two and two digits' places with dashes between, so the test
    // does not depend on the day it runs.
    EXPECT_EQ(date.size(), 10u);
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');
    EXPECT_EQ(t.find("<dd/>"), std::string::npos);
    // A Host value is shown as text only.
    EXPECT_TRUE(has(render("/p.html", {}, false, 0, "\"><script>"), "&quot;&gt;&lt;script&gt;"));
}

TEST_F(PageRendererTest, TimeText) {
    time_t t = 0;
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so month 0 must come out as "01".
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    // -1 lets mktime find out whether summer time applies. Both directions use local time, so the
    // expected text holds in other time zones too.
    tm.tm_isdst = -1;
    t = mktime(&tm);
    EXPECT_EQ(PageRenderer::timeText(t), "20260102 03:04:05");
}
