// growisofs-dummy: growisofs for the virtual drives. It writes an image file,
// another drive's disc, zeros, or a data tree that it has the MKISOFS program
// turn into an image, onto the DVD in a virtual drive ("-Z" for a new disc,
// "-M" to add a session), printing growisofs' progress and error lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "IsoHeader.h"
#include "ScsiTrace.h"
#include "SimStore.h"
#include "SimTool.h"

using namespace sim;

namespace {

// Limits each wait for data, not the whole transfer: the time starts anew whenever something
// arrives.
constexpr int kPipeTimeoutSeconds = 600;

// After parse() exactly one of source and mkisofsArgs is filled, and merge is never set together
// with a source. run() chooses its input by hasSource alone and depends on this.
struct Options {
    bool merge = false;  // -M
    std::string device;
    std::string source;  // after "=", "" for a data tree
    bool hasSource = false;
    bool dryRun = false, overburn = false, notray = false, compat = false;
    int speed = 0;
    std::vector<std::string> mkisofsArgs;
};

[[noreturn]] void usage(const std::string& msg) {
    fprintf(stderr, "- %s\n", msg.c_str());
    fprintf(stderr,
            "- usage: growisofs-dummy [-dvd-compat] [-overburn] [-speed=1] [-dry-run] \\\n"
            "         -[ZM] /dev/dvd <mkisofs options>\n"
            "         -Z /dev/dvd=image.iso\n");
    exit(1);
}

// Returns only a consistent set of options; a bad or informational command line ends the process
// here, before the store is opened.
Options parse(int argc, char** argv) {
    Options o;
    bool haveTarget = false;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (w == "-version" || w == "--version") {
            const char* mk = getenv("MKISOFS");
            printf("* growisofs by Burnerd virtual drives, version 7.1,\n");
            printf("  front-ending to %s: simulated DVD recording\n", mk && *mk ? mk : "mkisofs");
            exit(0);
        }
        if (w == "-h" || w == "-help" || w == "--help") usage("help");
        if (w == "-Z" || w == "-M" || w.rfind("-Z", 0) == 0 || w.rfind("-M", 0) == 0) {
            if (haveTarget) usage("-Z or -M given twice");
            o.merge = w[1] == 'M';
            // The device may be attached or be the next word: "-Z/dev/dvd" and "-Z /dev/dvd" give
            // the same result.
            std::string t = w.size() > 2 ? w.substr(2) : (i + 1 < argc ? argv[++i] : "");
            if (t.empty()) usage("-Z and -M need a device");
            // Splits at the first '=', so an image name may itself contain one.
            auto eq = t.find('=');
            if (eq != std::string::npos) {
                o.device = t.substr(0, eq);
                o.source = t.substr(eq + 1);
                o.hasSource = true;
                if (o.source.empty()) usage("empty image name after '='");
            } else {
                o.device = t;
            }
            haveTarget = true;
        } else if (w == "-dry-run")
            o.dryRun = true;
        else if (w == "-overburn")
            o.overburn = true;
        else if (w == "-dvd-compat")
            o.compat = true;
        else if (w.rfind("-speed=", 0) == 0) {
            char* end = nullptr;
            long v = strtol(w.c_str() + 7, &end, 10);
            // A remainder after the digits is refused, so "4x" and "2.4" both fail. An empty
            // number parses as 0 and fails the range check.
            if (*end || v <= 0 || v > 100) usage("bad speed " + w);
            o.speed = static_cast<int>(v);
        } else if (w.rfind("-use-the-force-luke", 0) == 0) {
            if (w.find("notray") != std::string::npos) o.notray = true;
        } else {
            // Any other word goes to mkisofs unchanged and in order, including options this tool
            // doesn't know.
            o.mkisofsArgs.push_back(w);
        }
    }
    if (!haveTarget) usage("no -Z or -M given");
    if (o.hasSource && !o.mkisofsArgs.empty()) usage("an image and mkisofs options do not go together");
    if (o.merge && o.hasSource) usage("-M takes no image");
    if (!o.hasSource && o.mkisofsArgs.empty()) usage("no files to write");
    return o;
}

std::string mkisofsPath() {
    const char* e = getenv("MKISOFS");
    return e && *e ? e : "mkisofs";
}

