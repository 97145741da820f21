// cdrdao-dummy: on-the-fly disc copy between two virtual drives with the
// lines of "cdrdao copy": the source's table of tracks ("1 DATA 4 ...") and
// the "Wrote N of M MB (Buffer P%)." progress.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScsiTrace.h"
#include "SimStore.h"
#include "SimTool.h"

using namespace sim;

namespace {

// Copies one virtual disc to another in three stages. Under the store's lock, run resolves both
// drives, fires any armed faults and takes copies of drives and media. It then works from those
// copies without the lock, printing the track table and moving blocks at a paced rate. At the end
// it locks again, checks that the same target disc is still there and records the new tracks on
// it. Failures print an ERROR line and give exit code 1, either by a direct return or through an
// exception caught in main.
int usage(const std::string& msg) {
    if (!msg.empty()) fprintf(stderr, "ERROR: %s\n", msg.c_str());
    fprintf(stderr,
            "Usage: cdrdao-dummy copy [-n] [-v level] [--simulate] [--speed N] [--on-the-fly]\n"
            "       [--source-driver D] [--driver D] [--buffers N] [--eject]\n"
            "       --source-device dev --device dev\n");
    return 1;
}

// Splits a block count into minutes, seconds and frames at 75 blocks a second, without adding the
// 150-block pregap: 4650 blocks give 01:02:00.
void msf(long blocks, char* buf, size_t n) {
    snprintf(buf, n, "%02ld:%02ld:%02ld", blocks / 4500, blocks / 75 % 60, blocks % 75);
}

int run(int argc, char** argv) {
    if (argc < 2) return usage("missing command");
    if (std::strcmp(argv[1], "copy") != 0) return usage(std::string("Illegal command: ") + argv[1]);
    std::string src, dst;
    bool simulate = false, noPause = false, eject = false;
    int speed = 0;
    for (int i = 2; i < argc; ++i) {
        std::string w = argv[i];
        // Steps i past the value, so the loop does not read it as an option. A missing value
        // throws, and main turns that into an ERROR line and exit code 1.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument("option " + w + " needs a value");
            return argv[++i];
        };
        if (w == "-n")
            noPause = true;
        else if (w == "--simulate")
            simulate = true;
        else if (w == "--eject")
            eject = true;
        else if (w == "--on-the-fly" || w == "--keepimage" || w == "--overburn" || w == "--force") {
        } else if (w == "-v" || w == "--source-driver" || w == "--driver" || w == "--buffers" ||
                   w == "--paranoia-mode" || w == "--datafile")
            value();
        else if (w == "--speed") {
            // The whole word must be a number from 0 to 100. Zero counts as no request and leaves
            // the highest common speed in force.
            std::string v = value();
            char* end = nullptr;
            long s = strtol(v.c_str(), &end, 10);
            if (*end || s < 0 || s > 100) return usage("bad speed " + v);
            speed = static_cast<int>(s);
        } else if (w == "--source-device")
            src = value();
        else if (w == "--device")
            dst = value();
        else
            return usage("Illegal option: " + w);
    }
    if (src.empty() || dst.empty()) return usage("--source-device and --device are needed");
    printf("cdrdao-dummy version 1.2.4 - Burnerd virtual drives\n\n");
    SimStore store;
    double scale = store.timeScale();
    Drive sd, dd;
    Medium sm, dm;
    // Stays at -1 unless a write error is armed, and so doubles as the flag for it.
    long errorPct = -1;
    {
        // The lock covers this block alone. What the long copy needs is copied out to sd, dd, sm
        // and dm before it ends.
        auto lk = store.lock();
        auto s = store.resolve(src), t = store.resolve(dst);
        if (!s)
            return fprintf(stderr, "ERROR: Cannot open SCSI device '%s': No such device or address\n", src.c_str()), 1;
        if (!t)
            return fprintf(stderr, "ERROR: Cannot open SCSI device '%s': No such device or address\n", dst.c_str()), 1;
        sd = *s;
        dd = *t;
        // Compares the resolved indexes, not the given names, as two different names may resolve
        // to one drive.
        if (sd.index == dd.index) return usage("source and target must be different drives for copying on the fly");
        store.settle(sd, false);
        store.settle(dd, false);
        if (auto f = takeFault(dd, "hang", "cdrdao")) {
            // Saved before the wait, so the fault's use is on record even if the process is killed
            // while it hangs.
            store.save(dd);
            hangFor(f->param > 0 ? f->param : 3600);
            return 1;
        }
        // A parameter from 1 to 99 is the percentage at which writing fails; any other value means
        // halfway.
        if (auto f = takeFault(dd, "writeerror", "cdrdao")) errorPct = f->param > 0 && f->param < 100 ? f->param : 50;
        auto smed = store.medium(sd.medium);
        auto dmed = store.medium(dd.medium);
        const Sense* s1 = testUnitReady(sd, smed ? &*smed : nullptr, "cdrdao");
        const Sense* s2 = testUnitReady(dd, dmed ? &*dmed : nullptr, "cdrdao");
        // Both drives are saved before the results are looked at, so the early returns below keep
        // what the tests changed.
        store.save(sd);
        store.save(dd);
        printf("%s: %s %s Rev: %s\n", sd.address.c_str(), sd.vendor.c_str(), sd.product.c_str(), sd.revision.c_str());
        printf("Using driver: Generic SCSI-3/MMC (raw writing) (options 0x0000)\n\n");
        printf("%s: %s %s Rev: %s\n", dd.address.c_str(), dd.vendor.c_str(), dd.product.c_str(), dd.revision.c_str());
        printf("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
        // A source can be ready and still hold no tracks. Refusing it here is also what lets the
        // lead-out line below use tracks.back().
        if (s1 || !smed || smed->tracks.empty())
            return fprintf(stderr, "ERROR: Unit not ready (source): %s\n", s1 ? s1->text : "no tracks"), 1;
        if (s2) return fprintf(stderr, "ERROR: Unit not ready (target): %s\n", s2->text), 1;
        sm = *smed;
        dm = *dmed;
    }
    if (isDVDorBD(sm.type) || isDVDorBD(dm.type)) return fprintf(stderr, "ERROR: cdrdao copies CDs only.\n"), 1;
    if (!dd.writes(dm.type)) return fprintf(stderr, "ERROR: Target drive cannot write %s media.\n", dm.type.c_str()), 1;
    if (!dm.blank()) return fprintf(stderr, "ERROR: Inserted disk is not empty.\n"), 1;
    // A source exactly as long as the target's capacity is accepted.
    long total = sm.usedBlocks();
    if (total > dm.capacity) return fprintf(stderr, "ERROR: Length of source exceeds capacity of target medium.\n"), 1;

    printf("Track   Mode    Flags  Start                Length\n");
    printf("------------------------------------------------------------\n");
    int no = 1;
    char a[32], b[32];
    for (const auto& t : sm.tracks) {
        msf(t.start, a, sizeof a);
        msf(t.blocks, b, sizeof b);
        printf("%2d      %-5s   %d      %s(%6ld)     %s(%6ld)\n", no++, t.audio ? "AUDIO" : "DATA", t.audio ? 0 : 4, a,
               t.start, b, t.blocks);
    }
    msf(total, a, sizeof a);
    // The lead-out takes its mode and flags from the last track.
    printf("Leadout %-5s   %d      %s(%6ld)\n\n", sm.tracks.back().audio ? "AUDIO" : "DATA",
           sm.tracks.back().audio ? 0 : 4, a, total);
    // The slower of the two drives sets the limit, and --speed can lower it but not raise it. With
    // a 48x writer and a 40x reader, --speed 52 gives 40 and --speed 16 gives 16.
    int maxSpeed = std::min(dd.maxWriteSpeed(dm.type), std::max(1, sd.maxReadSpeed(sm.type)));
    int sp = speed > 0 && speed < maxSpeed ? speed : maxSpeed;
    printf("Starting write at speed %d...\n", sp);
    if (!noPause) {
        printf("Pausing 10 seconds - hit CTRL-C to abort.\n");
        fflush(stdout);
        sleepSimulated(10, scale);
    }
    printf("Process can be aborted with QUIT signal (usually CTRL-\\).\n");
    printf("Turning BURN-Proof on\n");
    if (simulate) printf("WARNING: Simulation mode: nothing will be written.\n");
    fflush(stdout);

    const double rate = sp * kCdBlocksPerSecond;
    // One chunk is about one second of writing at the chosen speed, so a progress line comes
    // roughly once per simulated second.
    const long step = std::max(1L, static_cast<long>(rate));
    // The multiplication binds before the shift, which rounds down to whole MB: 333000 blocks give
    // 650.
    long totalMb = total * 2048 >> 20;
    long errorAt = errorPct > 0 ? std::max(1L, total * errorPct / 100) : -1;
    {
        ImageFile in(store.imagePath(sm.name), false);
        std::unique_ptr<ImageFile> out;
        // In a simulation out stays null; reading, pacing and progress lines go on as usual.
        if (!simulate) out = std::make_unique<ImageFile>(store.imagePath(dm.name), true);
        std::vector<char> buf(static_cast<size_t>(step) * 2048);
        Pacer pacer(rate, scale);
        no = 1;
        long done = 0;
        for (const auto& t : sm.tracks) {
            printf("Writing track %02d (mode %s)...\n", no++, t.audio ? "AUDIO/AUDIO" : "MODE1/MODE1 ");
            for (long k = 0; k < t.blocks;) {
                long n = std::min(step, t.blocks - k);
                // Tested before the chunk is moved, so the chunk that reaches the limit is not
                // written. With 1000 blocks, 50 percent and chunks of 300, the error comes after
                // 300 blocks. Returning here leaves the target's track list untouched.
                if (errorAt >= 0 && done + n >= errorAt) {
                    fprintf(stderr, "ERROR: Write data failed: Medium error, write error.\n");
                    fprintf(stderr, "ERROR: Writing failed.\n");
                    return 1;
                }
                in.read(t.start + k, buf.data(), static_cast<size_t>(n) * 2048);
                // Audio tracks are paced like the others but skipped here; their sound is in
                // separate files, copied once the disc is recorded.
                if (out && !t.audio) out->write(t.start + k, buf.data(), static_cast<size_t>(n) * 2048);
                k += n;
                done += n;
                // Takes the running total over all tracks, not the size of this chunk.
                pacer.wait(static_cast<double>(done));
                printf("Wrote %ld of %ld MB (Buffer 100%%).\n", done * 2048 >> 20, totalMb);
                fflush(stdout);
            }
        }
        printf("Wrote %ld blocks. Buffer fill min 100%%/max 100%%.\n", done);
    }
    printf("Flushing cache...\n");
    fflush(stdout);
    // Gives 210 seconds at 1x, and 21 at 10x.
    sleepSimulated(11250 / 75.0 / sp * 1.4, scale);
    if (!simulate) {
        auto lk = store.lock();
        // The lock was free during the copy, so drive and medium are read afresh. A missing or
        // differently named medium means the disc was changed, and nothing is recorded on it.
        Drive now = store.drive(dd.index).value_or(dd);
        auto cur = store.medium(now.medium);
        if (!cur || cur->name != dm.name) return fprintf(stderr, "ERROR: Target medium was removed.\n"), 1;
        cur->tracks = sm.tracks;
        // A source with several sessions becomes a single-session copy.
        for (auto& t : cur->tracks) t.session = 1;
        cur->status = "complete";
        for (size_t i = 0; i < sm.tracks.size(); ++i)
            if (sm.tracks[i].audio)
                if (auto data = readFile(store.audioPath(sm.name, static_cast<int>(i + 1)))) {
                    // Audio files are numbered from 1, so index 0 goes to track 1. A track with no
                    // readable audio file at the source is passed over.
                    int fd = openInStore(store.audioPath(cur->name, static_cast<int>(i + 1)),
                                         O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
                    if (fd >= 0) {
                        writeFull(fd, data->data(), data->size());
                        close(fd);
                    }
                }
        store.save(*cur);
        // Uses the freshly read drive, so that saving it does not put back the state from before
        // the copy.
        if (eject) {
            now.trayOpen = true;
            now.trayOpenedAt = wallClock();
            store.save(now);
        }
    }
    printf("Writing finished successfully.\n");
    printf("On-the-fly CD copying finished successfully.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets a program reading through a pipe see each line as it is finished.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
}
