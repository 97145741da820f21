// dvd+rw-format-dummy: formats the DVD+RW, DVD-RW or DVD-RAM in a virtual
// drive, printing the "* formatting N%" progress of dvd+rw-format.
#include <cstdio>
#include <cstring>
#include <string>

#include "ScsiTrace.h"
#include "SimStore.h"
#include "SimTool.h"

using namespace sim;

namespace {

int usage() {
    fprintf(stderr, "- usage: dvd+rw-format-dummy [-force[=full]] [-blank[=full]] [-lead-out] /dev/dvd\n");
    return 1;
}

// Works in two locked passes with the slow part between them: the first copies drive and medium
// and takes the faults, the second wipes the medium. The lock is free during the simulated
// formatting, so the second pass must look everything up again.
int run(int argc, char** argv) {
    bool force = false, blank = false;
    std::string dev;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (w == "-force" || w == "-force=full")
            force = true;
        else if (w == "-blank" || w == "-blank=full")
            blank = force = true;
        else if (w == "-lead-out" || w == "-gui") {
        } else if (!w.empty() && w[0] != '-' && dev.empty())
            dev = w;
        else
            return usage();
    }
    if (dev.empty()) return usage();
    printf("* BD/DVD+-RW/-RAM format utility by Burnerd virtual drives, version 7.1.\n");
    SimStore store;
    double scale = store.timeScale();
    Drive d;
    Medium m;
    // Negative means no slowfix fault was taken; the fault replaces it with its own seconds, or
    // 900.
    double slow = -1;
    {
        auto lk = store.lock();
        auto found = store.resolve(dev);
        if (!found || takeFault(*found, "vanish", "dvd+rw-format")) {
            // The drive is saved on the way out as well, so that whatever takeFault changed in it
            // is kept.
            if (found) store.save(*found);
            fprintf(stderr, ":-( unable to open(\"%s\"): No such device or address\n", dev.c_str());
            return 1;
        }
        d = *found;
        store.settle(d, false);
        if (auto f = takeFault(d, "hang", "dvd+rw-format")) {
            store.save(d);
            hangFor(f->param > 0 ? f->param : 3600);
            return 1;
        }
        auto med = store.medium(d.medium);
        // A null sense means the drive is ready. Copying *med below relies on this, as it is
        // reached only when no sense came back.
        const Sense* s = testUnitReady(d, med ? &*med : nullptr, "dvd+rw-format");
        if (auto f = takeFault(d, "slowfix", "dvd+rw-format"))
            slow = f->param > 0 ? static_cast<double>(f->param) : 900;
        store.save(d);
        if (s) {
            fprintf(stderr, ":-( %s: %s\n", dev.c_str(), s->text);
            return 1;
        }
        m = *med;
    }
    if (!(m.type == "DVD+RW" || m.type == "DVD-RW" || m.type == "DVD-RAM" || m.type == "BD-RE") || !d.writes(m.type)) {
        fprintf(stderr, ":-( mounted media doesn't appear to be DVD+-RW or DVD-RAM\n");
        return 1;
    }
    if (isBD(m.type))
        printf("* %.1fGB %s media detected.\n", m.capacity * 2048.0 / 1e9, m.type.c_str());
    else
        printf("* 4.7GB %s media detected.\n", m.type.c_str());
    if (m.formatted && !force) {
        printf("- media is already formatted, lead-out is currently at\n  %ld KB which is 100.0%% of total capacity.\n",
               m.capacity * 2);
        printf("- you have the option to re-run dvd+rw-format with:\n  -force to enforce new format\n");
        return 0;
    }
    // A quick format: the drive finishes in the background, the tool reports its steps.
    double seconds = slow >= 0 ? slow : (m.type == "DVD-RW" ? 60.0 : 20.0);
    const int steps = 20;
    for (int i = 1; i <= steps; ++i) {
        sleepSimulated(seconds / steps, scale);
        printf("* formatting %.1f%%\n", 100.0 * i / steps);
        fflush(stdout);
    }
    {
        auto lk = store.lock();
        Drive now = store.drive(d.index).value_or(d);
        auto cur = store.medium(now.medium);
        // The disc may have been swapped while the lock was free, so its name must still match
        // before anything is erased.
        if (!cur || cur->name != m.name) {
            fprintf(stderr, ":-( medium was removed while formatting\n");
            return 1;
        }
        // Only a blanked DVD-RW ends up unformatted; the other types stay formatted even with
        // -blank.
        cur->formatted = !(blank && cur->type == "DVD-RW");
        cur->tracks.clear();
        cur->status = "blank";
        cur->nextWritable = 0;
        ImageFile img(store.imagePath(cur->name), true);
        // Drops the old contents of the image, to agree with the empty track list saved next.
        img.truncateBlocks(0);
        store.save(*cur);
    }
    printf("* %s complete.\n", blank ? "blanking" : "formatting");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets a program reading through a pipe see each line as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, ":-( %s\n", e.what());
        return 1;
    }
}
