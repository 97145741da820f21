/*
 * Turns live counters, the store, the history ring, the writer slots and the configuration into
 * HTML: table rows for the status page and one complete about page. startStatus registers each
 * builder under a marker or path, and a builder runs only when its registered function is called,
 * so the figures are those of that moment. The builders are static and keep no state of their own.
 * Labels leave here still wrapped in i18n tags, while values taken from writers, owners and tool
 * versions go through esc first.
 */
#include "status/Status.h"

#include <ctime>
#include <memory>
#include <mutex>

#include "burn/History.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Log.h"
#include "protocol/Connections.h"
#include "status/StatusServer.h"
#include "store/Store.h"
#include "web/PageEnvironment.h"
#include "web/PageRenderer.h"

namespace {

// The colour is itself an i18n key inside the attribute, so the cell has a usable colour only
// after the keys have been replaced.
const std::string C = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const std::string E = "</td>";

// Home pages linked from the about page.
const char* const kHomeBurnerd = "https://burnerd.example.org/";
const char* const kHomeCdrecord = "https://codeberg.org/schilytools/schilytools";
const char* const kHomeDvdTools = "http://fy.chalmers.se/~appro/linux/DVD+RW/";
const char* const kHomeMpg123 = "https://www.mpg123.de/";
const char* const kHomeOgg123 = "https://xiph.org/vorbis/";
const char* const kHomeSox = "https://sourceforge.net/projects/sox/";
const char* const kHomeMkisofs = "https://codeberg.org/schilytools/schilytools";

std::string esc(const std::string& text) { return PageRenderer::escapeHTML(text); }

// Formats a duration as hours, minutes and seconds. Negative input becomes 00:00:00, and hours are
// not wrapped into days: 3725 gives 01:02:05 and 90000 gives 25:00:00.
std::string clock3(long seconds) {
    if (seconds < 0) seconds = 0;
    char buf[48];
    snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return buf;
}

// Escapes both texts, but puts home into the attribute as it is, so home should be one of the
// constants above. An empty after adds no trailing space.
std::string toolRow(const char* home, const std::string& linkText, const std::string& after) {
    return "<tr>" + C + "<a href=\"" + home + "\">" + esc(linkText) + "</a>" + (after.empty() ? "" : " " + esc(after)) +
           E + "</tr>\n";
}

// Never destroyed: a status page may still be made while the exit handlers run.
std::unique_ptr<Status>& theStatus = *new std::unique_ptr<Status>();
// Makes startStatus harmless to repeat: later callers do nothing, and concurrent ones wait until
// the first has finished. If the start-up throws, the flag stays unset and the next call runs it
// again from the beginning.
std::once_flag statusOnce;

}  // namespace

Status::Status() { processLog()->log(4, "Status::Status()"); }

// Null until startStatus has made the object.
Status* Status::get() { return theStatus.get(); }

String* Status::connectionsTable() {
    Store* store = Store::get();
    std::string t = "<tr>\n";
    t += C + "<i18n>Connections</i18n>" + E + C + std::to_string(Connections::connected()) + E + C +
         std::to_string(theConfig->getActiveInt("maxOpenConnections")) + E;
    t += "</tr><tr>\n";
    // Without a store a question mark is shown, which keeps "unknown" apart from a real count of
    // 0.
    t += C + "<i18n>Projects</i18n>" + E + C + (store != nullptr ? std::to_string(store->getOpenCount()) : "?") + E +
         C + std::to_string(theConfig->getActiveInt("maxOpenSessions")) + E;
    t += "</tr>\n";
    return new String(t);
}

String* Status::sessionsTable() {
    bool project = theConfig->getActiveBoolean("askForProjectInfo");
    int n = theConfig->getActiveInt("historyLength");
    std::string t = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";
    t += "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th><th><i18n>User</i18n></th>"
         "<th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>";
    // These headings extend the six above, so the history rows need matching cells when the
    // setting is on.
    if (project)
        t += "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th><th><i18n>Project</i18n></th>"
             "<th><i18n>Contents</i18n></th>";
    t += "\n</tr>\n";
    // Each row arrives as finished table cells and is inserted unescaped, so escaping belongs
    // where the row is built.
    for (const std::string& row : History::ring().newest(n)) t += "<tr>" + row + "</tr>\n";
    return new String(t);
}

