// dvd+rw-mediainfo-dummy: what dvd+rw-mediainfo prints about the medium in a
// virtual drive: its type ("Mounted Media:"), disc and track states.
#include <cstdio>
#include <string>

#include "ScsiTrace.h"
#include "SimStore.h"
#include "SimTool.h"

using namespace sim;

namespace {

// Gives the profile number and name, or null for a type it doesn't list, which run() reports as
// non-DVD media with exit code 251. DVD-RW is the one type whose answer also depends on the
// formatted flag.
const char* profile(const Medium& m) {
    if (m.type == "DVD+RW") return "1Ah, DVD+RW";
    if (m.type == "DVD+R") return "1Bh, DVD+R";
    if (m.type == "DVD+R_DL") return "2Bh, DVD+R Double Layer";
    if (m.type == "DVD-RAM") return "12h, DVD-RAM";
    if (m.type == "DVD-RW") return m.formatted ? "13h, DVD-RW Restricted Overwrite" : "14h, DVD-RW Sequential";
    if (m.type == "DVD-R") return "11h, DVD-R Sequential";
    if (m.type == "DVD-ROM") return "10h, DVD-ROM";
    if (m.type == "BD-ROM") return "40h, BD-ROM";
    // Every BD-R, of any number of layers, reports the one profile.
    if (m.type == "BD-R" || m.type == "BD-R_DL") return "41h, BD-R SRM";
    if (m.type == "BD-RE") return "43h, BD-RE";
    return nullptr;
}

int run(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: dvd+rw-mediainfo-dummy /dev/dvd\n");
        return 1;
    }
    std::string dev = argv[1];
    SimStore store;
    std::optional<Drive> found;
    // The lock lives until run() returns, so the drive, the medium and its tracks all come from
    // one state of the store.
    auto lk = store.lockDrive(dev, found);
    if (!found || takeFault(*found, "vanish", "dvd+rw-mediainfo")) {
        if (found) store.save(*found);
        fprintf(stderr, ":-( unable to open(\"%s\"): No such device or address\n", dev.c_str());
        return 1;
    }
    Drive d = *found;
    store.settle(d, false);
    auto m = store.medium(d.medium);
    const Sense* s = testUnitReady(d, m ? &*m : nullptr, "dvd+rw-mediainfo");
    store.save(d);
    // Printed before the sense is looked at, so a drive without a usable disc still identifies
    // itself. The widths 8, 16 and 4 are those of the SCSI INQUIRY fields.
    printf("INQUIRY:                [%-8s][%-16s][%-4s]\n", d.vendor.c_str(), d.product.c_str(), d.revision.c_str());
    if (s) {
        fprintf(stderr, ":-( no media mounted, exiting...\n");
        return 251;
    }
    // Reached only with a null sense, which is what makes it valid to dereference m from here on.
    const char* p = profile(*m);
    if (!p) {
        fprintf(stderr, ":-( non-DVD media mounted, exiting...\n");
        return 251;
    }
    // At least 1, so that a drive reporting no write speed for this type doesn't print a speed of
    // zero. Speed 4 on a DVD prints as 4.0x1385=5540KB/s.
    int speed = std::max(d.maxWriteSpeed(m->type), 1);
    const int unit = isBD(m->type) ? 4495 : 1385;  // KB/s of speed 1
    printf("GET [CURRENT] CONFIGURATION:\n");
    printf(" Mounted Media:         %s\n", p);
    printf(" Media ID:              BURNERD/SIM\n");
    printf(" Current Write Speed:   %.1fx%d=%dKB/s\n", static_cast<double>(speed), unit, speed * unit);
    printf(" Write Speed #0:        %.1fx%d=%dKB/s\n", static_cast<double>(speed), unit, speed * unit);
    const char* disc = m->blank() ? "blank" : m->status == "appendable" ? "appendable" : "complete";
    printf("READ DISC INFORMATION:\n");
    printf(" Disc status:           %s\n", disc);
    // An appendable disc counts one more session, the empty one waiting to be written: one
    // recorded session prints 2. A disc with none still prints 1.
    printf(" Number of Sessions:    %d\n", std::max(1, m->sessionCount() + (m->status == "appendable" ? 1 : 0)));
    printf(" State of Last Session: %s\n", m->blank() ? "empty" : m->status == "appendable" ? "empty" : "complete");
    printf(" Number of Tracks:      %zu\n",
           std::max<size_t>(1, m->tracks.size() + (m->status == "appendable" ? 1 : 0)));
    // The rewritable media and Blu-ray media tell their raw size too.
    if (isBD(m->type) || m->type == "DVD+RW" || m->type == "DVD-RW") {
        printf("READ FORMAT CAPACITIES:\n");
        // Widened before multiplying, since the byte count of a DVD exceeds 32 bits.
        printf(" unformatted: %8ld*2048=%lld\n", m->capacity, static_cast<long long>(m->capacity) * 2048);
    }
    int no = 1;
    for (const auto& t : m->tracks) {
        printf("READ TRACK INFORMATION[#%d]:\n", no++);
        printf(" Track State:           complete\n");
        printf(" Track Start Address:   %ld*2KB\n", t.start);
        printf(" Track Size:            %ld*2KB\n", t.blocks);
    }
    // The free space is shown as one more track, numbered after the recorded ones. With two
    // recorded tracks it is #3, starting at nextWritable; on a blank disc it is #1, starting at 0.
    if (m->blank() || m->status == "appendable") {
        long start = m->blank() ? 0 : m->nextWritable;
        printf("READ TRACK INFORMATION[#%d]:\n", no);
        printf(" Track State:           %s\n", m->blank() ? "blank" : "invisible incremental");
        printf(" Track Start Address:   %ld*2KB\n", start);
        printf(" Free Blocks:           %ld*2KB\n", m->capacity - start);
    }
    // This is the recorded size, not the room on the medium, so it differs from the unformatted
    // size above.
    long used = m->usedBlocks();
    printf("READ CAPACITY:          %ld*2048=%lld\n", used, static_cast<long long>(used) * 2048);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, ":-( %s\n", e.what());
        return 1;
    }
}
