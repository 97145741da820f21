// The pieces of the status page and the about page.
#include <gtest/gtest.h>

#include "StatusTestSupport.h"
#include "burn/History.h"
#include "burn/WriterSlot.h"
#include "status/Status.h"
#include "status/StatusServer.h"
#include "store/Store.h"
#include "web/PageEnvironment.h"

using namespace statustest;

namespace {

// Takes over the String that the table builders hand back by pointer, so it is freed as soon as
// its text has been taken. The pointer must not be null.
std::string text(String* s) {
    std::unique_ptr<String> owned(s);
    return owned->str();
}

// Writes straight into theConfig, so a Scratch must be alive first. The index i also selects the
// matching WriterTable entry, while number is a separate value. writerCount only grows: filling
// index 2 makes it at least 3, whatever the order of the calls.
void addWriter(int i, int number, const char* name, const char* media) {
    WriterRecord& w = theConfig->writers[i];
    w.number = number;
    w.name.set(name);
    w.media.set(media);
    if (theConfig->writerCount <= i) theConfig->writerCount = i + 1;
}

}  // namespace

// Entries carry the numbers 1 to 3, and comparing the positions of their cells shows the newest
// comes first. The row count equals the number of entries, so the heading row is expected not to
// open with a bare <tr>.
TEST(StatusPage, SessionsTableNewestFirstUpToHistoryLength) {
    Scratch s({{"historyLength", "10"}});
    for (int i = 1; i <= 3; i++) History::ring().add("20250101", " 10:00:00", "u", i, "OK", nullptr);
    std::string t = text(Status::sessionsTable());
    EXPECT_EQ(count(t, "<tr>"), 3);
    EXPECT_LT(t.find(">3</td>"), t.find(">2</td>"));
    EXPECT_LT(t.find(">2</td>"), t.find(">1</td>"));
    EXPECT_NE(t.find("<th><i18n>Result</i18n></th>\n</tr>\n"), std::string::npos);
    EXPECT_EQ(t.find("Initiator"), std::string::npos);

    // With 150 entries added and a length of 10, the rows run from 150 down to 141. Checking that
    // 141 is present and 140 is missing pins both sides of that boundary.
    for (int i = 4; i <= 150; i++) History::ring().add("20250101", " 10:00:00", "u", i, "OK", nullptr);
    t = text(Status::sessionsTable());
    EXPECT_EQ(count(t, "<tr>"), 10);
    EXPECT_NE(t.find(">150</td>"), std::string::npos);
    EXPECT_NE(t.find(">141</td>"), std::string::npos);
    EXPECT_EQ(t.find(">140</td>"), std::string::npos);
}

// The setting asks for 500 rows and 130 entries are added, yet 100 are expected: the ring's own
// capacity limits the table. askForProjectInfo is on here, and the Contents heading must then
// appear.
TEST(StatusPage, SessionsTableShowsAtMostTheRing) {
    Scratch s({{"historyLength", "500"}, {"askForProjectInfo", "on"}});
    for (int i = 1; i <= 130; i++) History::ring().add("20250101", " 10:00:00", "u", i, "OK", nullptr);
    std::string t = text(Status::sessionsTable());
    EXPECT_EQ(count(t, "<tr>"), 100);
    EXPECT_NE(t.find("<th><i18n>Contents</i18n></th>"), std::string::npos);
}

