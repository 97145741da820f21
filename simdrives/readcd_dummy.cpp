// readcd-dummy: reads sectors of the disc in a virtual drive into a file or
// to standard output, as "readcd dev=... sectors=A-B f=FILE" does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ScsiTrace.h"
#include "SimStore.h"
#include "SimTool.h"

using namespace sim;

namespace {

// Copies blocks of a simulated disc to a file or stdout at a paced rate. The options are parsed
// first, then drive and medium are looked up under the store's lock, where armed faults and
// readiness are checked and the drive record is saved. The lock then ends, and the copy loop works
// on private copies of both records, so a long read does not hold up other tools. Messages go to
// stderr because stdout may carry the disc data. The exit status is 1 for bad usage and 255 for a
// device, file or read error.
const char* const kProgram = "readcd-dummy";

int usage(const std::string& msg) {
    fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    fprintf(stderr, "usage: %s dev=target [speed=#] [sectors=start-end] f=filename|-\n", kProgram);
    return 1;
}

// Takes a whole decimal number from 0 up and leaves out untouched on failure. errno is cleared
// first because strtol reports overflow there but never resets it.
bool number(const std::string& s, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || errno || v < 0) return false;
    out = v;
    return true;
}

int run(int argc, char** argv) {
    std::string dev, file;
    // A last of -1 means that no range was given; number() refuses negative values, so a parsed
    // end cannot be mistaken for it.
    long speed = 0, first = 0, last = -1;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (w.rfind("dev=", 0) == 0)
            dev = w.substr(4);
        else if (w.rfind("f=", 0) == 0)
            file = w.substr(2);
        else if (w.rfind("speed=", 0) == 0) {
            if (!number(w.substr(6), speed)) return usage("bad " + w);
        } else if (w.rfind("sectors=", 0) == 0) {
            std::string r = w.substr(8);
            auto dash = r.find('-');
            // The end is exclusive: 16-32 reads blocks 16 to 31, and 0-0 reads none. "16-" and
            // "-32" fail because number() refuses the empty half.
            if (dash == std::string::npos || !number(r.substr(0, dash), first) || !number(r.substr(dash + 1), last) ||
                last < first)
                return usage("bad " + w);
        } else if (w == "-v" || w == "-V")
            verbose = true;
        else
            return usage("Bad Option: " + w);
    }
    if (dev.empty()) return usage("no dev= given");
    if (file.empty()) return usage("no f= given");
    SimStore store;
    double scale = store.timeScale();
    Drive d;
    Medium m;
    {
        auto lk = store.lock();
        auto found = store.resolve(dev);
        // A drive with the "vanish" fault gives the same answer as an unknown one, but its record
        // is saved so that the use of the fault is kept.
        if (!found || takeFault(*found, "vanish", "readcd")) {
            if (found) store.save(*found);
            fprintf(stderr, "%s: No such device or address. Cannot open SCSI driver for '%s'.\n", kProgram,
                    dev.c_str());
            return 255;
        }
        d = *found;
        store.settle(d, false);
        if (auto f = takeFault(d, "hang", "readcd")) {
            store.save(d);
            hangFor(f->param > 0 ? f->param : 3600);
            return 255;
        }
        auto med = store.medium(d.medium);
        ScsiTrace trace(kProgram, verbose, d, stderr);
        const Sense* s = testUnitReady(d, med ? &*med : nullptr, "readcd");
        // Saved before the sense is looked at, so the drive's state is kept whether or not the
        // test succeeds.
        store.save(d);
        if (s) {
            trace.fail("test unit ready", {0, 0, 0, 0, 0, 0}, *s);
            return 255;
        }
        // This relies on testUnitReady having returned a sense when there is no medium.
        m = *med;
    }
    long used = m.usedBlocks();
    if (last < 0) last = used;
    fprintf(stderr, "Capacity: %ld Blocks = %ld kBytes = %ld MBytes\n", used, used * 2, used * 2 / 1024);
    fprintf(stderr, "Sectorsize: 2048 Bytes\n");
    fprintf(stderr, "Copy from SCSI (%s) disk to file '%s'\n", d.address.c_str(), file.c_str());
    fprintf(stderr, "end:  %8ld\n", last);
    int out = 1;
    bool own = false;
    if (file != "-") {
        out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return fprintf(stderr, "%s: Cannot open '%s': %s\n", kProgram, file.c_str(), strerror(errno)), 255;
        own = true;
    }
    // Closes the output on every way out of the function, but leaves stdout open, which this code
    // did not open.
    struct Closer {
        int fd;
        bool own;
        ~Closer() {
            if (own) close(fd);
        }
    } closer{out, own};
    int max = d.maxReadSpeed(m.type);
    // With a maximum of 16, speed=8 gives 8, while speed=40 or no speed gives 16. The floor of 1
    // keeps the pace above zero.
    int sp = speed > 0 && speed < max ? static_cast<int>(speed) : std::max(max, 1);
    Pacer pacer(sp * (isBD(m.type)    ? kBdBlocksPerSecond
                      : isDVD(m.type) ? kDvdBlocksPerSecond
                                      : kCdBlocksPerSecond),
                scale);
    ImageFile img(store.imagePath(m.name), false);
    std::vector<char> buf(64 * 2048);
    for (long b = first; b < last;) {
        // A range past the written data fails only once it gets there: with 100 used blocks, 0-150
        // copies 64 and then 36 blocks, and stops with an error at sector 100.
        if (b >= used) {
            ScsiTrace trace(kProgram, false, d, stderr);
            trace.fail("read_g1",
                       {0x28, 0, static_cast<int>(b >> 24), static_cast<int>(b >> 16), static_cast<int>(b >> 8),
                        static_cast<int>(b), 0, 0, 1, 0},
                       Sense{0x5, 0x21, 0x00, "logical block address out of range"});
            fprintf(stderr, "%s: Input/output error. Cannot read sector %ld.\n", kProgram, b);
            return 255;
        }
        long n = std::min({64L, last - b, used - b});
        img.read(b, buf.data(), static_cast<size_t>(n) * 2048);
        if (!writeFull(out, buf.data(), static_cast<size_t>(n) * 2048))
            return fprintf(stderr, "%s: Cannot write '%s': %s\n", kProgram, file.c_str(), strerror(errno)), 255;
        b += n;
        pacer.wait(static_cast<double>(b - first));
        fprintf(stderr, "\raddr: %8ld cnt: %ld", b, n);
    }
    fprintf(stderr, "\nRead %ld kB.\n", (last - first) * 2);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 255;
    }
}
