// simdrive: the control command of the virtual drives. A person or a test
// creates drives, puts media in and takes them out, looks at what a disc
// holds and arms faults; the simulated tools then act on that state.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimStore.h"
#include "SimTool.h"

using namespace sim;

namespace {

// Changes and prints the stored state of the virtual drives, one command for each run. The command
// word picks a branch in run(), which holds the store's lock from before the first lookup until
// the command ends. Commands that change a drive follow one pattern: needDrive() gives a copy of
// the record, the copy is changed, and save() writes it back, so nothing is kept if a check fails
// before the save. Results go to stdout for scripts to pick up, complaints to stderr. Bad usage
// exits with 2, other failures with 1.
const char* const kUsage =
    "usage: simdrive [--dir DIR] COMMAND ...\n"
    "  list                                 drives, trays and media\n"
    "  create [--kind dvd|bd|cd|rom] [--address B,T,L] [--device FILE]   (default: /dev/scdN by bus order)\n"
    "         [--vendor V] [--product P] [--revision R]\n"
    "         [--read \"CD:48 DVD:16\"] [--write \"CD-R:48 CD-RW:24 ...\"]\n"
    "  delete DRIVE                         remove a drive (its medium goes to the shelf)\n"
    "  insert DRIVE TYPE [--blocks N]       a blank medium (CD-R, CD-RW, DVD-R, DVD-RW,\n"
    "                                       DVD+R, DVD+RW, DVD-RAM, DVD+R_DL, BD-R,\n"
    "                                       BD-RE, BD-R_DL)\n"
    "  insert DRIVE --image FILE [--type T] a written disc holding an ISO image (default CD-ROM)\n"
    "  insert DRIVE --medium NAME           a medium from the shelf\n"
    "  remove DRIVE [--discard]             take the medium out (printed: its shelf name)\n"
    "  open DRIVE | close DRIVE             move the tray\n"
    "  show DRIVE                           drive, medium, sessions and tracks\n"
    "  media                                the media on the shelf\n"
    "  image DRIVE                          path of the image file of the medium in the drive\n"
    "  read DRIVE [--track N]               data of the last session (or of one track) to stdout\n"
    "  fault DRIVE NAME [--tool T] [--count N] [--param P]   arm a fault (count -1: until cleared)\n"
    "  clear DRIVE [NAME]                   disarm faults\n"
    "  autoloader DRIVE on|off [--close SECONDS]\n"
    "  stack DRIVE TYPE [COUNT]             put blank media on the loader's stack\n"
    "  timescale [FACTOR]                   show or set the simulated time scale\n";

// Ends the process itself, so callers need no return after it and main's handler is not involved.
// An empty message prints just the help text.
[[noreturn]] void usage(const std::string& msg) {
    if (!msg.empty()) std::cerr << "simdrive: " << msg << "\n";
    std::cerr << kUsage;
    exit(2);
}

// Negative numbers pass, because a fault count of -1 has a meaning; callers check the range
// themselves. Trailing characters, an empty word and overflow end in usage().
long number(const std::string& s, const char* what) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno) usage(std::string("bad ") + what + ": '" + s + "'");
    return v;
}

// Options of the form --name value after the positional words.
struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;
    bool has(const std::string& k) const { return opt.count(k) != 0; }
    std::string get(const std::string& k, const std::string& def = "") const {
        auto it = opt.find(k);
        return it == opt.end() ? def : it->second;
    }
};

// An option that is not in flags takes the next word whatever it looks like, which is what lets
// "--count -1" work. A repeated option keeps its last value. Names are not checked here, so an
// option that a command does not ask for has no effect. A bare "--" counts as a positional word.
Args parse(int argc, char** argv, int from, const std::vector<std::string>& flags) {
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string w = argv[i];
        if (w.rfind("--", 0) == 0 && w.size() > 2) {
            std::string k = w.substr(2);
            bool isFlag = false;
            for (const auto& f : flags) isFlag = isFlag || f == k;
            if (isFlag) {
                a.opt[k] = "1";
            } else {
                if (i + 1 >= argc) usage("option " + w + " needs a value");
                a.opt[k] = argv[++i];
            }
        } else {
            a.pos.push_back(w);
        }
    }
    return a;
}

