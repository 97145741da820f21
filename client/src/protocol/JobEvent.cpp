/*
 * Gives meaning to a line that parseServerLine has already split, turning it into a JobEvent.
 * interpretLine picks a path by the kind of line: hints are told apart by their text, statuses by
 * their code, and Info and tool lines only have their text copied. Writer status lines get a
 * parser of their own because a free-form name stands in the middle. A line that should carry
 * numbers and does not ends in malformed(), which throws, so a half-filled event never reaches the
 * caller. Nothing is kept between lines.
 */
#include "protocol/JobEvent.h"

#include "protocol/Errors.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace discloom {

namespace {

// Compared with the whole hint text, byte for byte. A text that differs in a single character is
// no error; it goes on to the other hint forms and normally ends up as a plain Hint.
constexpr std::array<const char*, 15> kSteps = {
    "writer reserved",
    "CD detected",
    "blanking TOC",
    "making image",
    "image ready",
    "cdrecord started",
    "fixating",
    "CD was closed",
    "verifying",
    "growisofs started",
    "dvd-format started",
    "reserving and burning offline",
    "burning offline",
    "Medium detected. Reading TOC...",
    "Medium not empty. Reading user ID...",
};

// Searched as endings of the text before a percentage, not as single words, because "creating
// image" holds a blank itself.
constexpr std::array<const char*, 8> kStates = {
    "free", "reserved", "blanking", "creating image", "writing", "fixating", "verifying", "reading",
};

// Callers use the parsed fields right after their check, without an else branch, so this must not
// return.
[[noreturn]] void malformed(const ServerLine& line) {
    // Rebuilt from the split parts, so a writer prefix that was taken off does not show up in the
    // message.
    std::string shown = line.word + (line.text.empty() ? "" : " " + line.text);
    throw ProtocolError("malformed line from the server: \"" + printable(shown) + "\"");
}

// Reads a whole decimal integer; false when text is not one.
bool readLong(const std::string& text, long& out) {
    if (text.empty()) return false;
    // strtol reports overflow only through errno and leaves it alone on success, so it has to be
    // cleared first. Leading blanks and a sign are accepted, and callers that need a positive
    // number check that themselves.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

bool readDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod also accepts the text "nan"; NaN is the one value that differs from itself, so the
    // last test rejects it.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v != v) return false;
    out = v;
    return true;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The step texts are tried first, then the forms with numbers. Most keywords are tested with their
// blank, so "ranking" stays a plain Hint, while a bare "rank" counts as a rank line without its
// number and is malformed.
void interpretHint(const ServerLine& line, JobEvent& ev) {
    const std::string& t = line.text;
    ev.text = t;
    if (isStepText(t)) {
        ev.type = JobEvent::Type::Step;
    } else if (startsWith(t, "percentDone")) {
        // The keyword takes positions 0 to 10 and the blank position 11, so the number starts at
        // 12 and the shortest valid text has 13 characters. "percentDone 42.5" gives 42.5.
        if (t.size() < 13 || t[11] != ' ' || !readDouble(t.substr(12), ev.percent)) malformed(line);
        ev.type = JobEvent::Type::Percent;
    } else if (t == "rank" || startsWith(t, "rank ")) {
        if (t.size() < 6 || !readLong(t.substr(5), ev.a)) malformed(line);
        ev.type = JobEvent::Type::Rank;
    } else if (startsWith(t, "Track ")) {
        int track = 0, w = 0, total = 0, n = 0;
        // %n stores how many characters were used and does not count in the result of sscanf.
        // Comparing it with the length rejects trailing text: "Track 01: 5 of 650" gives a = 5 and
        // b = 650, but the same line with " MB" added is malformed. The track number itself stays
        // only in ev.text.
        if (std::sscanf(t.c_str(), "Track %d: %d of %d%n", &track, &w, &total, &n) != 3 ||
            static_cast<std::size_t>(n) != t.size())
            malformed(line);
        ev.type = JobEvent::Type::Track;
        ev.a = w;
        ev.b = total;
    } else if (t == "capacity" || startsWith(t, "capacity ")) {
        long x = 0, y = 0, z = 0;
        int n = 0;
        if (std::sscanf(t.c_str(), "capacity %ld %ld %ld%n", &x, &y, &z, &n) != 3 ||
            static_cast<std::size_t>(n) != t.size())
            malformed(line);
        ev.type = JobEvent::Type::Capacity;
        ev.a = x, ev.b = y, ev.c = z;
    } else if (t == "KByte" || startsWith(t, "KByte ")) {
        if (t.size() < 7 || !readLong(t.substr(6), ev.a)) malformed(line);
        ev.type = JobEvent::Type::KBytes;
    } else if (t == "msinfo" || startsWith(t, "msinfo ")) {
        long x = 0, y = 0;
        int n = 0;
        if (std::sscanf(t.c_str(), "msinfo %ld %ld%n", &x, &y, &n) != 2 || static_cast<std::size_t>(n) != t.size())
            malformed(line);
        ev.type = JobEvent::Type::Msinfo;
        ev.a = x, ev.b = y;
    } else if (startsWith(t, "files ") || startsWith(t, "tracks ")) {
        // The word before the blank is kept as the name, since both forms share one type: "tracks
        // 12" gives name "tracks" and a = 12.
        auto blank = t.find(' ');
        if (!readLong(t.substr(blank + 1), ev.a)) malformed(line);
        ev.type = JobEvent::Type::Counts;
        ev.name = t.substr(0, blank);
    } else {
        ev.type = JobEvent::Type::Hint;
    }
}

bool endsWith(const std::string& s, const std::string& suffix) {
    // The size test must come first, because the unsigned subtraction would wrap for a text
    // shorter than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Checks only the form of three numbers with colons, not their ranges: "0:10:05" and "100:0:0"
// pass, "0:10" does not.
bool isClock(const std::string& s) {
    int h = 0, m = 0, sec = 0, n = 0;
    return std::sscanf(s.c_str(), "%d:%d:%d%n", &h, &m, &sec, &n) == 3 && static_cast<std::size_t>(n) == s.size();
}

// Tries three endings in turn: " free", a percentage, a clock time. With "1 My free writer writing
// 42%" the entry is 1, the name "My free writer", the state "writing" and the percentage 42. When
// no ending fits, the state stays empty and the name is everything after the entry number.
void interpretWriterStatus(const ServerLine& line, JobEvent& ev) {
    // "<entry> <name> <state>": the name may hold blanks (and even state
    // words), so the state is recognised from the end of the line.
    const std::string& t = line.text;
    auto blank = t.find(' ');
    if (blank == std::string::npos || !readLong(t.substr(0, blank), ev.a) || ev.a <= 0) malformed(line);
    std::string rest = t.substr(blank + 1);
    // Marks "no percentage", so that a real 0% can be told from a missing one.
    ev.percent = -1;
    ev.name = rest;
    if (endsWith(rest, " free")) {
        ev.state = "free";
        ev.name = rest.substr(0, rest.size() - 5);
        return;
    }
    auto last = rest.rfind(' ');
    if (last == std::string::npos) return;
    std::string tail = rest.substr(last + 1);
    std::string head = rest.substr(0, last);
    if (!tail.empty() && tail.back() == '%') {
        double p = 0;
        if (!readDouble(tail.substr(0, tail.size() - 1), p)) return;
        for (const char* s : kStates) {
            std::string needle = std::string(" ") + s;
            if (endsWith(head, needle)) {
                ev.state = s;
                ev.percent = p;
                ev.name = head.substr(0, head.size() - needle.size());
                return;
            }
        }
        // A percentage after an unknown state is still kept; the state word then remains part of
        // the name.
        ev.percent = p;
        ev.name = head;
        return;
    }
    if (isClock(tail)) {
        // "reserved" possibly followed by " by user@host".
        auto pos = head.rfind(" reserved");
        if (pos != std::string::npos) {
            std::string after = head.substr(pos + 9);
            // Anything else after the word means that it belongs to the name. "2 Top reserved by
            // ann@host 0:10:05" gives name "Top" and b = 605 seconds; who holds the writer is left
            // in ev.text only.
            if (after.empty() || after.rfind(" by ", 0) == 0) {
                ev.state = "reserved";
                ev.name = head.substr(0, pos);
                ev.text = t;
                long h = 0, m = 0, sec = 0;
                std::sscanf(tail.c_str(), "%ld:%ld:%ld", &h, &m, &sec);
                ev.b = h * 3600 + m * 60 + sec;  // reservation time left
                return;
            }
        }
    }
}

void interpretStatus(const ServerLine& line, JobEvent& ev) {
    const std::string& t = line.text;
    // Code and text are set for every status, also for those without a case of their own, because
    // questionFor reads both.
    ev.code = line.code;
    ev.text = t;
    switch (line.code) {
    case 101: ev.type = JobEvent::Type::CopyDone; break;
    case 199:
        ev.type = JobEvent::Type::WriterStatus;
        interpretWriterStatus(line, ev);
        break;
    case 300: ev.type = JobEvent::Type::Cancelled; break;
    case 401: ev.type = JobEvent::Type::CopyFailed; break;
    case 701:
        if (!startsWith(t, "sector ") || !readLong(t.substr(7), ev.a) || ev.a <= 0) malformed(line);
        ev.type = JobEvent::Type::Sector;
        break;
    case 702: {
        auto blank = t.find(' ');
        // The number is the file size in bytes, which ImageDownload compares with its own record.
        // The name must not be empty and stays encoded here.
        if (blank == std::string::npos || !readLong(t.substr(0, blank), ev.a) || ev.a <= 0 || blank + 1 >= t.size())
            malformed(line);
        ev.name = t.substr(blank + 1);
        ev.type = JobEvent::Type::FileMarker;
        break;
    }
    case 710: ev.type = JobEvent::Type::Md5; break;
    case 711: {
        int n = 0;
        long kb = 0;
        // "1024 MB" also converts one number, but the scan stops before %n, so n stays 0 and the
        // length test rejects the line.
        if (std::sscanf(t.c_str(), "%ld KB%n", &kb, &n) != 1 || static_cast<std::size_t>(n) != t.size())
            malformed(line);
        ev.a = kb;
        ev.type = JobEvent::Type::Md5Progress;
        break;
    }
    case 900:
    case 901:
    case 902:
    case 904:
    case 905: ev.type = JobEvent::Type::MediumRefused; break;
    // Kept apart from its neighbours because it asks for no decision: questionFor only looks at
    // MediumRefused.
    case 903: ev.type = JobEvent::Type::DiscKey; break;
    default: ev.type = JobEvent::Type::OtherStatus; break;
    }
}

}  // namespace

bool isStepText(const std::string& text) {
    for (const char* s : kSteps)
        if (text == s) return true;
    return false;
}

// The two reply kinds reach the default branch and throw, so a caller has to sort out replies with
// isReply() first, as JobRunner::run does.
JobEvent interpretLine(const ServerLine& line) {
    JobEvent ev;
    ev.writer = line.writer;
    switch (line.kind) {
    case ServerLine::Kind::Hint: interpretHint(line, ev); break;
    case ServerLine::Kind::Info:
        ev.type = JobEvent::Type::Info;
        ev.text = line.text;
        break;
    case ServerLine::Kind::ToolOutput:
        ev.type = JobEvent::Type::Tool;
        ev.text = line.text;
        break;
    case ServerLine::Kind::Status: interpretStatus(line, ev); break;
    default: throw ProtocolError("a reply line is not a job message");
    }
    return ev;
}

}  // namespace discloom
