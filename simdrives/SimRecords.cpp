/*
 * Turns drives and media into "key=value" text and back, and answers questions about medium types,
 * capacity and speeds. Both parsers feed each line through one shared splitter to a handler that
 * fills the record, and malformed input ends in a std::runtime_error. What the serializers write
 * must stay in step with what the parsers split on: line feeds between entries, blanks within
 * speeds and faults, and '|' within tracks.
 */
#include "SimRecords.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

// parseMedium rejects a type that is not listed here. The prefixes matter too, since isDVD and
// isBD go by them.
const char* const kTypes[] = {"CD-ROM", "CD-R",    "CD-RW",    "DVD-ROM", "DVD-R", "DVD-RW", "DVD+R",
                              "DVD+RW", "DVD-RAM", "DVD+R_DL", "BD-ROM",  "BD-R",  "BD-RE",  "BD-R_DL"};

// Accepts a value only when strtol consumes all of it, so "12x" throws. The empty string needs its
// own test because strtol stops at its end and returns 0, and errno is cleared first because
// strtol sets it on overflow but does not reset it.
long toLong(const std::string& v, const std::string& key) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || errno != 0 || *end != '\0') throw std::runtime_error("bad number for " + key + ": '" + v + "'");
    return n;
}

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Values may hold blanks but never line feeds; titles are the only free text.
std::string clean(const std::string& s) {
    // The '|' is replaced as well because it separates the fields of a track: a title "A|B" would
    // give eight fields and make the line unreadable.
    std::string r = s;
    for (char& c : r)
        if (c == '\n' || c == '\r' || c == '|') c = ' ';
    return r;
}

// Calls f in the order of the lines, which keeps repeated keys in sequence. The split is at the
// first '=', so "vendor=a=b" gives the value "a=b".
template <class F>
void eachLine(const std::string& text, F f) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error("bad state line: " + line);
        f(line.substr(0, eq), line.substr(eq + 1));
    }
}

}  // namespace

bool knownMediumType(const std::string& type) {
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

bool isDVD(const std::string& type) { return type.rfind("DVD", 0) == 0; }

bool isBD(const std::string& type) { return type.rfind("BD-", 0) == 0; }

bool isDVDorBD(const std::string& type) { return isDVD(type) || isBD(type); }

bool isRewritable(const std::string& type) {
    return type == "CD-RW" || type == "DVD-RW" || type == "DVD+RW" || type == "DVD-RAM" || type == "BD-RE";
}

// Counts 2048-byte blocks. The two-layer types are tested first because they also match the DVD
// and BD prefixes below.
long defaultCapacity(const std::string& type) {
    if (type == "DVD+R_DL") return 4173824;
    if (type == "BD-R_DL") return 24438784;
    if (isBD(type)) return 12219392;
    if (type == "DVD-RAM") return 2236704;
    if (isDVD(type)) return 2295104;
    return 359849;  // 80 minutes
}

// The highest session number in use, not a count of distinct ones; 0 without tracks.
int Medium::sessionCount() const {
    int n = 0;
    for (const auto& t : tracks) n = std::max(n, t.session);
    return n;
}

// Takes the first match in list order, so the tracks of a session must be stored by ascending
// start.
long Medium::lastSessionStart() const {
    int last = sessionCount();
    for (const auto& t : tracks)
        if (t.session == last) return t.start;
    return 0;
}

// The furthest track end, not the sum of lengths, so gaps count as used: tracks at 0 with 100
// blocks and at 11500 with 200 give 11700.
long Medium::usedBlocks() const {
    long end = 0;
    for (const auto& t : tracks) end = std::max(end, t.start + t.blocks);
    return end;
}

// The status overrides the numbers: a blank medium offers its full capacity whatever nextWritable
// holds. Otherwise a capacity of 359849 with nextWritable at 20000 leaves 339849.
long Medium::freeBlocks() const {
    if (status == "complete" || status == "damaged") return 0;
    if (status == "blank") return capacity;
    return std::max(0L, capacity - nextWritable);
}

// Narrower than isRewritable: CD-RW is left out, and DVD-RW counts only once it is formatted.
bool Medium::overwritable() const {
    return type == "DVD+RW" || type == "DVD-RAM" || type == "BD-RE" || (type == "DVD-RW" && formatted);
}

const std::vector<std::pair<std::string, std::string>>& faultNames() {
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"nomedium", "TEST UNIT READY reports no medium although one is in the tray"},
        {"traystuck", "the tray does not open on eject"},
        {"becomingready", "TEST UNIT READY reports that the drive is becoming ready"},
        {"writeerror", "writing fails with a medium error at PARAM percent (default 50)"},
        {"pca", "the power calibration fails when writing starts"},
        {"nofit", "the data is reported not to fit on the medium"},
        {"slowfix", "fixation takes PARAM simulated seconds (default 900)"},
        {"vanish", "the device vanishes: No such device or address"},
        {"hang", "the tool stops answering for PARAM real seconds (default 3600)"},
        {"changebyte",
         "the write records one byte of its data changed: at byte PARAM of the write, or "
         "with PARAM 0 in the middle of the first file of the root directory"},
    };
    return names;
}