// Puts one writer into each of three states: index 0 reserved, 1 writing, 2 left as the reset made
// it, which must show as free. The writer name and the user text both carry markup that has to
// come out escaped.
TEST(StatusPage, WritersTableStatesAndEscapedTexts) {
    Scratch s({{"waitForCD", "10"}});
    addWriter(0, 1, "SIM <script>x</script>", "CD-R, CD-RW");
    addWriter(1, 2, "SIM writer", "DVD+R");
    addWriter(2, 3, "SIM third", "CD-R");
    WriterSlot& reserved = WriterTable::entry(0);
    reserved.takeForCaller(nullptr, "<img src=x>@10.0.0.9");
    reserved.state = WriterSlot::kReserved;
    // Eight minutes are 480 seconds, shown as 00:08:00.
    reserved.reservedUntil = time(nullptr) + 8 * 60;
    WriterSlot& writing = WriterTable::entry(1);
    writing.state = WriterSlot::kWriting;
    writing.percentDone = 42;

    std::string t = text(Status::writersTable());
    EXPECT_EQ(count(t, "<tr>"), 3);
    EXPECT_EQ(t.find("<script>"), std::string::npos);
    EXPECT_EQ(t.find("<img"), std::string::npos);
    EXPECT_NE(t.find("SIM &lt;script&gt;"), std::string::npos);
    EXPECT_NE(t.find("<i18n>reserved</i18n> <i18n>by</i18n> &lt;img src=x&gt;&#64;10.0.0.9"), std::string::npos) << t;
    // The clock may move on by a second between setting the reservation and building the table, so
    // 00:07:59 is accepted too.
    bool eightMinutes = t.find(">00:08:00<") != std::string::npos || t.find(">00:07:59<") != std::string::npos;
    EXPECT_TRUE(eightMinutes) << t;
    EXPECT_NE(
        t.find("<i18n>writing</i18n> (cdrecord)</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">&nbsp;42%"),
        std::string::npos);
    // A free writer has neither a percentage nor a time, so its next cell holds just the blank.
    EXPECT_NE(t.find("<i18n>free</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">&nbsp;</td>"),
              std::string::npos);

    // A reservation that has run out shows no time left.
    reserved.reservedUntil = time(nullptr) - 100;
    // The end now lies 100 seconds in the past; the remaining time must stop at zero instead of
    // going negative.
    std::string later = text(Status::writersTable());
    EXPECT_NE(later.find(">00:00:00<"), std::string::npos);
}

// The closing cell tag directly after the word reserved proves that the whole "by" part is
// dropped, not just the name.
TEST(StatusPage, ReservedWriterHidesTheUserWithoutShowUsers) {
    Scratch s({{"showUsers", "off"}});
    addWriter(0, 1, "SIM", "CD-R");
    WriterSlot& slot = WriterTable::entry(0);
    slot.takeForCaller(nullptr, "alice@10.0.0.9");
    slot.state = WriterSlot::kReserved;
    std::string t = text(Status::writersTable());
    EXPECT_NE(t.find("<i18n>reserved</i18n></td>"), std::string::npos);
    EXPECT_EQ(t.find("alice"), std::string::npos);
}

// Figures that need the store turn into question marks, while limits are still shown: 7 and 4 come
// from the settings given here.
TEST(StatusPage, StoreAndConnectionsWithoutStoreShowQuestionMarks) {
    Scratch s({{"maxOpenConnections", "7"}, {"maxOpenSessions", "4"}});
    Store::clear();
    std::string store = text(Status::storeTable());
    // The whole piece is compared, so a change to its markup or spacing fails here.
    EXPECT_EQ(store,
              "<tr><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">? <i18n>projects</i18n></td>"
              "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">800 <i18n>MB</i18n> <i18n>per project</i18n>"
              "</td></tr><tr><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">? <i18n>MB</i18n></td>"
              "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">? <i18n>MB</i18n></td></tr>\n");
    std::string conn = text(Status::connectionsTable());
    EXPECT_NE(conn.find("<i18n>Connections</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">0</td>"
                        "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">7</td>"),
              std::string::npos)
        << conn;
    EXPECT_NE(conn.find(">?</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">4</td>"), std::string::npos);
}

// A tool counts as found when its version text is not empty. Here sox has an empty version, so its
// link must be missing, while mkisofs must be listed.
TEST(StatusPage, AboutPageListsTheToolsFound) {
    Scratch s;
    theConfig->cdrecordVersion.set("Cdrecord-dummy 3.02 <sim>");
    theConfig->mkisofsVersion.set("mkisofs 3.02");
    theConfig->soxVersion.set("");
    theConfig->mpg123Version.set("1.31.2");
    theConfig->dvdToolsVersion.set("");
    theConfig->ogg123Version.set("");
    std::string t = text(Status::aboutPage());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(t.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"", 0), 0u);
    EXPECT_NE(t.find("<title>Burnerd - <i18n>About</i18n></title>"), std::string::npos);
    EXPECT_NE(t.find("Burnerd Pro 2.7.3"), std::string::npos);
    EXPECT_NE(t.find("OpenSSL Project"), std::string::npos);
    EXPECT_NE(t.find("<i18n>Translator(s)</i18n>"), std::string::npos);
    EXPECT_NE(t.find("<i18n>The local</i18n> Burnerd <i18n>uses</i18n>"), std::string::npos);
    // The version text is itself the link text here and must be escaped; for mpg123 the version
    // follows the link instead.
    EXPECT_NE(t.find("https://burnerd.example.org/\">Cdrecord-dummy 3.02 &lt;sim&gt;</a>"), std::string::npos) << t;
    EXPECT_NE(t.find(">mpg123</a> 1.31.2"), std::string::npos);
    EXPECT_EQ(t.find(">sox</a>"), std::string::npos);
    EXPECT_EQ(t.find("dvd+rw-tools"), std::string::npos);
    EXPECT_NE(t.find(">mkisofs 3.02</a>"), std::string::npos);
}

// registerInserts must run before any marker can be looked up. The about page is registered the
// same way, under its path instead of a comment marker.
TEST(StatusPage, PiecesAreRegisteredWithTheRenderer) {
    Scratch s;
    Status::registerInserts();
    History::ring().add("20250101", " 10:00:00", "u", 1, "OK <b>", nullptr);
    std::string got;
    ASSERT_TRUE(PageInserts::get("<!-- sessions -->", got));
    EXPECT_NE(got.find("OK &lt;b&gt;"), std::string::npos);
    for (const char* marker :
         {"<!-- connects -->", "<!-- statistics -->", "<!-- store -->", "<!-- writers -->", "/about.html"})
        EXPECT_TRUE(PageInserts::get(marker, got)) << marker;
}

// A port in the host is replaced by the main one. An empty host, or one with characters that do
// not belong in a host name, gives way to the address passed as second argument.
TEST(StatusServerTarget, RedirectsToTheMainPort) {
    struct Case {
        const char* host;
        const char* target;
    } cases[] = {
        {"burner.example.org", "http://burner.example.org:12411/status.html"},
        {"burner.example.org:8080", "http://burner.example.org:12411/status.html"},
        {"10.0.0.5", "http://10.0.0.5:12411/status.html"},
        {"", "http://192.168.1.1:12411/status.html"},
        {"evil.org/\"><script>", "http://192.168.1.1:12411/status.html"},
        {"a b", "http://192.168.1.1:12411/status.html"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusServer::redirectTarget(c.host, "192.168.1.1", 12411), c.target) << c.host;
    // The port is cut to 16 bits: 65616 - 65536 leaves 80.
    EXPECT_EQ(StatusServer::redirectTarget("h", "x", 65536 + 80), "http://h:80/status.html");
}

TEST(StatusServerTarget, AnswersOneRequestWithARedirect) {
    Scratch s({{"portNo", "4711"}});
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string request = "GET /anything/else?x=1 HTTP/1.0\r\nHost: status.example.org:9999\r\n\r\n";
    ASSERT_EQ(write(fds[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Ends the request direction only; the answer can still be read from the same descriptor.
    shutdown(fds[0], SHUT_WR);
    {
        // The block ends the Socket before the answer is read. The loop below stops at end of
        // input, which needs the server's end closed, and the test itself closes only fds[0].
        Socket server(fds[1]);
        StatusServer::serveOne(&server);
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(answer.rfind("HTTP/1.0 301", 0), 0u) << answer;
    EXPECT_NE(answer.find("Location: http://status.example.org:4711/status.html\r\n"), std::string::npos) << answer;
}