// A short run of digits is tried as a drive index first, and goes on to resolve() if no drive has
// that index. The limit of five digits keeps std::stoi within range. A word such as "0,1,0" holds
// commas and so goes straight to resolve(). The result is a copy: changes are lost unless the
// caller saves it.
Drive needDrive(const SimStore& s, const std::string& word) {
    bool digits = !word.empty() && word.size() < 6 && word.find_first_not_of("0123456789") == std::string::npos;
    if (digits)
        if (auto d = s.drive(std::stoi(word))) return *d;
    if (auto d = s.resolve(word)) return *d;
    throw std::runtime_error("no drive " + word);
}

// One line with tab-separated fields, used by both list and show. A medium that the drive names
// but the store cannot load is shown as "?" with its name, so the listing still works.
std::string describe(const SimStore& s, const Drive& d) {
    std::string m = "-";
    if (!d.medium.empty()) {
        auto med = s.medium(d.medium);
        m = med ? med->type + " " + med->status + " (" + med->name + ")" : "? (" + d.medium + ")";
    }
    char buf[512];
    // snprintf cuts a line that is longer than the buffer. The temporary strings behind the
    // c_str() calls live until the end of this statement, so they must stay inside the call.
    snprintf(buf, sizeof buf, "%d\t%s\t%s\t%s %s %s\ttray %s\t%s%s", d.index, d.address.c_str(),
             s.deviceFile(d).c_str(), d.vendor.c_str(), d.product.c_str(), d.revision.c_str(),
             d.trayOpen ? "open" : "closed", m.c_str(),
             d.autoloader ? ("\tautoloader, " + std::to_string(d.stack.size()) + " waiting").c_str() : "");
    return buf;
}