String* Status::statistics() {
    History::Ring& r = History::ring();
    // Loaded once, so that both columns are computed from the same values even if a session ends
    // meanwhile.
    int sessions = r.sessionsSinceStart.load(), mb = r.mbSinceStart.load();
    std::string t = "<tr>" + C + "<i18n>Sessions</i18n>" + E + C + std::to_string(sessions) + E + C +
                    std::to_string(sessions + r.sessionsBefore.load()) + E + "</tr>\n";
    // Megabytes are added before dividing, so remainders are not lost: 600 MB earlier and 600 MB
    // since the start show 0 and 1 GB, where dividing each part first would give 0 for the sum.
    t += "<tr>" + C + "<i18n>GB written</i18n>" + E + C + std::to_string(mb / 1024) + E + C +
         std::to_string((r.mbBefore.load() + mb) / 1024) + E + "</tr>\n";
    return new String(t);
}

String* Status::storeTable() {
    Store* store = Store::get();
    // Replaces the number by a question mark when there is no store; the zeros set below are then
    // never shown.
    auto num = [store](int v) { return store != nullptr ? std::to_string(v) : std::string("?"); };
    int total = store != nullptr ? store->getSessionsTotal() : 0;
    int size = store != nullptr ? store->getSizeInKBytes() / 1024 : 0;
    int max = store != nullptr ? store->getMaxSizeInKBytes() / 1024 : 0;
    std::string t = "<tr>" + C + num(total) + " <i18n>projects</i18n>" + E + C +
                    std::to_string(theConfig->maxMBytesPerSession) + " <i18n>MB</i18n> <i18n>per project</i18n>" + E +
                    "</tr><tr>" + C + num(size) + " <i18n>MB</i18n>" + E + C + num(max) + " <i18n>MB</i18n>" + E +
                    "</tr>\n";
    return new String(t);
}

String* Status::writersTable() {
    bool showUsers = theConfig->getActiveBoolean("showUsers");
    int count = theConfig->writerCount;
    // The index runs over both the configured writers and the slot table, so the count is cut to
    // the smaller of the two sizes.
    if (count > Config::MAX_WRITERS) count = Config::MAX_WRITERS;
    if (count > WriterTable::kSize) count = WriterTable::kSize;
    // Taken once before the loop, so the remaining times in all rows refer to the same instant.
    time_t now = time(nullptr);
    std::string t;
    for (int i = 0; i < count; i++) {
        const WriterRecord& w = theConfig->writers[i];
        WriterSlot& slot = WriterTable::entry(i);
        // One copy of the state decides the whole row, even if the slot changes while the row is
        // built.
        int state = slot.state.load();
        // The percentage is the default for the last column; a free slot blanks it and a reserved
        // one replaces it with the time left.
        std::string stateText, last = "&nbsp;" + std::to_string(slot.percentDone.load()) + "%";
        switch (state) {
        case WriterSlot::kFree:
            stateText = "<i18n>free</i18n>";
            last = "&nbsp;";
            break;
        case WriterSlot::kReserved:
            stateText = "<i18n>reserved</i18n>";
            if (showUsers) stateText += " <i18n>by</i18n> " + esc(slot.getOwnerText());
            // A reservation that has already run out gives a negative difference, which clock3
            // shows as 00:00:00.
            last = clock3(static_cast<long>(slot.reservedUntil.load() - now));
            break;
        case WriterSlot::kBlanking: stateText = "<i18n>blanking CD-RW</i18n> (cdrecord)"; break;
        case WriterSlot::kCreatingImage: stateText = "<i18n>creating image</i18n> (mkisofs)"; break;
        case WriterSlot::kWriting: stateText = "<i18n>writing</i18n> (cdrecord)"; break;
        case WriterSlot::kFixating: stateText = "<i18n>fixating</i18n> (cdrecord)"; break;
        case WriterSlot::kVerifying: stateText = "<i18n>verifying</i18n>"; break;
        case WriterSlot::kReading: stateText = "<i18n>reading</i18n>"; break;
        // An unlisted state leaves the text empty and keeps the percentage.
        default: break;
        }
        t += "<tr>" + C + std::to_string(w.number) + E + C + esc(w.name.str()) + E + C + esc(w.media.str()) + E + C +
             stateText + E + C + last + E + "</tr>";
    }
    return new String(t);
}