bool Drive::reads(const std::string& t) const { return maxReadSpeed(t) > 0; }

bool Drive::writes(const std::string& t) const { return maxWriteSpeed(t) > 0; }

// Write speeds are looked up by the exact type, and a missing entry gives the same 0 as one that
// forbids writing.
int Drive::maxWriteSpeed(const std::string& t) const {
    auto it = writeSpeeds.find(t);
    return it == writeSpeeds.end() ? 0 : it->second;
}

// Read speeds are kept per family, so one "DVD:16" entry covers DVD-R and DVD+RW alike. A type
// with neither prefix falls to "CD".
int Drive::maxReadSpeed(const std::string& t) const {
    auto it = readSpeeds.find(isBD(t) ? "BD" : isDVD(t) ? "DVD" : "CD");
    return it == readSpeeds.end() ? 0 : it->second;
}

// Reads entries such as "CD-R:48 DVD-R:16", split at the last colon. A repeated type keeps its
// last speed, and empty text gives an empty map.
std::map<std::string, int> parseSpeeds(const std::string& text) {
    std::map<std::string, int> m;
    for (const auto& w : words(text)) {
        auto c = w.rfind(':');
        if (c == std::string::npos || c == 0) throw std::runtime_error("bad speed entry: " + w);
        std::string type = w.substr(0, c);
        long v = toLong(w.substr(c + 1), type);
        if (v < 0 || v > 1000) throw std::runtime_error("bad speed for " + type);
        m[type] = static_cast<int>(v);
    }
    return m;
}

// The inverse of parseSpeeds. The map is sorted by key, so equal speeds give equal text.
std::string formatSpeeds(const std::map<std::string, int>& speeds) {
    std::string s;
    for (const auto& [k, v] : speeds) {
        if (!s.empty()) s += ' ';
        s += k + ":" + std::to_string(v);
    }
    return s;
}

// Times are stored as whole milliseconds, so 1.2345 seconds becomes 1234; parseDrive divides by
// 1000 again. List entries get one line each, in order.
std::string serialize(const Drive& d) {
    std::ostringstream o;
    o << "index=" << d.index << "\n"
      << "address=" << d.address << "\n"
      << "device=" << d.device << "\n"
      << "vendor=" << clean(d.vendor) << "\n"
      << "product=" << clean(d.product) << "\n"
      << "revision=" << clean(d.revision) << "\n"
      << "read=" << formatSpeeds(d.readSpeeds) << "\n"
      << "write=" << formatSpeeds(d.writeSpeeds) << "\n"
      << "tray=" << (d.trayOpen ? "open" : "closed") << "\n"
      << "trayOpenedAt=" << static_cast<long long>(d.trayOpenedAt * 1000) << "\n"
      << "medium=" << d.medium << "\n"
      << "autoloader=" << (d.autoloader ? 1 : 0) << "\n"
      << "autoclose=" << static_cast<long long>(d.autocloseSeconds * 1000) << "\n";
    for (const auto& s : d.stack) o << "stack=" << s << "\n";
    for (const auto& s : d.output) o << "output=" << s << "\n";
    // An empty tool is written as "*" because an empty word would vanish between the blanks and
    // leave three words where parseDrive demands four.
    for (const auto& f : d.faults)
        o << "fault=" << f.name << " " << (f.tool.empty() ? "*" : f.tool) << " " << f.count << " " << f.param << "\n";
    return o.str();
}