int cmdCreate(const SimStore& s, const Args& a) {
    auto all = s.drives();
    Drive d;
    d.index = 0;
    // One above the highest index in use, so gaps are not filled: with drives 0 and 2 the new one
    // is 3, and with none it is 0.
    for (const auto& x : all) d.index = std::max(d.index, x.index + 1);
    // The kind only sets defaults; --product, --read and --write replace them further down.
    std::string kind = a.get("kind", "dvd");
    if (kind == "dvd") {
        d.product = "SIM DVD+-RW 16X";
        d.readSpeeds = {{"CD", 48}, {"DVD", 16}};
        d.writeSpeeds = {{"CD-R", 48},  {"CD-RW", 24}, {"DVD-R", 16},   {"DVD-RW", 6},
                         {"DVD+R", 16}, {"DVD+RW", 8}, {"DVD+R_DL", 8}, {"DVD-RAM", 5}};
    } else if (kind == "bd") {
        d.product = "SIM BD-RE 12X";
        d.readSpeeds = {{"CD", 48}, {"DVD", 16}, {"BD", 12}};
        d.writeSpeeds = {{"CD-R", 48},    {"CD-RW", 24},  {"DVD-R", 16}, {"DVD-RW", 6}, {"DVD+R", 16}, {"DVD+RW", 8},
                         {"DVD+R_DL", 8}, {"DVD-RAM", 5}, {"BD-R", 12},  {"BD-RE", 2},  {"BD-R_DL", 8}};
    } else if (kind == "cd") {
        d.product = "SIM CD-RW 48X";
        d.readSpeeds = {{"CD", 48}};
        d.writeSpeeds = {{"CD-R", 48}, {"CD-RW", 24}};
    } else if (kind == "rom") {
        d.product = "SIM CD-ROM 52X";
        d.readSpeeds = {{"CD", 52}};
    } else {
        usage("unknown kind " + kind);
    }
    if (a.has("address")) {
        d.address = a.get("address");
    } else {
        // The first free target, bus by bus.
        for (int b = 0; b < 10 && d.address.empty(); ++b)
            for (int t = 0; t < 8 && d.address.empty(); ++t) {
                std::string cand = std::to_string(b) + "," + std::to_string(t) + ",0";
                bool used = false;
                for (const auto& x : all) used = used || x.address == cand;
                if (!used) d.address = cand;
            }
        if (d.address.empty()) throw std::runtime_error("every SCSI target is taken");
    }
    d.device = a.get("device", "");
    d.vendor = a.get("vendor", d.vendor);
    d.product = a.get("product", d.product);
    d.revision = a.get("revision", d.revision);
    if (a.has("read")) d.readSpeeds = parseSpeeds(a.get("read"));
    if (a.has("write")) d.writeSpeeds = parseSpeeds(a.get("write"));
    // These are the widths of the vendor, product and revision fields in a SCSI INQUIRY reply.
    if (d.vendor.size() > 8 || d.product.size() > 16 || d.revision.size() > 4)
        throw std::runtime_error("vendor, product and revision hold at most 8, 16 and 4 characters");
    // sscanf alone would accept signs, blanks and trailing text. Letting through nothing but
    // digits and counting the commas closes that gap: "1,2,3x" fails in the loop, "1,2,3," on its
    // third comma, and "1,,3" because sscanf reads one number.
    int commas = 0;
    for (char c : d.address) {
        if (c == ',')
            ++commas;
        else if (!isdigit(static_cast<unsigned char>(c)))
            throw std::runtime_error("bad address " + d.address);
    }
    int bus = -1, target = -1, lun = -1;
    if (commas != 2 || sscanf(d.address.c_str(), "%d,%d,%d", &bus, &target, &lun) != 3 || bus > 9 || target > 7 ||
        lun > 7)
        throw std::runtime_error("an address is bus,target,lun with bus 0 to 9, target and lun 0 to 7");
    // An empty device is not compared, because several drives may leave it unset. This check also
    // covers an address given by the user, which the search above did not see.
    for (const auto& x : all)
        if (x.address == d.address || (!d.device.empty() && x.device == d.device))
            throw std::runtime_error("drive " + std::to_string(x.index) + " has that address or device");
    s.save(d);
    std::cout << d.index << "\n";
    return 0;
}

// Builds a written disc from an ISO image: one data track in one closed session.
Medium mediumFromImage(const SimStore& s, const std::string& file, const std::string& type) {
    // Opened before the blank is created, so a wrong path does not leave a new medium behind.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file + ": " + strerror(errno));
    Medium m = s.createBlank(type);
    long blocks = 0;
    {
        ImageFile img(s.imagePath(m.name), true);
        std::vector<char> buf(2048 * 64);
        for (;;) {
            size_t n = readFull(fd, buf.data(), buf.size());
            if (n == 0) break;
            // The last piece is filled up with zeros to a whole block: 5000 bytes become 3 blocks,
            // or 6144 bytes, with 1144 zeros. The buffer is itself a whole number of blocks, so
            // the padding cannot run past its end.
            size_t whole = (n + 2047) / 2048 * 2048;
            std::memset(buf.data() + n, 0, whole - n);
            img.write(blocks, buf.data(), whole);
            blocks += static_cast<long>(whole / 2048);
            // A piece shorter than the buffer is taken as the end of the file.
            if (n < buf.size()) break;
        }
    }
    close(fd);
    if (blocks == 0) throw std::runtime_error(file + " is empty");
    if (blocks > m.capacity) throw std::runtime_error(file + " does not fit on a " + type);
    Track t;
    t.session = 1;
    t.start = 0;
    t.blocks = blocks;
    m.tracks.push_back(t);
    // The track and the status are set only after the data is in the image file and its size has
    // been checked against the capacity.
    m.status = "complete";
    s.save(m);
    return m;
}