String* Status::aboutPage() {
    Config* c = theConfig;
    std::string t =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
        "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
        "<title>Burnerd - <i18n>About</i18n></title>\n</head>\n<body>\n"
        "<table align=\"center\" cellpadding=\"4\">\n";
    t += "<tr><td align=\"center\"><h1>Burnerd Pro 2.7.3</h1></td></tr>\n";
    t += "<tr><td>This product includes software developed by the OpenSSL Project for use in the OpenSSL Toolkit "
         "(http://www.openssl.org/).</td></tr>\n";
    t += "<tr><td>This product includes cryptographic software written by Eric Young "
         "(eay&#64;cryptsoft.com).</td></tr>\n";
    t += "<tr><td>\n<table width=\"100%\">\n<tr><th><i18n>Translation</i18n></th></tr>\n<tr>" + C +
         "<i18n>Translator(s)</i18n>" + E + "</tr>\n</table>\n</td></tr>\n";
    t += "<tr><td>\n<table width=\"100%\">\n<tr><th><i18n>The local</i18n> Burnerd <i18n>uses</i18n></th></tr>\n";
    std::string cdrecord = c->cdrecordVersion.str();
    // A version text containing "dummy" links to the Burnerd home page instead of the cdrecord
    // one.
    t += toolRow(cdrecord.find("dummy") != std::string::npos ? kHomeBurnerd : kHomeCdrecord, cdrecord, "");
    // The optional tools get a row only when a version is known; cdrecord and mkisofs are listed
    // regardless.
    if (!c->dvdToolsVersion.isEmpty()) t += toolRow(kHomeDvdTools, "dvd+rw-tools", c->dvdToolsVersion.str());
    if (!c->mpg123Version.isEmpty()) t += toolRow(kHomeMpg123, "mpg123", c->mpg123Version.str());
    if (!c->ogg123Version.isEmpty()) t += toolRow(kHomeOgg123, "ogg123", c->ogg123Version.str());
    if (!c->soxVersion.isEmpty()) t += toolRow(kHomeSox, "sox", c->soxVersion.str());
    t += toolRow(kHomeMkisofs, c->mkisofsVersion.str(), "");
    t += "</table>\n</td></tr>\n</table>\n</body>\n</html>\n";
    return new String(t);
}

void Status::registerInserts() {
    // Adapts a builder to the insert table: the unique_ptr takes the new String and deletes it
    // once its text has been taken out, as the builders leave that to their caller.
    auto take = [](String* (*make)()) {
        return [make]() {
            std::unique_ptr<String> s(make());
            return s->str();
        };
    };
    PageInserts::set("<!-- connects -->", take(&Status::connectionsTable));
    PageInserts::set("<!-- sessions -->", take(&Status::sessionsTable));
    PageInserts::set("<!-- statistics -->", take(&Status::statistics));
    PageInserts::set("<!-- store -->", take(&Status::storeTable));
    PageInserts::set("<!-- writers -->", take(&Status::writersTable));
    PageInserts::set("/about.html", take(&Status::aboutPage));
}

// The history is read before the status server starts. The inserts are registered earlier still,
// so a page made in between shows whatever the ring holds by then.
void startStatus() {
    std::call_once(statusOnce, [] {
        theStatus = std::make_unique<Status>();
        Status::registerInserts();
        History::readSessionsHistory();
        // Port 0 means no status server. No pointer to the server is kept, as its loop is meant to
        // last as long as the process.
        if (theConfig->statusPortNo != 0) (new StatusServer())->start();
    });
}
