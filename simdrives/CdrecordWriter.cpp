// Writing with cdrecord-dummy: data tracks from files or standard input,
// audio tracks from WAV files, TAO or SAO, single or multi session, at the
// drive's simulated speed, into the image of the medium in the drive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "CdrecordCommon.h"
#include "IsoHeader.h"
#include "SimTool.h"

namespace sim {

namespace {

// Standard input waits are bounded: a source that stays silent this long is dead.
constexpr int kInputTimeoutSeconds = 600;
// Pieces of a step that are written while they are hot in the cache.
constexpr size_t kDirectPiece = 128 * 1024;

// Once the laser is on, a SIGTERM or SIGINT ends the write as a failed one: the
// disc keeps what was written and is spoilt, as a real one would be.
volatile sig_atomic_t gStopped = 0;
// Only sets the flag, since little may be done inside a signal handler. writeTrack looks at it
// once per step and readInput when its poll is interrupted; messages and the commit happen there
// and in run.
void onStop(int) { gStopped = 1; }

// A source descriptor, closed on destruction only when own is set, so standard input stays open.
// Plan holds it by unique_ptr, so moving a plan into plans_ moves the pointer and the descriptor
// is closed once.
struct Fd {
    int fd = -1;
    bool own = false;
    ~Fd() {
        if (own && fd >= 0) close(fd);
    }
};

// One track as it will be written.
struct Plan {
    TrackArg arg;
    long dataBytes = -1;  // bytes taken from the source; -1 unknown (stdin without tsize)
    long dataOffset = 0;  // where the samples start in an audio file
    long blocks = 0;      // sectors on disc, padding included (0 while unknown)
    long padBlocks = 0;
    // Absolute sector on the disc. run fills it in after the sizes of the tracks have been worked
    // out.
    long start = 0;
    std::string title, performer;
    std::unique_ptr<Fd> in;
};

// The top byte is cast before its shift because a value of 128 or more would otherwise be shifted
// into the sign bit of an int.
unsigned le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned>(p[3]) << 24);
}
unsigned le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
unsigned be32(const unsigned char* p) {
    return (static_cast<unsigned>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Finds the samples of a WAV (or Sun .au) file; other audio files are raw samples.
void locateAudio(Plan& p, long fileSize) {
    unsigned char h[12];
    // The default is the whole file as raw samples. It stands for a file shorter than 12 bytes and
    // for one with neither magic.
    p.dataOffset = 0;
    p.dataBytes = fileSize;
    if (pread(p.in->fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return;
    if (std::memcmp(h, ".snd", 4) == 0) {
        unsigned off = be32(h + 4), len = be32(h + 8);
        if (off >= static_cast<unsigned long>(fileSize))
            throw std::runtime_error("Bad audio header in '" + p.arg.path + "'.");
        p.dataOffset = off;
        // A header may announce more than the file holds, so the length is cut to what follows the
        // samples' offset: a 1000 byte file with offset 24 gives at most 976 bytes.
        p.dataBytes = std::min<long>(len, fileSize - off);
        return;
    }
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return;
    // The chunks follow the 12 byte RIFF header, each with a 4 byte name and a 4 byte length. The
    // loop walks them until it meets the samples.
    long pos = 12;
    bool fmtOk = false;
    while (pos + 8 <= fileSize) {
        unsigned char c[8];
        if (pread(p.in->fd, c, 8, pos) != 8) break;
        unsigned len = le32(c + 4);
        if (std::memcmp(c, "fmt ", 4) == 0) {
            unsigned char f[16];
            if (len < 16 || pread(p.in->fd, f, 16, pos + 8) != 16) break;
            // Only uncompressed stereo at 44100 Hz and 16 bits is accepted, because the samples go
            // to disc unconverted: 44100 * 4 bytes / 75 sectors a second is the 2352 bytes of an
            // audio sector.
            if (le16(f) != 1 || le16(f + 2) != 2 || le32(f + 4) != 44100 || le16(f + 14) != 16)
                throw std::runtime_error("Inappropriate audio coding in '" + p.arg.path + "'.");
            fmtOk = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            // Samples that come before their format cannot be checked, so the file is refused
            // through the throw below.
            if (!fmtOk) break;
            p.dataOffset = pos + 8;
            p.dataBytes = std::min<long>(len, fileSize - p.dataOffset);
            return;
        }
        // A chunk of odd length is followed by a filler byte: length 5 moves on by 8 + 5 + 1 = 14
        // bytes.
        pos += 8 + len + (len & 1);
    }
    // Reached when a RIFF/WAVE file has no usable format and samples in that order. It is refused,
    // not taken as raw samples, which would put its headers on the disc as sound.
    throw std::runtime_error("Bad WAV file '" + p.arg.path + "'.");
}

// The Tracktitle and Performer of a track's .inf file.
void readInfo(Plan& p) {
    std::string inf = p.arg.path;
    auto dot = inf.rfind('.');
    auto slash = inf.rfind('/');
    // Only a dot in the last path component starts an extension: "a/track_01.wav" becomes
    // "a/track_01.inf", while "a.b/track" keeps its name and becomes "a.b/track.inf".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) inf.resize(dot);
    inf += ".inf";
    auto text = readFile(inf);
    if (!text) {
        // A missing file is no error for the write; title and performer simply stay empty.
        printf("%s: WARNING: Cannot open '%s'.\n", kCdrecordProgram, inf.c_str());
        return;
    }
    // Returns the text between the first two single quotes on the key's line, or an empty string
    // when the key or either quote is missing. The key must start a line, so the same word inside
    // another value does not match.
    auto value = [&](const char* key) -> std::string {
        auto k = text->find(std::string("\n") + key + "=");
        // A key on the very first line has no newline before it, so it is tested separately. In
        // the other case k is moved past the newline found, or the search for the line's end would
        // stop at once.
        if (text->rfind(std::string(key) + "=", 0) == 0)
            k = 0;
        else if (k == std::string::npos)
            return "";
        else
            ++k;
        auto q1 = text->find('\'', k);
        auto eol = text->find('\n', k);
        if (q1 == std::string::npos || q1 > eol) return "";
        auto q2 = text->find('\'', q1 + 1);
        if (q2 == std::string::npos || q2 > eol) return "";
        return text->substr(q1 + 1, q2 - q1 - 1);
    };
    p.title = value("Tracktitle");
    p.performer = value("Performer");
}

// Reads up to n bytes, waiting at most kInputTimeoutSeconds for each piece.
size_t readInput(int fd, char* buf, size_t n) {
    // A result below n means the end of the input, a read error or a stop signal. writeTrack
    // relies on this and takes a short count as the end of the track's data.
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, kInputTimeoutSeconds * 1000);
        if (r < 0 && errno == EINTR) {
            // Other signals just repeat the wait; after SIGTERM or SIGINT the bytes got so far are
            // returned, so that writeTrack can reach its own check of the flag.
            if (gStopped) break;
            continue;
        }
        // The exception leaves writeTrack and is caught in run, which then commits the disc as
        // damaged.
        if (r == 0) throw std::runtime_error("no input data for " + std::to_string(kInputTimeoutSeconds) + " seconds");
        ssize_t k = read(fd, buf + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    return got;
}

// Whole units of 1048576 bytes, rounded down, so 2097151 bytes show as 1.
long mb(long bytes) { return bytes >> 20; }

// The data of one step, zeroed, on a page boundary: the system copies into
// and out of an aligned buffer much faster than into one a few bytes off.
class StepBuffer {
public:
    explicit StepBuffer(size_t bytes) : p_(static_cast<char*>(::operator new(bytes, std::align_val_t(kAlign)))) {
        std::memset(p_, 0, bytes);
    }
    // Memory from the aligned form of new has to be released with the same alignment.
    ~StepBuffer() { ::operator delete(p_, std::align_val_t(kAlign)); }
    // The buffer is freed by its one owner; a copy would free it a second time.
    StepBuffer(const StepBuffer&) = delete;
    StepBuffer& operator=(const StepBuffer&) = delete;
    char* data() { return p_; }

private:
    static constexpr size_t kAlign = 4096;
    char* p_;
};

// Formats sectors as minutes, seconds and hundredths at 75 sectors a second: 1000 sectors are 1333
// hundredths, printed as 00:13.33.
void timeText(long sectors, char* buf, size_t n) {
    long cs = sectors * 100 / 75;
    snprintf(buf, n, "%02ld:%02ld.%02ld", cs / 6000, cs / 100 % 60, cs % 100);
}

// One write to one drive, used for a single call of run. run plans the tracks and makes the
// checks, writeTrack moves the data, and commit records the result in the store. The store and the
// arguments are held by reference and must outlive the object.
class Writer {
public:
    Writer(const SimStore& store, const CdrecordArgs& a, Drive d) : store_(store), a_(a), d_(std::move(d)) {}
    int run();

private:
    // Reports a failed SCSI command and returns 255, so that run can return its result directly.
    // It uses trace_, which run creates only after the drive header is printed.
    int fail(const char* command, const std::vector<int>& cdb, const Sense& s, const std::string& msg);
    void endProgressLine();
    // False means that the write failed and the reason has been printed; exceptions are left to
    // run. blocksDone counts over the whole session and is advanced here.
    bool writeTrack(size_t i, long& blocksDone, long totalBlocks);
    // Returns false only when the medium written is no longer the one in the closed drive.
    bool commit(bool damaged);
    bool mediumStillThere() const;

    const SimStore& store_;
    const CdrecordArgs& a_;
    Drive d_;
    // The medium as it was at the start. Its name and its track count stay fixed during the write,
    // so they still identify the disc and number the audio files if the drive's contents change.
    Medium m_;
    std::vector<Plan> plans_;
    std::unique_ptr<ImageFile> image_;
    std::unique_ptr<ScsiTrace> trace_;
    double scale_ = 1;
    int speed_ = 1;
    long sessionStart_ = 0;
    long writtenEnd_ = 0;  // blocks of this session actually on disc
    // Also the index of the track in progress, which is how commit finds the unfinished one after
    // a failure.
    size_t tracksDone_ = 0;
    // Set while a progress line stands without its newline. Other messages call endProgressLine
    // first, or they would be printed on the end of that line.
    bool progressOpen_ = false;
    // Holds the fault's percentage at first; run turns it into a block count once the total is
    // known. -1 means that no failure is armed.
    long errorAt_ = -1;      // block count at which an armed failure fires
    std::string errorKind_;  // "write", "vanish" or "end" (beyond the overburn area)
    bool pca_ = false, nofit_ = false;
    long changeByte_ = -1;  // the changebyte fault: offset in the first track, 0 for the first file
    // Set when writeTrack has already committed the loss of the medium, so that run does not
    // commit again.
    bool removed_ = false;
    // Fixating time in seconds from the slowfix fault; negative means that run computes it.
    double slowFix_ = -1;
    long puts_ = 0;
};

void Writer::endProgressLine() {
    if (progressOpen_) {
        printf("\n");
        progressOpen_ = false;
    }
}

int Writer::fail(const char* command, const std::vector<int>& cdb, const Sense& s, const std::string& msg) {
    endProgressLine();
    trace_->fail(command, cdb, s);
    if (!msg.empty()) printf("%s: %s\n", kCdrecordProgram, msg.c_str());
    fflush(stdout);
    return 255;
}

// Each pass handles up to one simulated second: read, fill up the last sector, look for a removed
// medium, a signal or an armed failure, then store and wait. The checks come before the step is
// counted, so done and writtenEnd_ cover only sectors accepted by the drive. After the data ends,
// further passes write the padding.
bool Writer::writeTrack(size_t i, long& blocksDone, long totalBlocks) {
    Plan& p = plans_[i];
    const int no = static_cast<int>(i) + 1;
    const bool audio = p.arg.audio;
    const size_t sector = audio ? 2352 : 2048;
    const double rate = speed_ * kCdBlocksPerSecond;
    const long perStep = std::max(1L, static_cast<long>(rate));  // one simulated second of data
    printf("Starting new track at sector: %ld\n", p.start);
    fflush(stdout);
    Pacer pacer(rate, scale_);
    StepBuffer buf(static_cast<size_t>(perStep) * sector);
    long done = 0;  // sectors of this track
    long bytesRead = 0;
    // Audio is collected in memory and stored only when the track is finished, so a track that
    // fails leaves no new samples in the store.
    std::string audioData;
    bool atEnd = false;
    // 0 for standard input without tsize. The loop then runs until the input ends, and the length
    // found there decides how much padding is still to come.
    long knownBlocks = p.blocks;
    while (!atEnd || done < knownBlocks) {
        long want = perStep;
        size_t got = 0;
        size_t early = 0;  // bytes of this step already in the image
        if (!atEnd) {
            size_t limit = static_cast<size_t>(want) * sector;
            // A track of known length is not read beyond it; otherwise chunks that follow the
            // samples in a WAV file would be written as sound.
            if (p.dataBytes >= 0)
                limit = static_cast<size_t>(std::min<long>(static_cast<long>(limit), p.dataBytes - bytesRead));
            // When nothing of this step can fail on the way to the disc (no
            // armed fault is due in it), the step goes to the image in pieces
            // through one small buffer that stays in the cache: a whole step
            // copied through memory first costs more than the reading itself.
            const bool direct = !a_.dummy && !audio && (errorAt_ < 0 || blocksDone + want < errorAt_);
            while (got < limit) {
                size_t piece = direct ? std::min(kDirectPiece, limit - got) : limit - got;
                char* into = direct ? buf.data() : buf.data() + got;
                size_t n;
                // Standard input can only be read in sequence and may stall, so it goes through
                // readInput with its time limit; opened files are read by position.
                if (p.in->fd == 0 || !p.in->own) {
                    n = readInput(p.in->fd, into, piece);
                } else {
                    // bytesRead covers finished steps only, so the bytes already got in this step
                    // are added to find the place.
                    ssize_t k = pread(p.in->fd, into, piece, p.dataOffset + bytesRead + static_cast<long>(got));
                    // A read error counts as the end of the input. As the length of a file is
                    // known, missing bytes are then reported below as a premature EOF.
                    n = k > 0 ? static_cast<size_t>(k) : 0;
                }
                if (!direct) {
                    got += n;
                    break;
                }
                // Only a full piece of whole sectors may go straight to the image. A 300000 byte
                // track that fits one step sends two pieces of 131072 bytes, and the other 37856
                // bytes, not a multiple of 2048, take the path below.
                if (n == piece && piece % 2048 == 0) {
                    image_->write(p.start + done + static_cast<long>(early / 2048), into, n);
                    early += n;
                    got += n;
                    continue;
                }
                // The end of the input: the rest goes where the step's data
                // would be, to be padded and written below.
                memmove(buf.data() + got, into, n);
                // got equalled early until here, so the tail lies at offset early in the buffer,
                // which is where the write further down starts.
                got += n;
                break;
            }
            bytesRead += static_cast<long>(got);
            // Reaching the announced length ends the data too, without another read that would
            // have to come back empty.
            if (got < limit || (p.dataBytes >= 0 && bytesRead >= p.dataBytes)) atEnd = true;
            // The source gave less than announced, for example standard input with a tsize that is
            // too large. run then commits the disc as damaged.
            if (atEnd && p.dataBytes >= 0 && bytesRead < p.dataBytes) {
                endProgressLine();
                printf("%s: premature EOF on input of track %02d after %ld of %ld bytes.\n", kCdrecordProgram, no,
                       bytesRead, p.dataBytes);
                return false;
            }
            if (atEnd && knownBlocks == 0) {
                // Length learnt only now (standard input without tsize).
                long data = (bytesRead + static_cast<long>(sector) - 1) / static_cast<long>(sector);
                // Data is rounded up to whole sectors before the padding is added: 5000 bytes are
                // 3 data sectors, and with 15 sectors of padding the track has 18.
                knownBlocks = data + p.padBlocks;
                p.blocks = knownBlocks;
            }
            // Fills the last sector with zeros; the buffer is reused and still holds bytes of
            // earlier data there. It has room, being a whole number of sectors long.
            if (got % sector) {
                size_t whole = (got / sector + 1) * sector;
                std::memset(buf.data() + got, 0, whole - got);
                got = whole;
            }
        }
        long sectors = static_cast<long>(got / sector);
        if (atEnd && sectors == 0) {
            // Padding after the data: zeros.
            sectors = std::min(want, knownBlocks - done);
            // Nothing was read and no padding is due, as with an empty source, so the track ends
            // here.
            if (sectors <= 0) break;
            // The buffer still holds the last data, which must not reach the disc as padding.
            std::memset(buf.data(), 0, static_cast<size_t>(sectors) * sector);
        }
        if (!a_.dummy && !mediumStillThere()) {
            endProgressLine();
            printf("%s: The medium was removed while it was written.\n", kCdrecordProgram);
            // Committed here while the drive shows another state: commit then spoils a write-once
            // disc that was taken out and leaves the one now in the drive alone.
            commit(true);
            removed_ = true;
            return false;
        }
        if (gStopped) {
            endProgressLine();
            printf("%s: Got signal, aborting.\n", kCdrecordProgram);
            printf("write track data: error after %ld bytes\n", done * static_cast<long>(sector));
            return false;
        }
        // The armed failure falls into this step. With errorAt_ 500, 450 blocks done and 75 in the
        // step, 50 are still written. Reading used the full step size in its test for direct
        // writing, so no piece of this step is in the image yet.
        if (errorAt_ >= 0 && blocksDone + sectors >= errorAt_) {
            long part = std::max(0L, errorAt_ - blocksDone);
            if (!a_.dummy && !audio && part > 0)
                image_->write(p.start + done, buf.data(), static_cast<size_t>(part) * 2048);
            done += part;
            // commit takes the length of the unfinished track from this, so it has to include the
            // part just written.
            writtenEnd_ = p.start + done;
            endProgressLine();
            // A drive that has vanished cannot send sense data, so only the repeated system
            // message is printed, without a failed command.
            if (errorKind_ == "vanish") {
                for (int k = 0; k < 20; ++k)
                    printf("%s: No such device or address. Cannot send SCSI cmd via ioctl\n", kCdrecordProgram);
            } else {
                // done already includes the part written, so this is the first sector that was
                // not.
                long lba = p.start + done;
                trace_->fail("write_g1",
                             {0x2A, 0, static_cast<int>(lba >> 24), static_cast<int>(lba >> 16),
                              static_cast<int>(lba >> 8), static_cast<int>(lba), 0, 0, 0x1F, 0},
                             errorKind_ == "end" ? sense::endOfMedium : sense::writeError);
                printf("%s: A write error occured.\n", kCdrecordProgram);
            }
            printf("write track data: error after %ld bytes\n", done * static_cast<long>(sector));
            return false;
        }
        // A dummy run goes through the same steps and timing but stores nothing. Otherwise audio
        // is collected, and of data only what lies beyond early is written; if the whole step went
        // out in pieces, nothing is left to do.
        if (!a_.dummy) {
            if (audio)
                audioData.append(buf.data(), static_cast<size_t>(sectors) * sector);
            else if (static_cast<size_t>(sectors) * 2048 > early)
                image_->write(p.start + done + static_cast<long>(early / 2048), buf.data() + early,
                              static_cast<size_t>(sectors) * 2048 - early);
        }
        done += sectors;
        // Counts across tracks, unlike done, because errorAt_ is measured over the whole session.
        blocksDone += sectors;
        ++puts_;
        writtenEnd_ = p.start + done;
        // Gets the running total of the track, not the size of the step; the pacer was made new
        // for this track.
        pacer.wait(static_cast<double>(done));
        // The total stays 0 while the length of standard input is unknown, which selects the
        // progress line without "of".
        long totalMb = knownBlocks > 0 ? mb(knownBlocks * static_cast<long>(sector)) : 0;
        if (knownBlocks > 0)
            printf("\rTrack %02d: %4ld of %4ld MB written (fifo 100%%) [buf  99%%] %5.1fx.", no,
                   mb(done * static_cast<long>(sector)), totalMb, static_cast<double>(speed_));
        else
            printf("\rTrack %02d: %4ld MB written (fifo 100%%) [buf  99%%] %5.1fx.", no,
                   mb(done * static_cast<long>(sector)), static_cast<double>(speed_));
        progressOpen_ = true;
        fflush(stdout);
        (void)totalBlocks;
    }
    long total = done * static_cast<long>(sector);
    printf("\rTrack %02d: %4ld of %4ld MB written.", no, mb(total), mb(total));
    progressOpen_ = true;
    endProgressLine();
    // The first number is what the source gave, the second what the track takes on disc, fill
    // bytes and padding included.
    printf("Track %02d: Total bytes read/written: %ld/%ld (%ld sectors).\n", no, bytesRead, total, done);
    // The file is numbered after the tracks on the disc at the start and those finished in this
    // run: with 2 on the disc, the first new one is 3. This has to come before tracksDone_ is
    // raised.
    if (audio && !a_.dummy) {
        int fd = openInStore(store_.audioPath(m_.name, static_cast<int>(m_.tracks.size() + tracksDone_ + 1)),
                             O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && writeFull(fd, audioData.data(), audioData.size());
        if (fd >= 0) close(fd);
        if (!ok) throw std::runtime_error("cannot store the audio track");
        // commit records this as the track's size, so it becomes the stored length: 5000 source
        // bytes fill 3 sectors, 7056 bytes.
        p.dataBytes = static_cast<long>(audioData.size());
    }
    p.blocks = done;
    ++tracksDone_;
    return true;
}

bool Writer::mediumStillThere() const {
    // One file, always replaced whole (rename), so it reads consistently
    // without the lock; the drives writing at once then do not queue on it
    // for every step.
    auto now = store_.drive(d_.index);
    // A drive that is no longer in the store counts as a missing medium too.
    return now && now->medium == m_.name && !now->trayOpen;
}

bool Writer::commit(bool damaged) {
    if (a_.dummy) return true;
    // Held until the return, so that the drive and medium read next cannot be changed by another
    // program before the result is saved.
    auto lk = store_.lock();
    Drive now = store_.drive(d_.index).value_or(d_);
    auto cur = store_.medium(now.medium);
    // A medium taken out during the write keeps what it had; the write went into
    // the old one, which is spoilt when it is a write-once disc.
    if (!cur || cur->name != m_.name || now.trayOpen) {
        if (auto old = store_.medium(m_.name); old && !isRewritable(old->type)) {
            old->status = "damaged";
            store_.save(*old);
        }
        return false;
    }
    // An appendable disc gets the next session number, a disc in another state starts with session
    // 1.
    int session = cur->status == "appendable" ? cur->sessionCount() + 1 : 1;
    // Takes in the finished tracks and, after a failure, the one that was in progress, with the
    // length it reached.
    for (size_t i = 0; i < tracksDone_ || (damaged && i < plans_.size() && i == tracksDone_); ++i) {
        const Plan& p = plans_[i];
        Track t;
        t.session = session;
        t.start = p.start;
        // A track that failed before its first sector leaves writtenEnd_ at the end of the one
        // before: 1000 - 1150 is negative, becomes 0, and the track is not recorded.
        t.blocks = i < tracksDone_ ? p.blocks : std::max(0L, writtenEnd_ - p.start);
        t.audio = p.arg.audio;
        t.bytes = p.arg.audio ? p.dataBytes : 0;
        t.title = p.title;
        t.performer = p.performer;
        if (t.blocks > 0) cur->tracks.push_back(t);
        if (i >= tracksDone_) break;
    }
    if (damaged) {
        cur->status = "damaged";
    } else if (a_.multi) {
        // The next session starts after a gap that is larger behind the first one: with 10000
        // blocks used it starts at 21400 after session 1 and at 16900 after a later one. If that
        // lies beyond the capacity, the disc is complete.
        cur->nextWritable = cur->usedBlocks() + (session == 1 ? 11400 : 6900);
        cur->status = cur->nextWritable < cur->capacity ? "appendable" : "complete";
    } else {
        cur->status = "complete";
    }
    store_.save(*cur);
    return true;
}

// Returns 0 or 255. Up to the OPC a refusal leaves the disc unmarked; once tracks are being
// written, each failure ends in a commit that marks the disc. Exceptions from planning the tracks
// pass to the caller, those from writeTrack are caught here.
int Writer::run() {
    scale_ = store_.timeScale();
    std::optional<Medium> med;
    {
        // The lock covers only this block. Holding it through the write would keep the other
        // drives waiting.
        auto lk = store_.lock();
        d_ = store_.drive(d_.index).value_or(d_);
        med = store_.medium(d_.medium);
        printDriveHeader(stdout, d_, true);
        trace_ = std::make_unique<ScsiTrace>(kCdrecordProgram, a_.scsiVerbose > 0, d_, stdout);
        const Sense* s = testUnitReady(d_, med ? &*med : nullptr, "cdrecord");
        if (s) {
            store_.save(d_);
            trace_->fail("test unit ready", {0, 0, 0, 0, 0, 0}, *s);
            printf("%s: No disk / Wrong disk!\n", kCdrecordProgram);
            return 255;
        }
        // A writeerror fault goes first, and vanish is looked for only without one. The parameter
        // is a percentage here, 50 if writeerror has none.
        if (auto f = takeFault(d_, "writeerror", "cdrecord"))
            errorKind_ = "write", errorAt_ = f->param > 0 ? f->param : 50;
        else if (auto v = takeFault(d_, "vanish", "cdrecord"))
            errorKind_ = "vanish", errorAt_ = v->param;
        bool pca = takeFault(d_, "pca", "cdrecord").has_value();
        bool nofit = takeFault(d_, "nofit", "cdrecord").has_value();
        if (auto f = takeFault(d_, "changebyte", "cdrecord")) changeByte_ = f->param > 0 ? f->param : 0;
        auto slow = takeFault(d_, "slowfix", "cdrecord");
        // Saved under the lock it was read with, so no change made by another program in between
        // is overwritten.
        store_.save(d_);
        // Relies on testUnitReady having reported a missing medium above, since med is not tested
        // again.
        m_ = *med;
        pca_ = pca;
        nofit_ = nofit;
        if (slow) slowFix_ = slow->param > 0 ? static_cast<double>(slow->param) : 900.0;
    }
    if (isDVDorBD(m_.type)) {
        printf("%s: Found DVD media: this cdrecord writes CD media only, use growisofs.\n", kCdrecordProgram);
        return 255;
    }
    if (m_.type == "CD-ROM" || m_.status == "complete")
        return fail("write_g1", {0x2A, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0}, sense::invalidWriteAddress,
                    "Disk is closed, cannot write.");
    if (m_.status == "damaged") {
        printf("%s: Cannot read first writable address\n", kCdrecordProgram);
        return 255;
    }
    int maxSpeed = d_.maxWriteSpeed(m_.type);
    if (maxSpeed <= 0) {
        printf("%s: This drive cannot write %s media.\n", kCdrecordProgram, m_.type.c_str());
        return 255;
    }
    // No speed given, or one above the limit, means the fastest: asking for 52 where 24 is
    // possible gives 24.
    speed_ = a_.speed > 0 && a_.speed < maxSpeed ? a_.speed : maxSpeed;
    // A further session starts where the last one left the next writable address, the first one at
    // sector 0.
    sessionStart_ = m_.status == "appendable" ? m_.nextWritable : 0;

    // Sizes of the tracks.
    long totalBlocks = 0;
    bool unknown = false;
    bool stdinUsed = false;
    for (const auto& t : a_.tracks) {
        Plan p;
        p.arg = t;
        p.in = std::make_unique<Fd>();
        if (t.path == "-") {
            if (stdinUsed) throw std::runtime_error("Too many tracks from stdin.");
            stdinUsed = true;
            // own stays false, so descriptor 0 is not closed and writeTrack reads it through
            // readInput.
            p.in->fd = 0;
            p.dataBytes = t.tsizeBytes;
        } else {
            struct stat st {};
            long sourceStart = 0;
            if (stat(t.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                // A reader's device file (a disc copy): the disc in that virtual drive.
                auto lk = store_.lock();
                if (auto src = store_.resolve(t.path)) {
                    auto sm = store_.medium(src->medium);
                    if (!sm || src->trayOpen || sm->tracks.empty()) {
                        printf("%s: No disk in '%s'.\n", kCdrecordProgram, t.path.c_str());
                        return 255;
                    }
                    // Only the opening needs the lock; the descriptor remains valid after it is
                    // released.
                    p.in->fd = open(store_.imagePath(sm->name).c_str(), O_RDONLY | O_CLOEXEC);
                    // A copy takes the source disc from its last session on, so the sector is
                    // turned into a byte offset: 11400 gives 23347200.
                    sourceStart = sm->lastSessionStart();
                    p.dataOffset = sourceStart * 2048;
                }
            }
            // Still -1 for a regular file and for a path that belongs to no simulated drive; these
            // are opened by name.
            if (p.in->fd < 0) p.in->fd = open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (p.in->fd < 0) {
                printf("%s: No such file or directory. Cannot open '%s'.\n", kCdrecordProgram, t.path.c_str());
                return 255;
            }
            p.in->own = true;
            // Asked again on the descriptor, because for a disc copy the earlier stat described
            // the device path and not the image.
            fstat(p.in->fd, &st);
            p.dataBytes = std::max(0L, static_cast<long>(st.st_size) - p.dataOffset);
            // Comes before the tsize limit, so that tsize counts samples and not the file's
            // header.
            if (t.audio) locateAudio(p, static_cast<long>(st.st_size));
            if (t.tsizeBytes >= 0) p.dataBytes = std::min(p.dataBytes, t.tsizeBytes);
            // Takes the volume size from the descriptor in sector 16 of the source. It can only
            // shorten the track: 1000 blocks cut a longer file to 2048000 bytes.
            if (t.isosize && !t.audio) {
                unsigned char pvd[2048];
                if (pread(p.in->fd, pvd, sizeof pvd, p.dataOffset + 16 * 2048) == 2048)
                    if (auto h = parsePrimaryDescriptor(pvd))
                        p.dataBytes = std::min(p.dataBytes, h->volumeBlocks * 2048);
            }
        }
        if (t.audio) {
            // A partly filled audio sector is accepted only with -pad; writeTrack then fills it
            // with zeros.
            if (p.dataBytes >= 0 && p.dataBytes % 2352 != 0 && !t.pad) {
                printf("%s: Bad audio track size %ld for track %02zu.\n", kCdrecordProgram, p.dataBytes,
                       plans_.size() + 1);
                printf("%s: Audio tracks must be a multiple of 2352 bytes; use -pad.\n", kCdrecordProgram);
                return 255;
            }
            if (a_.useinfo) readInfo(p);
            p.padBlocks = 0;
        } else {
            // padsize= goes before -pad, even when it is 0; -pad alone means 15 sectors.
            p.padBlocks = t.padBlocks >= 0 ? t.padBlocks : (t.pad ? 15 : 0);
        }
        if (p.dataBytes >= 0) {
            long sector = t.audio ? 2352 : 2048;
            // Rounded up to whole sectors: 5000 data bytes with -pad are 3 + 15 = 18 blocks.
            p.blocks = (p.dataBytes + sector - 1) / sector + p.padBlocks;
            totalBlocks += p.blocks;
        } else {
            unknown = true;
        }
        plans_.push_back(std::move(p));
    }
    // In SAO mode the layout is sent ahead of the data in the cue sheet, so each length has to be
    // known by now.
    if (unknown && a_.dao) {
        printf("%s: Track %d has unknown length.\n", kCdrecordProgram, static_cast<int>(plans_.size()));
        return 255;
    }
    // Track starts: one pre-gap between tracks of a session.
    long pos = sessionStart_;
    // Tracks of 1000 and 500 sectors on a blank disc start at 0 and 1150.
    for (auto& p : plans_) {
        p.start = pos;
        pos += p.blocks + 150;
    }
    if (!errorKind_.empty()) {
        long pct = errorAt_ > 0 && errorAt_ < 100 ? errorAt_ : 50;
        // Turns the percentage into blocks: 25 of 2000 blocks gives 500. Values outside 1 to 99
        // count as 50, and 1000 blocks stand in for a total that is not known.
        errorAt_ = std::max(1L, (unknown ? 1000 : totalBlocks) * pct / 100);
    } else {
        errorAt_ = -1;
    }

    for (size_t i = 0; i < plans_.size(); ++i) {
        const Plan& p = plans_[i];
        if (p.dataBytes < 0) {
            printf("Track %02zu: data  unknown length", i + 1);
        } else if (p.arg.audio) {
            char tt[32];
            timeText(p.blocks, tt, sizeof tt);
            printf("Track %02zu: audio %4ld MB (%s) no preemp %s", i + 1, mb(p.blocks * 2352), tt,
                   p.arg.pad ? "pad" : "");
        } else {
            printf("Track %02zu: data  %4ld MB        ", i + 1, mb(p.blocks * 2048));
        }
        if (p.padBlocks > 0) printf(" padsize: %4ld KB", p.padBlocks * 2);
        printf("\n");
        if (!p.title.empty() || !p.performer.empty())
            printf("Track %02zu: Title '%s' Performer '%s'\n", i + 1, p.title.c_str(), p.performer.c_str());
    }
    char tt[32];
    timeText(totalBlocks, tt, sizeof tt);
    printf("Total size:     %4ld MB (%s) = %ld sectors\n", mb(totalBlocks * 2048), tt, totalBlocks);
    printf("Lout start:     %4ld MB (%s) = %ld sectors\n", mb((sessionStart_ + totalBlocks) * 2048), tt,
           sessionStart_ + totalBlocks);
    printf("Current Secsize: 2048\n");
    bool rw = isRewritable(m_.type);
    printf("ATIP info from disk:\n  Indicated writing power: %d\n  Is not unrestricted\n  Is %serasable\n", rw ? 4 : 5,
           rw ? "" : "not ");
    printf("Manuf. index: %d\n", rw ? 11 : 3);
    long current = m_.freeBlocks();
    long remaining = current - totalBlocks;
    printf("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld\n", m_.capacity, current, remaining);
    bool tooBig = remaining < 0 || nofit_;
    if (tooBig) {
        printf("WARNING: Data may not fit on current disk.\n");
        if (a_.overburn) printf("Notice: Overburning active. Trying to write more than the official disk capacity.\n");
    }
    printf("Starting to write CD/DVD at speed %d.0 in %s %s mode for %s session.\n", speed_,
           a_.dummy ? "dummy" : "real", a_.dao ? "SAO" : "TAO", a_.multi ? "multi" : "single");
    fflush(stdout);
    graceCountdown(a_.gracetime, scale_);
    // The refusal comes after the grace time and before the image is opened, so the disc is
    // unchanged.
    if (tooBig && !a_.overburn) {
        printf("%s: Data will not fit on any disk.\n", kCdrecordProgram);
        return 255;
    }
    // Overburning gains at most the 90 seconds of the lead-out area.
    if (remaining < -6750 && errorAt_ < 0) {
        errorKind_ = "end";
        // With 360000 blocks free and 370000 to write, the failure comes at block 366750. A fault
        // that is already armed keeps its own place.
        errorAt_ = current + 6750;
    }
    if (a_.waiti && stdinUsed) {
        printf("Waiting for data on stdin...\n");
        fflush(stdout);
        pollfd pfd{0, POLLIN, 0};
        if (poll(&pfd, 1, kInputTimeoutSeconds * 1000) <= 0) {
            printf("%s: No data on stdin.\n", kCdrecordProgram);
            return 255;
        }
    }
    printf("Performing OPC...\n");
    fflush(stdout);
    // Fails before the image is opened, so nothing is written or committed.
    if (pca_) return fail("send opc", {0x54, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, sense::powerCalibration, "OPC failed.");
    // Stays null in a dummy run, which the changebyte step below tests.
    if (!a_.dummy) image_ = std::make_unique<ImageFile>(store_.imagePath(m_.name), true);
    // Installed only now: an earlier signal ends the program in the usual way with the disc
    // untouched. No SA_RESTART is set, so a blocked read of standard input is interrupted as well.
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (a_.dao) {
        printf("Sending CUE sheet...\n");
        printf("Writing pregap for track 1 at %ld\n", sessionStart_ - 150);
    }
    double t0 = wallClock();
    long blocksDone = 0;
    for (size_t i = 0; i < plans_.size(); ++i) {
        bool ok;
        // A source that times out or a store that fails must still lead to the commit below, or
        // the disc would keep its old state despite what was written.
        try {
            ok = writeTrack(i, blocksDone, totalBlocks);
        } catch (const std::exception& e) {
            endProgressLine();
            printf("%s: %s\n", kCdrecordProgram, e.what());
            ok = false;
        }
        if (!ok) {
            if (!removed_) commit(true);
            fflush(stdout);
            return 255;
        }
    }
    (void)t0;
    if (image_ && changeByte_ >= 0 && !plans_.empty()) {
        // The disc now differs from what was sent by one byte.
        const long first = plans_[0].start;
        auto read = [&](long b, unsigned char* buf, size_t n) { image_->read(b, buf, n); };
        // A given offset counts from the first byte of the first track; 0 lets firstFileByte look
        // for the place, and a negative result changes nothing.
        long long at =
            changeByte_ > 0 ? static_cast<long long>(first) * 2048 + changeByte_ : firstFileByte(read, first);
        if (at >= 0 && at < static_cast<long long>(first + blocksDone) * 2048) {
            unsigned char b[2048];
            long block = static_cast<long>(at / 2048);
            image_->read(block, b, sizeof b);
            // Flipping all eight bits makes sure that the byte differs from what was sent. The
            // whole block is read and written back around it.
            b[at % 2048] ^= 0xff;
            image_->write(block, b, sizeof b);
        }
    }
    // Computed from the simulated speed and not measured, so the time scale does not alter the
    // printed figure.
    double elapsed = blocksDone / (speed_ * kCdBlocksPerSecond);
    printf("Writing  time: %8.3fs\n", elapsed);
    printf("Average write speed %5.1fx.\n", static_cast<double>(speed_));
    printf("Fixating...\n");
    fflush(stdout);
    double lead = m_.blank() ? 11250 : 6750;
    // A blank write-once disc at speed 10 takes 11250 / 75 / 10 * 1.4 = 21 seconds, a rewritable
    // one 33.
    double fix = lead / 75.0 / speed_ * (rw ? 2.2 : 1.4);
    if (slowFix_ >= 0) fix = slowFix_;
    sleepSimulated(fix, scale_);
    printf("Fixating time: %8.3fs\n", fix);
    // The new tracks and state are recorded only after fixating, so a medium taken out during that
    // time is noticed here as well.
    if (!commit(false)) {
        printf("%s: The medium was removed while it was written.\n", kCdrecordProgram);
        fflush(stdout);
        return 255;
    }
    printf("%s: fifo had %ld puts and %ld gets.\n", kCdrecordProgram, puts_, puts_);
    printf("%s: fifo was 0 times empty and %ld times full, min fill was 99%%.\n", kCdrecordProgram, puts_);
    if (a_.eject) {
        auto lk = store_.lock();
        // Read again under a new lock, because commit released its own and the drive may have
        // changed since the start.
        Drive now = store_.drive(d_.index).value_or(d_);
        now.trayOpen = true;
        now.trayOpenedAt = wallClock();
        store_.save(now);
    }
    fflush(stdout);
    return 0;
}

}  // namespace

int cdrecordWrite(const SimStore& store, const CdrecordArgs& a, Drive d) {
    Writer w(store, a, std::move(d));
    return w.run();
}

}  // namespace sim