// The medium comes from one of three sources: --image wins over --medium, and a blank is made when
// neither is given. Inserting also closes the tray.
int cmdInsert(const SimStore& s, const Args& a) {
    if (a.pos.empty()) usage("insert needs a drive");
    Drive d = needDrive(s, a.pos[0]);
    if (!d.medium.empty()) throw std::runtime_error("drive " + std::to_string(d.index) + " holds a medium already");
    Medium m;
    if (a.has("image")) {
        m = mediumFromImage(s, a.get("image"), a.get("type", "CD-ROM"));
    } else if (a.has("medium")) {
        auto found = s.medium(a.get("medium"));
        if (!found) throw std::runtime_error("no medium " + a.get("medium") + " on the shelf");
        // A medium may be in one drive at a time. The drives' records are searched because the
        // lookup by name does not tell where the medium is.
        for (const auto& x : s.drives())
            if (x.medium == found->name) throw std::runtime_error("that medium is in drive " + std::to_string(x.index));
        m = *found;
    } else {
        if (a.pos.size() < 2) usage("insert needs a medium type");
        // The read-only types are known but cannot be blank; a disc of such a type is made with
        // --image.
        if (!knownMediumType(a.pos[1]) || a.pos[1] == "CD-ROM" || a.pos[1] == "DVD-ROM" || a.pos[1] == "BD-ROM")
            usage("unknown blank medium type " + a.pos[1]);
        m = s.createBlank(a.pos[1], a.has("blocks") ? number(a.get("blocks"), "block count") : 0);
    }
    d.medium = m.name;
    d.trayOpen = false;
    s.save(d);
    std::cout << m.name << "\n";
    return 0;
}

int cmdRemove(const SimStore& s, const Args& a) {
    if (a.pos.empty()) usage("remove needs a drive");
    Drive d = needDrive(s, a.pos[0]);
    if (d.medium.empty()) throw std::runtime_error("drive " + std::to_string(d.index) + " is empty");
    std::string name = d.medium;
    d.medium.clear();
    // The drive is saved before the medium is deleted, so that its record does not name a medium
    // that is gone. The tray stays as it was.
    s.save(d);
    if (a.has("discard"))
        s.removeMedium(name);
    else
        std::cout << name << "\n";
    return 0;
}

void printMedium(const Medium& m) {
    std::cout << "medium " << m.name << ": " << m.type << ", " << m.status << ", capacity " << m.capacity
              << " blocks, free " << m.freeBlocks() << " blocks";
    if (m.formatted) std::cout << ", formatted";
    std::cout << "\n";
    if (m.status == "appendable") std::cout << "next writable block " << m.nextWritable << "\n";
    // Tracks are numbered from 1 across all sessions, not anew in each one. It is the number that
    // "read --track" expects.
    int no = 1;
    for (const auto& t : m.tracks) {
        std::cout << "  session " << t.session << " track " << no++ << ": " << (t.audio ? "audio" : "data") << " start "
                  << t.start << " blocks " << t.blocks;
        if (!t.title.empty()) std::cout << " title '" << t.title << "'";
        if (!t.performer.empty()) std::cout << " performer '" << t.performer << "'";
        std::cout << "\n";
    }
}

int cmdShow(const SimStore& s, const Args& a) {
    if (a.pos.empty()) usage("show needs a drive");
    Drive d = needDrive(s, a.pos[0]);
    std::cout << describe(s, d) << "\n";
    std::cout << "reads " << formatSpeeds(d.readSpeeds) << "\nwrites " << formatSpeeds(d.writeSpeeds) << "\n";
    if (d.autoloader) {
        std::cout << "autoloader closes after " << d.autocloseSeconds << " s; stack:";
        for (const auto& t : d.stack) std::cout << " " << t;
        std::cout << "; taken out:";
        for (const auto& t : d.output) std::cout << " " << t;
        std::cout << "\n";
    }
    for (const auto& f : d.faults)
        std::cout << "fault " << f.name << " tool " << (f.tool.empty() ? "*" : f.tool) << " count " << f.count
                  << " param " << f.param << "\n";
    if (auto m = s.medium(d.medium)) printMedium(*m);
    return 0;
}

