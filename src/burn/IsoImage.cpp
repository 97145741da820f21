// ISO image creation: mkisofs for a burn job (image file or size
// measurement) and the image a client downloads with createImage.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "burn/BurnJob.h"
#include "burn/LineBatch.h"
#include "burn/MkisofsArgs.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "store/Session.h"
#include "sys/Process.h"

namespace {

constexpr int kSector = 2048;
// One read takes at most this much of mkisofs's output (a batch to send).
constexpr int kReadSize = 64 * kSector;
constexpr int kPipeSize = 1 << 20;
constexpr size_t kPageSize = 4096;
struct PageAlignedFree {
    void operator()(unsigned char* p) const { ::operator delete(p, std::align_val_t(kPageSize)); }
};
// Room for "701 sector N" and its newline.
constexpr size_t kStatusLineSize = 32;
constexpr int kMkisofsSilence = 120;

std::string trackDirectory(BurnJob* job) {
    if (job->session == nullptr) return std::string();
    std::lock_guard<std::recursive_mutex> walk(job->session->trackLock());
    const FilePath* track = job->session->firstTrack();
    return track != nullptr ? track->str() : std::string();
}

// The progress and size lines of mkisofs (shared by the burn job's run).
void mkisofsLine(BurnJob* job, WriterSlot& slot, const char* line) {
    job->sendMessage("MKISOFS", "%s", line);
    int blocks = 0;
    if (sscanf(line, "Total extents scheduled to be written = %d", &blocks) == 1) slot.medium.imageBlocks = blocks;
    long number = 0;
    int used = 0;
    if (sscanf(line, "%ld%n", &number, &used) < 1) return;
    const char* rest = line + used;
    if (strncmp(rest, " extents written", 16) == 0) {
        slot.medium.imageKBWritten = (int)(number * 2);
        processLog()->log(
            3,
            String::tmp->append("mkisofs extentsWritten = ")->append(slot.medium.imageKBWritten / 1024)->append(" MB"));
    } else if (*rest == ' ') {
        job->sendMessage("HINT", "KByte %ld", number * 2);
    }
    if (*rest == '.') {
        double p = strtod(line, nullptr);
        job->sendMessage("HINT", "%s %f", "percentDone", p);
        slot.percentDone = (int)p;
    }
}

// True when the sector is a file marker "///... N word *"; text gets the
// part from the number up to the blank before "*" and size gets N.
bool fileMarker(const unsigned char* sector, std::string& text, long& size) {
    if (memcmp(sector, "///... ", 7) != 0) return false;
    const char* p = reinterpret_cast<const char*>(sector) + 7;
    const char* end = reinterpret_cast<const char*>(sector) + kSector;
    const char* q = p;
    while (q < end && *q >= '0' && *q <= '9') ++q;
    if (q == p || q >= end || *q != ' ') return false;
    const char* word = q + 1;
    const char* w = word;
    while (w < end && *w != ' ' && *w != '\0' && *w != '*') ++w;
    if (w == word || w + 1 >= end || w[0] != ' ' || w[1] != '*') return false;
    text.assign(p, (size_t)(w - p));
    size = strtol(p, nullptr, 10);
    return true;
}

}  // namespace

std::string BurnJob::decoratePreparer(const char* text) {
    const String& key = options.writeProtection.isEmpty() ? options.acceptKey : options.writeProtection;
    if (key.isEmpty()) return text;
    return "Key: " + key.str() + ", " + text;
}

void BurnJob::run_mkisofs() {
    WriterSlot& slot = currentWriterSlot();
    slot.state = WriterSlot::kCreatingImage;
    slot.percentDone = 0;
    processLog()->log(2, String::tmp->append("Server::run_mkisofs ")->append(trackDirectory(this)));
    Process p(theConfig->getToolPath("mkisofs"));
    if (theConfig->getActiveBoolean("imageOnTheFly")) p.addArg("-print-size");
    buildMkisofsArgs(this, &p);
    p.closeStdin();
    for (;;) {
        char* line = p.readLineWithin(kMkisofsSilence, "mkisofs timeout");
        if (line == nullptr) break;
        mkisofsLine(this, slot, line);
    }
    if (p.getResult() != 0) throw new Exception("can't make CD-image");
}