// A child mkisofs whose standard output we read; killed and reaped when dropped.
class Child {
public:
    // Starts args[0] with its standard output going into a pipe. A failed exec doesn't throw here,
    // because it happens in the child: the parent sees an empty pipe and exit status 127.
    Child(const std::vector<std::string>& args, bool quiet) {
        int p[2];
        // Close-on-exec keeps the raw pipe ends out of the new program. The copy dup2 makes on
        // descriptor 1 doesn't inherit the flag and stays open.
        if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) {
            close(p[0]);
            close(p[1]);
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            dup2(p[1], 1);
            int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            // Standard input is detached so that the child can't wait for or consume our input;
            // its error messages are dropped only when quiet.
            if (null >= 0) {
                dup2(null, 0);
                if (quiet) dup2(null, 2);
            }
            std::vector<char*> av;
            for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
            av.push_back(nullptr);
            execvp(av[0], av.data());
            fprintf(stderr, ":-( unable to execute %s: %s\n", av[0], strerror(errno));
            // _exit skips the exit handlers and the flushing of stdio buffers copied from the
            // parent, which would print pending output twice.
            _exit(127);
        }
        // The parent must give up its write end, or reading would never reach end of file after
        // the child exits.
        close(p[1]);
        fd_ = p[0];
    }
    // Covers the early returns and exceptions in run(). After an explicit wait() pid_ is -1, so no
    // signal goes to a process number that may have been reused.
    ~Child() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait();
        }
    }
    int fd() const { return fd_; }
    // Exit status, or 128 + signal.
    int wait() {
        // A repeated call returns the remembered status instead of waiting for a process already
        // reaped.
        if (pid_ <= 0) return status_;
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // A child ended by SIGTERM, signal 15, gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    // Setting fd_ to -1 keeps the destructor from closing the same number again.
    void closeOutput() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
};

// Collects exactly n bytes unless the input ends, because one read from a pipe often returns less.
// Callers can therefore take a short count as the end of the data. It also serves plain image
// files, which poll reports as ready at once.
size_t readPipe(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, kPipeTimeoutSeconds * 1000);
        if (r < 0 && errno == EINTR) continue;
        // The exception unwinds through the Child that owns the pipe, which stops the silent
        // process.
        if (r == 0)
            throw std::runtime_error("mkisofs sent nothing for " + std::to_string(kPipeTimeoutSeconds) + " seconds");
        ssize_t k = read(fd, buf + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    return got;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) {
        if (!s.empty()) s += ' ';
        s += x;
    }
    return s;
}

// DVD data is laid out in units of 16 blocks, 32 KB, and sessions start on such a boundary: 1000
// becomes 1008, while 1008 stays.
long roundUp16(long b) { return (b + 15) / 16 * 16; }

// Prints to standard output, in line with the progress, and hands back rc so that a caller can
// report and return in one statement.
int sad(const std::string& line, int rc) {
    printf(":-( %s\n", line.c_str());
    fflush(stdout);
    return rc;
}