// Without --track the range runs from the start of the last session to the end of the used blocks.
// A failed write to stdout gives status 1 without a message.
int cmdRead(const SimStore& s, const Args& a) {
    if (a.pos.empty()) usage("read needs a drive");
    Drive d = needDrive(s, a.pos[0]);
    auto m = s.medium(d.medium);
    if (!m || m->tracks.empty()) throw std::runtime_error("no written medium in drive " + std::to_string(d.index));
    long start = m->lastSessionStart(), end = m->usedBlocks();
    if (a.has("track")) {
        long n = number(a.get("track"), "track");
        // Checked before the subtraction below, as 0 or a negative number would turn into a huge
        // index.
        if (n < 1 || n > static_cast<long>(m->tracks.size())) throw std::runtime_error("no such track");
        const Track& t = m->tracks[static_cast<size_t>(n - 1)];
        // Audio tracks are kept in files of their own, outside the block image, so the whole file
        // is sent as it is and the block loop is skipped.
        if (t.audio) {
            auto data = readFile(s.audioPath(m->name, static_cast<int>(n)));
            if (!data) throw std::runtime_error("audio data missing");
            return writeFull(1, data->data(), data->size()) ? 0 : 1;
        }
        start = t.start;
        end = t.start + t.blocks;
    }
    ImageFile img(s.imagePath(m->name), false);
    std::vector<char> buf(2048 * 64);
    for (long b = start; b < end;) {
        // Copies up to 64 blocks at a time; end is exclusive. A track that starts at 1000 with 150
        // blocks is read as 64, 64 and 22 blocks, the last of them being block 1149.
        long n = std::min<long>(64, end - b);
        img.read(b, buf.data(), static_cast<size_t>(n) * 2048);
        if (!writeFull(1, buf.data(), static_cast<size_t>(n) * 2048)) return 1;
        b += n;
    }
    return 0;
}

// Adds to the faults already armed: arming the same name twice gives two entries, each with its
// own count. An empty tool is shown as "*" by show.
int cmdFault(const SimStore& s, const Args& a) {
    if (a.pos.size() < 2) usage("fault needs a drive and a fault name");
    Drive d = needDrive(s, a.pos[0]);
    bool known = false;
    for (const auto& [n, text] : faultNames()) known = known || n == a.pos[1];
    if (!known) usage("unknown fault " + a.pos[1]);
    Fault f;
    f.name = a.pos[1];
    f.tool = a.get("tool");
    f.count = static_cast<int>(number(a.get("count", "1"), "count"));
    f.param = number(a.get("param", "0"), "param");
    if (f.count == 0 || f.count < -1) usage("count is a positive number or -1");
    d.faults.push_back(f);
    s.save(d);
    return 0;
}

int cmdClear(const SimStore& s, const Args& a) {
    if (a.pos.empty()) usage("clear needs a drive");
    Drive d = needDrive(s, a.pos[0]);
    // Without a name keep stays empty, so every fault goes. With a name, all entries of that name
    // go; a name that is not armed changes nothing and is no error.
    std::vector<Fault> keep;
    if (a.pos.size() > 1)
        for (const auto& f : d.faults)
            if (f.name != a.pos[1]) keep.push_back(f);
    d.faults = keep;
    s.save(d);
    return 0;
}