namespace {

// Holds small writes back until full segments can go: every sector goes out
// as a status line and 2048 bytes, and one segment per write would cost the
// download most of its speed. The bytes and their order stay the same; the
// socket is uncorked (which sends what is held) when the download ends.
class CorkedSocket {
public:
    explicit CorkedSocket(int socketFd) : fd(socketFd) { set(1); }
    ~CorkedSocket() { set(0); }
    CorkedSocket(const CorkedSocket&) = delete;
    CorkedSocket& operator=(const CorkedSocket&) = delete;

private:
    void set(int on) {
        if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
    int fd;
};

}  // namespace

void BurnJob::createISOImage() {
    processLog()->log(2, String::tmp->append("Server::createISOImage() ")->append(trackDirectory(this)));
    sendMessage("HINT", "writer reserved");
    sendMessage("HINT", "CD detected");
    sendMessage("HINT", "making image");
    Process p(theConfig->getToolPath("mkisofs"));
    buildMkisofsArgs(this, &p);
    p.closeStdin();
    // A bigger pipe lets mkisofs run ahead while a batch goes out, and each
    // read then brings more sectors; the default size works too.
    fcntl(p.stdoutFd(), F_SETPIPE_SZ, kPipeSize);

    const int limitMB = theConfig->getActiveInt("transferLimitMB");
    long long budget = (long long)limitMB * 1024;
    // An incomplete sector left from the previous read stays at the front.
    // On a page boundary: the system copies into aligned memory much faster.
    std::unique_ptr<unsigned char, PageAlignedFree> input(
        static_cast<unsigned char*>(::operator new(kSector + kReadSize, std::align_val_t(kPageSize))));
    size_t held = 0;
    long long sectors = 0;
    long long skipping = 0;
    bool stderrOpen = true;
    std::string marker;
    // The lines and sectors of one read go out in one write, under the send
    // lock, before anything else is sent: the bytes and their order are
    // those of a line and a sector written one after the other.
    LineBatch batch(reporter, options.protocol);
    batch.reserve(kReadSize + kReadSize / kSector * kStatusLineSize);
    std::unique_ptr<CorkedSocket> cork = std::make_unique<CorkedSocket>(reporter.clientFd());
    auto send = [&batch]() {
        if (!batch.flush()) throw new Exception("Unexpected end of outStream");
    };

    for (;;) {
        struct pollfd fds[2] = {{p.stdoutFd(), POLLIN, 0}, {stderrOpen ? p.stderrFd() : -1, POLLIN, 0}};
        int ready = 0;
        if (!p.hasBufferedLine() || !stderrOpen) {
            do {
                ready = poll(fds, 2, kMkisofsSilence * 1000);
            } while (ready < 0 && errno == EINTR);
            if (ready <= 0) {
                p.terminate();
                throw new Exception("mkisofs timeout");
            }
        } else {
            fds[1].revents = POLLIN;
        }
        if (fds[1].revents != 0) {
            // mkisofs's messages: at least one read, then what is buffered.
            do {
                char* line = p.readLine(kMkisofsSilence);
                if (line == nullptr) {
                    stderrOpen = false;
                    break;
                }
                sendMessage("MKISOFS", "%s", line);
                char* end = nullptr;
                double percent = strtod(line, &end);
                if (end != line) sendMessage("HINT", "%s %f", "percentDone", percent);
            } while (p.hasBufferedLine());
        }
        if (fds[0].revents == 0) continue;
        int n = p.readRaw(input.get() + held, kReadSize);
        if (n < 0) continue;
        if (n == 0) {
            // The image is complete when mkisofs also ends well: a tool that
            // fails writes nothing, and that is no image.
            while (stderrOpen) {
                char* line = p.readLine(kMkisofsSilence);
                if (line == nullptr) break;
                sendMessage("MKISOFS", "%s", line);
            }
            int result = p.getResult();
            processLog()->log(3, String::tmp->append("sectors = ")->append(sectors));
            if (result != 0 || held != 0) throw new Exception("can't make CD-image");
            processLog()->log(3, "image complete");
            cork.reset();
            replyOk("cdrecord success");
            return;
        }
        const size_t available = held + size_t(n);
        size_t at = 0;
        for (; available - at >= size_t(kSector); at += kSector) {
            const unsigned char* sector = input.get() + at;
            ++sectors;
            if (skipping > 0) {
                --skipping;
                continue;
            }
            long size = 0;
            if (fileMarker(sector, marker, size)) {
                batch.status(702, marker.data(), marker.size(), 10);
                skipping = size > 0 ? (size - 1) / kSector : 0;
                continue;
            }
            if (budget <= 0) {
                // What came before the limit still reaches the client.
                send();
                throw new Exception(String::tmp->append("The transfer of image files is currently")
                                        ->append(" limited by the owner of the server to ")
                                        ->append(limitMB)
                                        ->append(" MB!"));
            }
            budget -= 2;
            batch.numberedStatus(701, "sector ", sectors);
            batch.raw(sector, kSector);
        }
        held = available - at;
        if (held > 0) memmove(input.get(), input.get() + at, held);
        send();
    }
}