// Checks drive and medium under the lock, works out the start block and the size, copies the data
// without the lock, then locks again to record the new tracks. The medium copied at the start can
// be outdated by then, so the last pass compares names.
int run(int argc, char** argv) {
    Options o = parse(argc, argv);
    SimStore store;
    double scale = store.timeScale();
    const std::string dev = o.device;
    Drive d;
    Medium m;
    bool pca = false;
    long errorPct = -1;
    double slowFix = -1;
    long changeByte = -1;  // the changebyte fault: offset in the write, 0 for the first file
    {
        auto lk = store.lock();
        auto found = store.resolve(dev);
        if (!found) return sad("unable to open64(\"" + dev + "\",O_RDONLY): No such device or address", 1);
        d = *found;
        store.settle(d, false);
        if (takeFault(d, "vanish", "growisofs")) {
            store.save(d);
            return sad("unable to open64(\"" + dev + "\",O_RDONLY): No such device or address", 1);
        }
        if (auto f = takeFault(d, "hang", "growisofs")) {
            store.save(d);
            hangFor(f->param > 0 ? f->param : 3600);
            return 1;
        }
        // Loads an open tray before the readiness test, unless notray was given, in which case the
        // test sees the tray as it is.
        if (d.trayOpen && !o.notray) {
            store.settle(d, true);
            d.trayOpen = false;
        }
        auto med = store.medium(d.medium);
        const Sense* s = testUnitReady(d, med ? &*med : nullptr, "growisofs");
        // Percentages from 1 to 99 are used as given; anything else means halfway.
        if (auto f = takeFault(d, "writeerror", "growisofs")) errorPct = f->param > 0 && f->param < 100 ? f->param : 50;
        pca = takeFault(d, "pca", "growisofs").has_value();
        if (auto f = takeFault(d, "slowfix", "growisofs")) slowFix = f->param > 0 ? static_cast<double>(f->param) : 900;
        if (auto f = takeFault(d, "changebyte", "growisofs")) changeByte = f->param > 0 ? f->param : 0;
        // One save covers the closed tray and the faults taken above, and comes before the sense
        // is acted on, so an abort keeps them too.
        store.save(d);
        if (s) return sad(dev + ": unable to proceed with recording: " + s->text + ", aborting...", 1);
        m = *med;
    }
    if (!isDVDorBD(m.type) || m.type == "DVD-ROM" || m.type == "BD-ROM" || !d.writes(m.type))
        return sad(dev + ": media is not recognized as recordable DVD: " + std::to_string(isDVDorBD(m.type) ? 1 : 9),
                   1);
    // BD-R is written in sessions like DVD+R; BD-RE is grown in place like DVD+RW.
    const bool writeOnce =
        m.type == "DVD-R" || m.type == "DVD+R" || m.type == "DVD+R_DL" || m.type == "BD-R" || m.type == "BD-R_DL";
    if (writeOnce && (m.status == "complete" || m.status == "damaged"))
        return sad(dev + ": media is closed and cannot be written, aborting...", 1);

    long start = 0, lastStart = 0;
    bool overwrite = !writeOnce;
    if (o.merge) {
        if (m.blank()) {
            printf(":-( %s: media is blank\n", dev.c_str());
            return sad("you most likely want to use -Z option", 2);
        }
        if (writeOnce) {
            // Write-once media keep their sessions in the medium's record, so both numbers for
            // mkisofs come from there.
            lastStart = m.lastSessionStart();
            start = m.nextWritable;
        } else {
            unsigned char pvd[2048];
            ImageFile img(store.imagePath(m.name), false);
            // Rewritable media hold no session list to append to, so the end of the data is read
            // from the ISO 9660 primary volume descriptor in block 16. A file system of 1000
            // blocks puts the new data at block 1008.
            img.read(16, pvd, sizeof pvd);
            auto h = parsePrimaryDescriptor(pvd);
            if (!h) return sad(dev + ": no ISO9660 file system found to grow, aborting...", 1);
            start = roundUp16(h->volumeBlocks);
            // Growing in place keeps a single session whose descriptors stay at the front of the
            // disc, hence 0.
            lastStart = 0;
        }
    } else if (writeOnce && !m.blank()) {
        return sad(dev + ": -Z on write-once media that is not blank: use -M to add a session, aborting...", 1);
    }
    // Counted from the start of this write, so an added session gets only what earlier ones left.
    const long freeBlocks = m.capacity - start;

    // What to write and how big it is.
    std::unique_ptr<Child> child;
    int srcFd = -1;
    // Holds a reference, not a copy, so the descriptor opened further down is closed on whichever
    // return follows.
    struct FdGuard {
        int& fd;
        ~FdGuard() {
            if (fd >= 0) close(fd);
        }
    } srcGuard{srcFd};
    std::unique_ptr<ImageFile> srcImage;
    long blocks = 0;
    bool zeros = false;
    std::vector<std::string> mk;
    std::string executing;
    char seek[64];
    // The seek is in units of 32 KB, that is 16 blocks: start 1008 prints as seek=63.
    snprintf(seek, sizeof seek, "obs=32k seek=%ld", start / 16);
    if (o.hasSource) {
        if (o.source == "/dev/zero") {
            zeros = true;
            blocks = m.capacity;
        } else {
            struct stat st {};
            std::optional<Drive> srcDrive;
            // A regular file is taken as an image straight away. Other names are first looked up
            // as a virtual drive, and opened as a path if no drive matches.
            if (stat(o.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                auto lk = store.lock();
                srcDrive = store.resolve(o.source);
            }
            if (srcDrive) {
                auto lk = store.lock();
                auto sm = store.medium(srcDrive->medium);
                if (!sm || srcDrive->trayOpen || sm->tracks.empty())
                    return sad("unable to open64(\"" + o.source + "\",O_RDONLY): No medium found", 1);
                blocks = sm->usedBlocks();
                srcImage = std::make_unique<ImageFile>(store.imagePath(sm->name), false);
            } else {
                srcFd = open(o.source.c_str(), O_RDONLY | O_CLOEXEC);
                if (srcFd < 0) return sad("unable to open(\"" + o.source + "\",O_RDONLY): " + strerror(errno), 1);
                fstat(srcFd, &st);
                // A partly filled last block counts as a whole one: 2049 bytes need 2 blocks. The
                // copy loop pads it with zeros.
                blocks = (static_cast<long>(st.st_size) + 2047) / 2048;
            }
        }
        executing = "builtin_dd if=" + o.source + " of=" + dev + " " + seek;
    } else {
        mk.push_back(mkisofsPath());
        if (o.merge) {
            mk.push_back("-C");
            // The -C pair tells mkisofs where the last session starts and where the new one will,
            // and -M names the image to read the old directory tree from. With either number
            // wrong, the new session would point at the wrong blocks.
            mk.push_back(std::to_string(lastStart) + "," + std::to_string(start));
            mk.push_back("-M");
            mk.push_back(store.imagePath(m.name));
        }
        mk.insert(mk.end(), o.mkisofsArgs.begin(), o.mkisofsArgs.end());
        std::vector<std::string> measure = mk;
        // Placed right after the program name, with all other arguments equal to the real run, so
        // that the measured size is that of the image to come.
        measure.insert(measure.begin() + 1, "-print-size");
        Child sizer(measure, true);
        char buf[256];
        size_t n = readPipe(sizer.fd(), buf, sizeof buf - 1);
        // readPipe leaves one byte of the buffer unused, which is where this terminator goes.
        buf[n] = '\0';
        int rc = sizer.wait();
        long size = 0;
        for (char* p = buf; *p; ++p)
            if (isdigit(static_cast<unsigned char>(*p))) {
                // Each number found replaces the one before, so the last in the output counts.
                // strtol moves p past the digits, and the check after it stops the loop from
                // stepping over the terminator.
                size = strtol(p, &p, 10);
                if (!*p) break;
            }
        if (rc != 0 || size <= 0) return sad(mk[0] + " -print-size has failed: " + std::to_string(rc), 1);
        blocks = size;
        executing = joined(mk) + " | builtin_dd of=" + dev + " " + seek;
    }
    if (blocks > freeBlocks) {
        std::string room =
            dev + ": " + std::to_string(freeBlocks) + " blocks are free, " + std::to_string(blocks) + " to be written";
        if (!o.overburn) return sad(room + ", aborting...", 1);
        printf(":-[ %s! -overburn: writing beyond the medium's capacity\n", room.c_str());
    }
    printf("Executing '%s'\n", executing.c_str());
    // The real mkisofs starts only now, after the size check, so a refused write never launches
    // it.
    if (!o.hasSource) child = std::make_unique<Child>(mk, false);
    int maxSpeed = d.maxWriteSpeed(m.type);
    // A requested speed can only slow the drive down. With a maximum of 8, -speed=4 gives 4 and
    // -speed=16 gives 8.
    int speed = o.speed > 0 && o.speed < maxSpeed ? o.speed : maxSpeed;
    const int unitKB = isBD(m.type) ? 4495 : 1352;  // speed 1 of the medium
    printf("%s: \"Current Write Speed\" is %.1fx%dKBps.\n", dev.c_str(), static_cast<double>(speed), unitKB);
    fflush(stdout);
    if (pca) {
        printf(":-[ PERFORM OPC failed with SK=3h/ASC=73h/ACQ=03h]: Input/output error\n");
        // Returning here also ends the mkisofs started above, through the destructor of child.
        return sad(dev + ": power calibration area error, aborting...", 1);
    }

    std::unique_ptr<ImageFile> out;
    // In a dry run out stays null. Data is still read and paced, but each later access to the
    // target image is skipped.
    if (!o.dryRun) {
        out = std::make_unique<ImageFile>(store.imagePath(m.name), true);
        // Without this, a shorter new image would leave the tail of the old one behind it.
        if (!o.merge && overwrite) out->truncateBlocks(0);  // -Z replaces what was there
    }
    const double rate = speed * (isBD(m.type) ? kBdBlocksPerSecond : kDvdBlocksPerSecond);
    // About one second of data at the simulated speed, so there is roughly one progress line a
    // second, and never less than 16 blocks.
    const long step = std::max(16L, static_cast<long>(rate));
    Pacer pacer(rate, scale);
    std::vector<char> buf(static_cast<size_t>(step) * 2048);
    const long long total = static_cast<long long>(blocks) * 2048;
    // With -overburn, 16384 more blocks, 32 MB, are accepted before the write fails like a real
    // one at the edge of the disc.
    const long capacityLimit = m.capacity + (o.overburn ? 16384 : 0);
    long done = 0;
    // For 1000 blocks and 50 percent the error comes at block 500. The minimum of 1 keeps a tiny
    // image from rounding down to 0.
    long errorAt = errorPct > 0 ? std::max(1L, blocks * errorPct / 100) : -1;
    bool more = true;
    while (more) {
        // The last piece is cut to what remains. An empty image has 0 blocks, asks for a full
        // step, reads nothing and leaves the loop at the n == 0 check.
        long want = std::min(step, blocks > 0 ? blocks - done : step);
        if (want <= 0) break;
        size_t got;
        if (zeros) {
            got = static_cast<size_t>(want) * 2048;
        } else if (srcImage) {
            srcImage->read(done, buf.data(), static_cast<size_t>(want) * 2048);
            got = static_cast<size_t>(want) * 2048;
        } else {
            int fd = child ? child->fd() : srcFd;
            got = readPipe(fd, buf.data(), static_cast<size_t>(want) * 2048);
            if (got < static_cast<size_t>(want) * 2048) more = false;
            if (got % 2048) {
                // Fills up the last block with zeros, since the disc takes whole blocks: 3000
                // bytes become 4096. This fits in buf because a short read left room there.
                size_t whole = (got / 2048 + 1) * 2048;
                std::memset(buf.data() + got, 0, whole - got);
                got = whole;
            }
        }
        long n = static_cast<long>(got / 2048);
        if (n == 0) break;
        // Tested before the piece is written, so nothing of the failing piece reaches the image.
        if ((errorAt >= 0 && done + n >= errorAt) || start + done + n > capacityLimit) {
            // Names the block of the injected error rather than the start of the piece: start 0
            // with the error at 500 prints 1f4h.
            long lba = start + std::max(done, errorAt >= 0 ? errorAt : done);
            printf(":-[ WRITE@LBA=%lxh failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n", lba);
            printf(":-( write failed: Input/output error\n");
            // A failed write spoils write-once media for good, and a later run refuses a damaged
            // disc. Rewritable media keep their record and can be written again.
            if (!o.dryRun && writeOnce) {
                auto lk = store.lock();
                if (auto cur = store.medium(m.name)) {
                    cur->status = "damaged";
                    store.save(*cur);
                }
            }
            fflush(stdout);
            return 5;
        }
        if (out && !zeros) out->write(start + done, buf.data(), got);
        done += n;
        // Takes the running total, not the size of this piece.
        pacer.wait(static_cast<double>(done));
        long long bytes = static_cast<long long>(done) * 2048;
        double pct = total > 0 ? 100.0 * bytes / total : 0;
        double remain = (blocks - done) / rate;
        if (remain < 0) remain = 0;
        printf("%10lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU 100.0%% UBU  99.8%%\n", bytes, total, pct,
               static_cast<double>(speed), static_cast<int>(remain) / 60, static_cast<int>(remain) % 60);
        fflush(stdout);
        if (done >= blocks) more = false;
    }
    if (child) {
        // The read end must be closed before waiting: a mkisofs with output left would otherwise
        // block on a full pipe, and the wait would never end.
        child->closeOutput();
        int rc = child->wait();
        if (rc != 0) return sad(mkisofsPath() + " has failed: " + std::to_string(rc), 1);
    }
    // A short input returns before any track is recorded.
    if (!zeros && done < blocks)
        return sad("input ended after " + std::to_string(done) + " of " + std::to_string(blocks) + " blocks", 1);
    if (zeros && out) {
        out->truncateBlocks(0);  // zeros read back as zeros; the file stays sparse
    }
    // Runs after all data is in the image, so the altered byte isn't overwritten by the copy.
    if (out && !zeros && changeByte >= 0) {
        // The disc now differs from what was sent by one byte.
        auto read = [&](long b, unsigned char* buf, size_t n) { out->read(b, buf, n); };
        // A positive value counts bytes from the start of this write; 0 lets firstFileByte choose
        // the place. With start 1008 and 5000, the byte is 2069384, which is byte 904 of block
        // 1010.
        long long at = changeByte > 0 ? static_cast<long long>(start) * 2048 + changeByte : firstFileByte(read, start);
        if (at >= 0 && at < static_cast<long long>(start + done) * 2048) {
            unsigned char b[2048];
            long block = static_cast<long>(at / 2048);
            out->read(block, b, sizeof b);
            // Inverting all bits guarantees a different value, whatever the byte was.
            b[at % 2048] ^= 0xff;
            out->write(block, b, sizeof b);
        }
    }
    printf("builtin_dd: %ld*2KB out @ average %.1fx%dKBps\n", done, static_cast<double>(speed), unitKB);
    printf("%s: flushing cache\n", dev.c_str());
    fflush(stdout);
    if (m.type == "DVD+R" || m.type == "DVD+R_DL" || m.type == "BD-R" || m.type == "BD-R_DL") {
        printf("%s: closing track\n", dev.c_str());
        printf("%s: closing session\n", dev.c_str());
    } else {
        printf("%s: writing lead-out\n", dev.c_str());
    }
    fflush(stdout);
    // Finalizing takes 30 simulated seconds on write-once media and 4 on the others, unless the
    // slowfix fault sets its own time.
    sleepSimulated(slowFix >= 0 ? slowFix : (writeOnce ? 30.0 : 4.0), scale);

    if (!o.dryRun) {
        auto lk = store.lock();
        Drive now = store.drive(d.index).value_or(d);
        auto cur = store.medium(now.medium);
        // The lock was free during the copy, so the disc may have been ejected or exchanged.
        // Recording the tracks then would describe a disc that never received them.
        if (!cur || cur->name != m.name || now.trayOpen) {
            if (writeOnce)
                if (auto old = store.medium(m.name)) {
                    old->status = "damaged";
                    store.save(*old);
                }
            return sad(dev + ": the medium was removed while it was written", 1);
        }
        {
            if (zeros) {
                // A disc filled with zeros holds no session, so it is recorded as blank again.
                cur->tracks.clear();
                cur->status = "blank";
                cur->nextWritable = 0;
            } else if (overwrite) {
                if (o.merge) {
                    // The new session's volume descriptors become the disc's, so the
                    // whole grown file system is seen from block 16.
                    unsigned char vd[2048];
                    // Copies at most 64 blocks and stops once the ISO 9660 set terminator, type
                    // 255, is copied too. With start 1008, block 1024 goes to block 16, the next
                    // to 17, and so on.
                    for (long b = 16; b < 16 + 64; ++b) {
                        out->read(start + b, vd, sizeof vd);
                        out->write(b, vd, sizeof vd);
                        if (vd[0] == 255) break;
                    }
                }
                Track t;
                t.session = 1;
                t.start = 0;
                // Old and new data form one track from block 0: growing at 1008 by 500 blocks
                // gives a track of 1508.
                t.blocks = start + done;
                cur->tracks = {t};
                cur->status = "complete";
                cur->formatted = true;
                cur->nextWritable = 0;
            } else {
                Track t;
                // Each run on write-once media adds exactly one session holding one track.
                t.session = cur->blank() ? 1 : cur->sessionCount() + 1;
                t.start = start;
                t.blocks = done;
                cur->tracks.push_back(t);
                // The next session has to begin on a 16-block boundary: a first session of 1000
                // blocks leaves 1008 as the next start.
                cur->nextWritable = roundUp16(start + done);
                // The disc is closed when -dvd-compat asks for it or no room is left; otherwise -M
                // can add to it later.
                cur->status = o.compat || cur->nextWritable >= cur->capacity ? "complete" : "appendable";
            }
            store.save(*cur);
        }
    }
    if (!o.notray) printf("%s: reloading tray\n", dev.c_str());
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Without this, a reader that closes our output would kill the process midway, before the
    // state of the medium is saved. The setting passes through exec, so mkisofs gets a write error
    // instead of the signal.
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // By now the stack is unwound, so the child process, the image files and the lock have
        // been released.
        printf(":-( %s\n", e.what());
        return 1;
    }
}