int run(int argc, char** argv) {
    int i = 1;
    std::string dir = SimStore::defaultDir();
    // --dir is recognised only in front of the command; after it, parse() would store it as an
    // ordinary option.
    if (i + 1 < argc && std::strcmp(argv[i], "--dir") == 0) {
        dir = argv[i + 1];
        i += 2;
    }
    if (i >= argc) usage("");
    std::string cmd = argv[i];
    // Answered before the store is opened, so help works without one.
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::cout << kUsage << "faults:\n";
        for (const auto& [n, text] : faultNames()) std::cout << "  " << n << ": " << text << "\n";
        return 0;
    }
    Args a = parse(argc, argv, i + 1, {"discard"});
    SimStore s(dir);
    // Held until run() returns, because the commands read a record, change it and write it back;
    // another process that takes the lock cannot change the record in between.
    auto lk = s.lock();
    if (cmd == "list") {
        for (const auto& d : s.drives()) std::cout << describe(s, d) << "\n";
        return 0;
    }
    if (cmd == "create") return cmdCreate(s, a);
    if (cmd == "delete") {
        if (a.pos.empty()) usage("delete needs a drive");
        s.removeDrive(needDrive(s, a.pos[0]).index);
        return 0;
    }
    if (cmd == "insert") return cmdInsert(s, a);
    if (cmd == "remove") return cmdRemove(s, a);
    if (cmd == "open" || cmd == "close") {
        if (a.pos.empty()) usage(cmd + " needs a drive");
        Drive d = needDrive(s, a.pos[0]);
        if (cmd == "open") {
            d.trayOpen = true;
            // Opening a tray that is already open stamps a new time.
            d.trayOpenedAt = wallClock();
        } else {
            s.settle(d, true);  // an autoloader fills an empty tray as it closes
            d.trayOpen = false;
        }
        s.save(d);
        return 0;
    }
    if (cmd == "show") return cmdShow(s, a);
    if (cmd == "media") {
        for (const auto& n : s.shelf())
            if (auto m = s.medium(n))
                std::cout << n << "\t" << m->type << "\t" << m->status << "\t" << m->usedBlocks() << " blocks used\n";
        return 0;
    }
    if (cmd == "image") {
        if (a.pos.empty()) usage("image needs a drive");
        Drive d = needDrive(s, a.pos[0]);
        if (d.medium.empty()) throw std::runtime_error("drive " + std::to_string(d.index) + " is empty");
        std::cout << s.imagePath(d.medium) << "\n";
        return 0;
    }
    if (cmd == "read") return cmdRead(s, a);
    if (cmd == "fault") return cmdFault(s, a);
    if (cmd == "clear") return cmdClear(s, a);
    if (cmd == "autoloader") {
        if (a.pos.size() < 2 || (a.pos[1] != "on" && a.pos[1] != "off")) usage("autoloader DRIVE on|off");
        Drive d = needDrive(s, a.pos[0]);
        d.autoloader = a.pos[1] == "on";
        // Without --close the earlier delay stays. Switching the loader off keeps its stack and
        // delay for later.
        if (a.has("close")) {
            long secs = number(a.get("close"), "seconds");
            if (secs < 0 || secs > 86400) usage("the close time is 0 to 86400 seconds");
            d.autocloseSeconds = static_cast<double>(secs);
        }
        s.save(d);
        return 0;
    }
    if (cmd == "stack") {
        if (a.pos.size() < 2) usage("stack DRIVE TYPE [COUNT]");
        Drive d = needDrive(s, a.pos[0]);
        if (!knownMediumType(a.pos[1]) || a.pos[1] == "CD-ROM" || a.pos[1] == "DVD-ROM" || a.pos[1] == "BD-ROM")
            usage("unknown blank medium type " + a.pos[1]);
        long n = a.pos.size() > 2 ? number(a.pos[2], "count") : 1;
        if (n < 1 || n > 1000) usage("count is 1 to 1000");
        // The stack holds type names, not media; nothing is created on the shelf here. New entries
        // go to the end.
        for (long k = 0; k < n; ++k) d.stack.push_back(a.pos[1]);
        s.save(d);
        return 0;
    }
    if (cmd == "timescale") {
        if (!a.pos.empty()) {
            char* end = nullptr;
            double v = strtod(a.pos[0].c_str(), &end);
            // The first test catches a word without a number, the second trailing text such as
            // "2x".
            if (end == a.pos[0].c_str() || *end) usage("bad time scale");
            s.setTimeScale(v);
        }
        // Read back from the store, so the output shows the value now in force, whether or not one
        // was given.
        std::cout << s.timeScale() << "\n";
        return 0;
    }
    // usage() does not return, so no value is needed after it.
    usage("unknown command " + cmd);
}

}  // namespace

// Turns failures thrown by the commands or the store into one line on stderr and status 1.
// Returning from run() first unwinds it, which gives up the lock.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "simdrive: " << e.what() << "\n";
        return 1;
    }
}
