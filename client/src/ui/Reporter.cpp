/*
 * Keeps the state behind the progress display and writes changes in the form that mode_ asks for.
 * In the text modes job() updates one View per writer number, key 0 being the connection's own
 * line, and redraw() paints the upload line, the views and, while a view is queued, the writer
 * states. drawn_ counts the lines of the block on screen, so text printed in Terminal mode has to
 * clear the block first. Plain mode has no block and prints a line when a phase changes or a
 * percentage enters another ten. In Json mode job() returns before it touches the views.
 */
#include "ui/Reporter.h"

#include "protocol/Errors.h"
#include "ui/Json.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <cmath>
#include <ctime>
#include <regex>

namespace discloom {

namespace {

using Clock = std::chrono::steady_clock;

// Local time, 19 characters long for a four-digit year, so the buffer leaves room.
std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Falls back to 80 columns when f is no terminal or reports a width of 10 or less. redraw() asks
// again at each paint, so a resized window counts from the next one.
int terminalWidth(std::FILE* f) {
    winsize ws{};
    if (ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) return ws.ws_col;
    return 80;
}

// Cuts to at most width characters (UTF-8 aware) so a line never wraps.
std::string fitWidth(const std::string& s, int width) {
    int chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // UTF-8 continuation bytes (binary 10xxxxxx) are not counted, so the count goes up at the
        // first byte of a character and a cut never splits one.
        if ((c & 0xC0) != 0x80) {
            // The last column stays free: with width 80, the start of the 80th character ends the
            // line after 79. clearProgress() counts one screen row per line and would miss rows if
            // a line wrapped.
            if (chars == width - 1) return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

// The clamps keep both repeat counts from going negative, which std::string would take as a huge
// length. The fraction is dropped: 99% of 24 cells is 23.76, so 23 are filled and the bar is full
// at 100 alone.
std::string bar(double percent, int width) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    int filled = static_cast<int>(percent * width / 100.0);
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

// Maps a step text to the phase shown for it. An empty result means that the step starts no phase,
// and job() then prints it as a permanent line. render() compares phase names literally, so a
// changed wording has to change there too.
std::string phaseForStep(const std::string& step) {
    if (step == "writer reserved") return "waiting for a medium";
    if (step == "CD detected") return "medium detected";
    if (step == "blanking TOC") return "blanking";
    if (step == "making image") return "making image";
    if (step == "image ready") return "image ready";
    if (step == "cdrecord started" || step == "growisofs started") return "writing";
    if (step == "dvd-format started") return "formatting";
    if (step == "fixating") return "fixating";
    if (step == "verifying") return "verifying";
    return "";
}

// Writer 0 stands for no particular writer and gets no label.
std::string writerLabel(int writer) { return writer > 0 ? "writer " + std::to_string(writer) + ": " : ""; }

}  // namespace

// Picks the largest unit that gives at least 1, up to GiB: 1536 becomes "1.5 KiB", and 1024 GiB is
// still written in GiB.
std::string formatBytes(long long bytes) {
    char buf[32];
    if (bytes < 1024)
        std::snprintf(buf, sizeof buf, "%lld B", bytes);
    else if (bytes < 1024LL * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    else if (bytes < 1024LL * 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
    else
        std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    return buf;
}

// 3909 seconds give 1 hour, 65 % 60 = 5 minutes and 9 seconds, so "1:05:09"; 75 gives "1:15".
// Negative input becomes "0:00", which render() relies on once a reservation time has run out.
std::string formatDuration(long long s) {
    if (s < 0) s = 0;
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

Reporter::Reporter(OutputMode mode, bool verbose, std::FILE* out, std::FILE* err)
    : mode_(mode), verbose_(verbose), out_(out), err_(err) {}

// May still write to out_, so that stream has to stay open until the Reporter is gone. Neither
// stream is closed here.
Reporter::~Reporter() { clearProgress(); }

// Flushed after each object, so a script reading from a pipe gets it at once.
void Reporter::json(const std::string& object) {
    std::fputs(object.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

// Does nothing when no block is drawn, so callers need not check and may call it twice.
void Reporter::clearProgress() {
    if (mode_ != OutputMode::Terminal || drawn_ == 0) return;
    // Move to the first line of the block and clear it to the end.
    std::fputc('\r', out_);
    // The cursor rests on the last line of the block, so three lines mean two steps up. A single
    // line needs no move, and a count of 0 would be taken as 1 by terminals.
    if (drawn_ > 1) std::fprintf(out_, "\x1b[%dA", drawn_ - 1);
    std::fputs("\x1b[J", out_);
    std::fflush(out_);
    drawn_ = 0;
}

// Prints nothing in Json mode; callers with something to say there build their own object.
void Reporter::line(const std::string& text) {
    if (mode_ == OutputMode::Json) return;
    if (mode_ == OutputMode::Terminal) {
        clearProgress();
        std::fprintf(out_, "%s\n", printable(text, 2000).c_str());
        // Forced, because the block was just cleared and the time limit in redraw() could
        // otherwise leave it missing.
        redraw(true);
        return;
    }
    std::fprintf(out_, "%s %s\n", timestamp().c_str(), printable(text, 2000).c_str());
    std::fflush(out_);
}

void Reporter::message(const std::string& text) {
    if (mode_ == OutputMode::Json)
        json(JsonObject().add("event", "message").add("text", text).str());
    else
        line(text);
}

// The block is cleared even though the text goes to err_, since both streams may share one
// terminal. Json mode writes the warning twice: as text on err_ and as an object on out_.
void Reporter::warning(const std::string& text) {
    clearProgress();
    std::fprintf(err_, "discloom: warning: %s\n", printable(text, 2000).c_str());
    std::fflush(err_);
    if (mode_ == OutputMode::Json) json(JsonObject().add("event", "warning").add("text", text).str());
    redraw(true);
}

// Unlike warning(), this does not repaint the block; it comes back with the next redraw.
void Reporter::error(const std::string& text) {
    clearProgress();
    std::fprintf(err_, "discloom: %s\n", printable(text, 2000).c_str());
    std::fflush(err_);
    if (mode_ == OutputMode::Json) json(JsonObject().add("event", "error").add("text", text).str());
}

void Reporter::trace(const std::string& text) {
    if (!verbose_) return;
    clearProgress();
    std::fprintf(err_, "%s\n", text.c_str());
    std::fflush(err_);
    redraw(true);
}

void Reporter::event(const std::string& name, const std::string& text) {
    if (mode_ == OutputMode::Json)
        json(JsonObject().add("event", name).add("text", text).str());
    else
        line(text);
}

// Json mode uses the fields and ignores plainText; the other modes do the reverse.
void Reporter::item(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& plainText) {
    if (mode_ == OutputMode::Json) {
        JsonObject o;
        o.add("event", kind);
        for (const auto& [k, v] : fields) o.add(k, v);
        json(o.str());
        return;
    }
    // Listings are data: no timestamps, so they can be piped.
    clearProgress();
    std::fprintf(out_, "%s\n", printable(plainText, 2000).c_str());
    std::fflush(out_);
}

// The counters are reset before line() is called, because its forced redraw already paints the
// upload line from them.
void Reporter::uploadStart(long long totalBytes, long files) {
    uploading_ = true;
    upTotal_ = totalBytes;
    upFiles_ = files;
    upDone_ = 0;
    upStart_ = Clock::now();
    // -100 / 10 is -10, a ten that no real percentage falls into, so the first progress call
    // prints a line even at 0%.
    upLastPlain_ = -100;
    if (mode_ == OutputMode::Json)
        json(JsonObject()
                 .add("event", "upload-start")
                 .add("bytes", static_cast<long long>(totalBytes))
                 .add("files", files)
                 .str());
    else
        line("uploading " + std::to_string(files) + (files == 1 ? " item, " : " items, ") + formatBytes(totalBytes));
}

void Reporter::uploadProgress(long long done, const std::string& current) {
    upDone_ = done;
    upCurrent_ = current;
    // An empty upload counts as complete, which also avoids dividing by zero.
    int pct = upTotal_ > 0 ? static_cast<int>(done * 100 / upTotal_) : 100;
    if (mode_ == OutputMode::Json) {
        json(JsonObject().add("event", "upload").add("done", done).add("total", upTotal_).add("file", current).str());
    } else if (mode_ == OutputMode::Plain) {
        // Prints when the tens digit changes: after 12%, 19% stays quiet and 20% prints. A jump
        // from 19% to 45% gives one line.
        if (pct / 10 != upLastPlain_ / 10) {
            upLastPlain_ = pct;
            line("upload " + std::to_string(pct) + "% (" + formatBytes(done) + " of " + formatBytes(upTotal_) + ")");
        }
    } else {
        redraw();
    }
}

void Reporter::uploadDone() {
    double secs = std::chrono::duration<double>(Clock::now() - upStart_).count();
    // Has to come before line(), whose forced redraw would otherwise paint the upload line again.
    uploading_ = false;
    clearProgress();
    if (mode_ == OutputMode::Json)
        json(JsonObject().add("event", "upload-done").add("bytes", upDone_).add("seconds", secs).str());
    else
        line("upload complete: " + formatBytes(upDone_) + " in " + formatDuration(static_cast<long long>(secs)));
}

// Creates the view on first use, with the phase "waiting". References stay valid while other
// writers are added, since std::map does not move its entries.
Reporter::View& Reporter::view(int writer) { return views_[writer]; }

void Reporter::setPhase(int writer, const std::string& phase) {
    View& v = view(writer);
    // A repeated phase leaves the clock running, so several queue positions in a row still show
    // the whole time waited.
    if (v.phase == phase) return;
    v.phase = phase;
    // A percentage below 0 means unknown: render() then draws no bar and plainProgress() prints
    // nothing.
    v.percent = -1;
    v.detail.clear();
    v.phaseStart = Clock::now();
    v.lastPlainPercent = -100;
    if (mode_ == OutputMode::Plain)
        line(writerLabel(writer) + phase);
    else
        redraw(true);  // every step is shown, however fast they follow
}

// Follows the rule of tens that uploadProgress() uses, but per writer. setPhase() resets
// lastPlainPercent, so a new phase prints its first value even if the old one ended in the same
// ten.
void Reporter::plainProgress(int writer, View& v) {
    if (mode_ != OutputMode::Plain || v.percent < 0) return;
    int p = static_cast<int>(v.percent);
    if (p / 10 != v.lastPlainPercent / 10) {
        v.lastPlainPercent = p;
        line(writerLabel(writer) + v.phase + " " + std::to_string(p) + "%" +
             (v.detail.empty() ? "" : " (" + v.detail + ")"));
    }
}

void Reporter::job(const JobEvent& ev) {
    using T = JobEvent::Type;
    // Events are passed on as they come, without a rate limit and without changing views_ or
    // writerStates_.
    if (mode_ == OutputMode::Json) {
        JsonObject o;
        o.add("event", "job");
        if (ev.writer > 0) o.add("writer", ev.writer);
        switch (ev.type) {
        case T::Step: o.add("kind", "step").add("text", ev.text); break;
        case T::Percent: o.add("kind", "progress").add("percent", ev.percent); break;
        case T::Rank: o.add("kind", "rank").add("ahead", ev.a); break;
        case T::Track: o.add("kind", "track").add("writtenMB", ev.a).add("totalMB", ev.b); break;
        case T::Capacity:
            o.add("kind", "capacity").add("totalKB", ev.a).add("freeKB", ev.b).add("afterKB", ev.c);
            break;
        case T::KBytes: o.add("kind", "kbytes").add("kbytes", ev.a); break;
        case T::Msinfo: o.add("kind", "msinfo").add("startKB", ev.a).add("nextKB", ev.b); break;
        case T::Counts: o.add("kind", ev.name).add("count", ev.a); break;
        case T::Info: o.add("kind", "info").add("text", ev.text); break;
        case T::Tool:
            // Leaves before json() is reached, so the object begun above is dropped.
            if (!verbose_) return;
            o.add("kind", "tool").add("text", ev.text);
            break;
        case T::WriterStatus:
            o.add("kind", "writer-status").add("entry", ev.a).add("name", ev.name).add("state", ev.state);
            if (ev.percent >= 0) o.add("percent", ev.percent);
            break;
        case T::Sector: o.add("kind", "sector").add("sector", ev.a); break;
        case T::DiscKey: o.add("kind", "status").add("code", ev.code).add("text", "disc carries a key"); break;
        // Takes the types not named above; a code other than 0 makes the event a "status",
        // otherwise it is a "hint".
        default: o.add("kind", ev.code ? "status" : "hint").add("code", ev.code).add("text", ev.text); break;
        }
        json(o.str());
        return;
    }

    int w = ev.writer;
    switch (ev.type) {
    case T::Step: {
        std::string phase = phaseForStep(ev.text);
        if (!phase.empty()) {
            // Once a worker holds a writer, the connection's own queue line is over.
            if (w > 0 && ev.text == "writer reserved") {
                // The view goes only if it is still in a waiting phase; "waiting" is what a view
                // has before its first step.
                auto own = views_.find(0);
                if (own != views_.end() &&
                    (own->second.phase == "waiting in the queue" || own->second.phase == "waiting"))
                    views_.erase(own);
            }
            long pending = views_[w].reserveSeconds;
            setPhase(w, phase);
            if (ev.text == "writer reserved") view(w).reserveSeconds = pending;
        } else {
            line(writerLabel(w) + ev.text);
        }
        break;
    }
    case T::Percent: {
        View& v = view(w);
        v.percent = ev.percent;
        plainProgress(w, v);
        break;
    }
    case T::Rank:
        // setPhase() comes first because a change of phase clears the detail set on the next line.
        setPhase(w, "waiting in the queue");
        view(w).detail = ev.a == 1 ? "1 job ahead" : std::to_string(ev.a) + " jobs ahead";
        if (mode_ == OutputMode::Plain) line("waiting in the queue: " + view(w).detail);
        break;
    case T::Track: {
        View& v = view(w);
        v.detail = std::to_string(ev.a) + " of " + std::to_string(ev.b) + " MB";
        // 350 of 700 MB gives 50; a total of 0 counts as finished. The detail is set before
        // plainProgress() because that prints it too.
        v.percent = ev.b > 0 ? ev.a * 100.0 / ev.b : 100;
        plainProgress(w, v);
        break;
    }
    case T::Capacity:
        if (verbose_)
            line(writerLabel(w) + "disc capacity " + formatBytes(ev.a * 1024) + ", free " + formatBytes(ev.b * 1024) +
                 ", free after writing " + formatBytes(ev.c * 1024));
        break;
    case T::KBytes: view(w).detail = formatBytes(ev.a * 1024LL) + " written"; break;
    case T::Msinfo:
        if (verbose_)
            line(writerLabel(w) + "previous session at " + std::to_string(ev.a) + " KB, next at " +
                 std::to_string(ev.b) + " KB");
        break;
    case T::Counts: line("session holds " + std::to_string(ev.a) + " " + ev.name); break;
    case T::Info: {
        if (ev.text.empty()) break;
        // The request to insert a medium often names the reservation time.
        static const std::regex minutes("([0-9]+) ?min", std::regex::icase);
        std::smatch m;
        // "Insert a disc within 15 min" stores 15 * 60 = 900 seconds, which render() counts down
        // while the writer waits for a medium. The first number followed by "min" is taken, in
        // either case and with at most one space between.
        if (std::regex_search(ev.text, m, minutes)) view(w).reserveSeconds = std::stol(m[1]) * 60;
        line(writerLabel(w) + ev.text);
        break;
    }
    case T::Hint: line(writerLabel(w) + ev.text); break;
    case T::Tool:
        if (verbose_) line(writerLabel(w) + ev.text);
        break;
    case T::WriterStatus: {
        // A percentage takes precedence over the time left of a reservation. The writer is named
        // by ev.a here, not by ev.writer.
        std::string st = ev.state.empty() ? ev.text : ev.state;
        if (ev.percent >= 0)
            st += " " + std::to_string(static_cast<int>(ev.percent)) + "%";
        else if (ev.state == "reserved")
            st += " (" + formatDuration(ev.b) + " left)";
        std::string text = "writer " + std::to_string(ev.a) + " " + ev.name + ": " + st;
        // A later status of the same writer replaces this text. redraw() lists the texts below the
        // views while a job is queued.
        writerStates_[ev.a] = text;
        if (verbose_ && mode_ == OutputMode::Plain) line(text);
        break;
    }
    case T::CopyDone: line(writerLabel(w) + ev.text); break;
    case T::Cancelled: line(writerLabel(w) + "cancelled"); break;
    case T::CopyFailed: line(writerLabel(w) + "copy failed: " + ev.text); break;
    case T::Sector: {
        View& v = view(w);
        // setPhase() would clear the detail, so it runs before the detail is set; v still refers
        // to the same view afterwards.
        if (v.phase != "receiving image") setPhase(w, "receiving image");
        // Sectors hold 2048 bytes: 512 of them show as "1.0 MiB received".
        v.detail = formatBytes(ev.a * 2048LL) + " received";
        break;
    }
    case T::FileMarker: break;
    case T::Md5:
        if (verbose_) line("md5 " + ev.text);
        break;
    case T::Md5Progress: break;
    case T::MediumRefused: line(writerLabel(w) + "medium refused: " + ev.text); break;
    case T::DiscKey: line(writerLabel(w) + "the disc carries a key"); break;
    case T::OtherStatus: line(writerLabel(w) + std::to_string(ev.code) + " " + ev.text); break;
    }
    // Shows events that only changed a view. Within 100 ms of the last paint nothing is drawn, and
    // a later event or tick() catches up.
    redraw();
}

void Reporter::question(const std::string& text, const std::string& answer, int writer) {
    if (mode_ == OutputMode::Json)
        json(JsonObject().add("event", "question").add("text", text).add("answer", answer).add("writer", writer).str());
    else
        line(writerLabel(writer) + text + " -> " + answer);
}

void Reporter::result(bool ok, const std::string& text) {
    clearProgress();
    // Emptied before line() is called, so that its forced redraw finds no view to paint again.
    // Outside Json mode a failed result prints no text here.
    views_.clear();
    writerStates_.clear();
    if (mode_ == OutputMode::Json)
        json(JsonObject().add("event", "done").add("ok", ok).add("text", text).str());
    else if (ok)
        line(text.empty() ? "done" : text);
}

std::string Reporter::render(int writer, const View& v) const {
    std::string s = writerLabel(writer) + v.phase;
    long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - v.phaseStart).count();
    if (v.percent >= 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " %3d%%", static_cast<int>(v.percent));
        s += " " + bar(v.percent, 24) + buf;
        // Assumes an even pace: 25% after 60 seconds leaves 60 * 75 / 25 = 180 seconds, shown as
        // "3:00 left". Up to 1% no estimate is given, as it would rest on too little progress.
        if (v.percent > 1 && v.percent < 100) {
            long long left = static_cast<long long>(elapsed * (100 - v.percent) / v.percent);
            s += " " + formatDuration(left) + " left";
        }
    }
    if (!v.detail.empty()) s += "  " + v.detail;
    if (v.phase == "waiting for a medium") {
        // Counts down when the reservation time is known, otherwise counts up from the start of
        // the phase.
        if (v.reserveSeconds > 0)
            s += "  " + formatDuration(v.reserveSeconds - elapsed) + " left to insert it";
        else
            s += "  " + formatDuration(elapsed);
    } else if (v.phase == "waiting in the queue") {
        s += "  " + formatDuration(elapsed);
    }
    return s;
}

void Reporter::redraw(bool force) {
    if (mode_ != OutputMode::Terminal) return;
    auto now = Clock::now();
    // Limits painting to ten times a second, however fast events arrive.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    std::vector<std::string> lines;
    if (uploading_) {
        double secs = std::chrono::duration<double>(now - upStart_).count();
        // The average rate since the start, held at 0 for the first 0.2 seconds so that a tiny
        // divisor gives no wild figure. 10 of 40 MiB after 5 seconds is 2 MiB/s, so "0:15 left".
        double rate = secs > 0.2 ? upDone_ / secs : 0;
        double pct = upTotal_ > 0 ? upDone_ * 100.0 / upTotal_ : 100;
        std::string s = "upload " + bar(pct, 24);
        char buf[16];
        std::snprintf(buf, sizeof buf, " %3d%% ", static_cast<int>(pct));
        s += buf + formatBytes(upDone_) + "/" + formatBytes(upTotal_);
        if (rate > 0) {
            s += " " + formatBytes(static_cast<long long>(rate)) + "/s";
            s += " " + formatDuration(static_cast<long long>((upTotal_ - upDone_) / rate)) + " left";
        }
        if (!upCurrent_.empty()) s += "  " + upCurrent_;
        lines.push_back(s);
    }
    bool queued = false;
    for (const auto& [w, v] : views_) {
        lines.push_back(render(w, v));
        queued = queued || v.phase == "waiting in the queue";
    }
    if (queued)
        for (const auto& [n, text] : writerStates_) lines.push_back("  " + text);
    int width = terminalWidth(out_);
    // Has to run while drawn_ still holds the size of the previous block.
    clearProgress();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::fputs(fitWidth(lines[i], width).c_str(), out_);
        // No line end after the last line: the cursor stays on it, which clearProgress() counts on
        // when it moves up.
        if (i + 1 < lines.size()) std::fputc('\n', out_);
    }
    std::fflush(out_);
    drawn_ = static_cast<int>(lines.size());
}

}  // namespace discloom