// A key that is absent leaves the default of its field. Repeated stack, output and fault lines
// append, while for the other keys the last line wins.
Drive parseDrive(const std::string& text) {
    Drive d;
    eachLine(text, [&](const std::string& k, const std::string& v) {
        if (k == "index")
            d.index = static_cast<int>(toLong(v, k));
        else if (k == "address")
            d.address = v;
        else if (k == "device")
            d.device = v;
        else if (k == "vendor")
            d.vendor = v;
        else if (k == "product")
            d.product = v;
        else if (k == "revision")
            d.revision = v;
        else if (k == "read")
            d.readSpeeds = parseSpeeds(v);
        else if (k == "write")
            d.writeSpeeds = parseSpeeds(v);
        else if (k == "tray")
            d.trayOpen = (v == "open");
        else if (k == "trayOpenedAt")
            d.trayOpenedAt = toLong(v, k) / 1000.0;
        else if (k == "medium")
            d.medium = v;
        else if (k == "autoloader")
            d.autoloader = toLong(v, k) != 0;
        else if (k == "autoclose")
            d.autocloseSeconds = toLong(v, k) / 1000.0;
        else if (k == "stack")
            d.stack.push_back(v);
        else if (k == "output")
            d.output.push_back(v);
        else if (k == "fault") {
            auto w = words(v);
            if (w.size() != 4) throw std::runtime_error("bad fault line: " + v);
            Fault f;
            f.name = w[0];
            f.tool = w[1] == "*" ? "" : w[1];
            f.count = static_cast<int>(toLong(w[2], k));
            f.param = toLong(w[3], k);
            d.faults.push_back(f);
        }
        // Unknown keys are left out, so newer state files still load.
    });
    return d;
}

// A track takes seven fields on one line, for example "track=1|0|300|audio|705600|Song|Band":
// session, start, blocks, kind, bytes, title, performer. parseMedium reads them by position.
std::string serialize(const Medium& m) {
    std::ostringstream o;
    o << "name=" << m.name << "\n"
      << "type=" << m.type << "\n"
      << "capacity=" << m.capacity << "\n"
      << "status=" << m.status << "\n"
      << "formatted=" << (m.formatted ? 1 : 0) << "\n"
      << "nextWritable=" << m.nextWritable << "\n";
    for (const auto& t : m.tracks)
        o << "track=" << t.session << "|" << t.start << "|" << t.blocks << "|" << (t.audio ? "audio" : "data") << "|"
          << t.bytes << "|" << clean(t.title) << "|" << clean(t.performer) << "\n";
    return o.str();
}

Medium parseMedium(const std::string& text) {
    Medium m;
    eachLine(text, [&](const std::string& k, const std::string& v) {
        if (k == "name")
            m.name = v;
        else if (k == "type")
            m.type = v;
        else if (k == "capacity")
            m.capacity = toLong(v, k);
        else if (k == "status")
            m.status = v;
        else if (k == "formatted")
            m.formatted = toLong(v, k) != 0;
        else if (k == "nextWritable")
            m.nextWritable = toLong(v, k);
        else if (k == "track") {
            std::vector<std::string> f;
            std::string cur;
            // Split by hand so that empty fields survive: a data track without title and performer
            // ends in "||" and still counts seven.
            for (char c : v) {
                if (c == '|') {
                    f.push_back(cur);
                    cur.clear();
                } else
                    cur += c;
            }
            // No '|' follows the last field, so the performer is added after the loop.
            f.push_back(cur);
            if (f.size() != 7) throw std::runtime_error("bad track line: " + v);
            Track t;
            t.session = static_cast<int>(toLong(f[0], k));
            t.start = toLong(f[1], k);
            t.blocks = toLong(f[2], k);
            t.audio = f[3] == "audio";
            t.bytes = toLong(f[4], k);
            t.title = f[5];
            t.performer = f[6];
            m.tracks.push_back(t);
        }
    });
    // Checked after all lines are read, so the type may stand anywhere in the text.
    if (!knownMediumType(m.type)) throw std::runtime_error("unknown medium type " + m.type);
    return m;
}

}  // namespace sim
