/*
 * Sends a planned set of files, or single tracks, to the server through ProtocolClient while
 * keeping count of the per-project limit. checkLimit is meant to run first, then upload takes the
 * entries in plan order and putEntry picks the command sequence for each. Commands without a
 * payload go through simple; those followed by raw bytes go through dataCommand, the one place
 * that adds to budget_. Failures and Ctrl-C leave as exceptions, so an upload may stop with part
 * of the plan stored.
 */
#include "session/Uploader.h"

#include "protocol/Command.h"
#include "protocol/Errors.h"
#include "session/Interrupt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

namespace discloom {

namespace {

constexpr long long kServerPiece = 16384;

// Rounds up to a multiple of 1024: 1025 becomes 2048, and 2048 stays as it is.
long long roundUpKB(long long v) { return (v + 1023) / 1024 * 1024; }

// Closes the descriptor on every exit.
class FileHandle {
public:
    explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads up to size bytes; fewer only at the end of the file.
std::size_t readFull(int fd, char* buf, std::size_t size, const std::string& path) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf + got, size - got);
        // A signal may cut a read short before any data arrives; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw LocalError("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Called between commands, never between a command line and its bytes, since stopping there would
// leave the server waiting for data.
void checkInterrupted() {
    if (interruptCount() > 0) throw Interrupted("upload stopped");
}

}  // namespace

bool TransferBudget::fits(long long size) const {
    if (limitKB_ < 0) return true;
    // Compares whole KB, rounded up. With a limit of 1024 KB and 1023 KB used, 1024 more bytes
    // fit, but 1025 more give 1025 KB and do not.
    return (used_ + size + 1023) / 1024 <= limitKB_;
}

void TransferBudget::add(long long size) {
    // Since used_ is a whole number of KB between calls, only the last piece can cause rounding.
    // 20000 bytes split into 16384 and 3616, and the total goes from 20000 up to 20480.
    while (size > 0) {
        long long piece = size < kServerPiece ? size : kServerPiece;
        used_ += piece;
        if (piece % 1024 != 0) used_ = roundUpKB(used_);
        size -= piece;
    }
}

// Replays the upload on a fresh, unlimited budget. A file one byte larger than a 1048576-byte
// chunk counts as 1049600, because the lone byte takes a whole KB. chunk must be positive or the
// loop would not end.
long long TransferBudget::countedBytes(long long fileSize, long long chunk) {
    TransferBudget b;
    if (fileSize == 0) return 0;
    for (long long left = fileSize; left > 0;) {
        long long c = left < chunk ? left : chunk;
        b.add(c);
        left -= c;
    }
    return b.usedBytes();
}

Uploader::Uploader(ProtocolClient& proto, Reporter& reporter, long maxMB)
    : proto_(proto), reporter_(reporter), budget_(maxMB) {}

void Uploader::checkLimit(long long extraBytes, const UploadPlan& plan) const {
    // Every line must fit the server's line buffer; better to know before
    // the first byte goes up.
    for (const auto& e : plan.entries)
        buildCommand(e.kind == UploadEntry::Kind::Directory ? "mkdir" : "putFileStart",
                     {e.remote, "7777777777", "99999999999"});
    if (!budget_.limited()) return;
    long long counted = budget_.usedBytes() + TransferBudget::countedBytes(extraBytes, kChunk);
    for (const auto& e : plan.entries)
        if (e.kind == UploadEntry::Kind::File) counted += TransferBudget::countedBytes(e.size, kChunk);
    // fits adds the used bytes itself, so they are taken off again here.
    if (!budget_.fits(counted - budget_.usedBytes()))
        throw UsageError("the data (" + formatBytes(counted) + ") is more than the server takes per project");
}

// done_ is never reset, so the figure runs on across files, tracks and repeated calls.
void Uploader::progress(long long add, const std::string& name) {
    done_ += add;
    reporter_.uploadProgress(done_, name);
}

// A refusal here needs no abort: no payload follows the line, so nothing is left that could be
// read as a command.
void Uploader::simple(const std::string& line, const std::string& what) {
    Reply r = proto_.call(line, [&](const ServerLine& l) { reporter_.job(interpretLine(l)); });
    if (!r.ok) throw ServerError(what + ": " + r.text);
}

void Uploader::dataCommand(const std::string& line, const char* data, std::size_t size, const std::string& what) {
    // Tested before the line goes out, because once it is sent the server expects exactly size
    // bytes.
    if (!budget_.fits(static_cast<long long>(size)))
        throw UsageError(what + ": the data is more than the server takes per project");
    proto_.send(line);
    proto_.connection().writeAll(data, size, proto_.commandTimeout());
    Reply r = proto_.awaitReply([&](const ServerLine& l) { reporter_.job(interpretLine(l)); }, proto_.commandTimeout());
    if (!r.ok) {
        // Whether the server skipped the bytes is unknown; anything it has not
        // read would be executed as commands, so end the connection now.
        proto_.connection().abort();
        throw ServerError(what + ": " + r.text +
                          " (connection closed to keep the file data from being read as commands)");
    }
    // Counted only after the server's OK.
    budget_.add(static_cast<long long>(size));
}

void Uploader::upload(const UploadPlan& plan) {
    reporter_.uploadStart(plan.totalBytes, plan.files);
    for (const auto& e : plan.entries) {
        checkInterrupted();
        putEntry(e);
    }
    reporter_.uploadDone();
}

void Uploader::putEntry(const UploadEntry& e) {
    if (e.kind == UploadEntry::Kind::Directory)
        putDirectory(e);
    else
        putFile(e);
}

void Uploader::putDirectory(const UploadEntry& e) {
    char mode[16];
    // The mode travels as octal digits without a leading zero: 0644 is sent as "644".
    std::snprintf(mode, sizeof mode, "%o", e.mode);
    simple(buildCommand("mkdir", {e.remote, mode, std::to_string(e.mtime)}), "cannot create " + e.remote);
}

void Uploader::putPlaceholder(const UploadEntry& e, const std::string& name) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", e.mode);
    simple(buildCommand("putDummy", {e.remote, std::to_string(e.size), mode, std::to_string(e.mtime), name}),
           "cannot store " + e.remote);
    // putFile derives the next name from the size of this map ("f1", "f2" and so on), so each
    // placeholder must be added here for the names to stay unique.
    placeholders_[name] = e;
    // No content is sent, yet the full size is reported so that the progress can reach the plan's
    // total.
    progress(e.size, e.remote);
}

void Uploader::putFile(const UploadEntry& e) {
    // A negative threshold turns placeholders off. Files under 64 bytes go up in full whatever the
    // threshold is.
    if (placeholderFrom_ >= 0 && e.size >= placeholderFrom_ && e.size >= 64) {
        putPlaceholder(e, "f" + std::to_string(placeholders_.size() + 1));
        return;
    }
    FileHandle f(e.local);
    if (f.fd() < 0) throw LocalError("cannot open " + e.local + ": " + std::strerror(errno));
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", e.mode);
    std::vector<char> buf(static_cast<std::size_t>(kChunk));
    const std::string what = "cannot store " + e.remote;

    // A file that grows after it was measured would be stored cut short.
    auto checkUnchanged = [&](long long stored) {
        struct stat now;
        if (fstat(f.fd(), &now) == 0 && now.st_size != stored)
            reporter_.warning(e.local + " changed while it was read; stored " + std::to_string(stored) + " of its " +
                              std::to_string(static_cast<long long>(now.st_size)) + " bytes");
    };

    // Small files, including empty ones, take a single command. It announces n, the bytes really
    // read, not the planned size, so line and payload agree even if the file has shrunk.
    if (e.size <= kChunk) {
        std::size_t n = readFull(f.fd(), buf.data(), static_cast<std::size_t>(e.size), e.local);
        checkUnchanged(static_cast<long long>(n));
        dataCommand(buildCommand("putFile", {e.remote, std::to_string(n), mode, std::to_string(e.mtime)}), buf.data(),
                    n, what);
        progress(static_cast<long long>(n), e.remote);
        return;
    }
    // Larger files need a start, one or more pieces and an end. 1572864 bytes go up as pieces of
    // 1048576 and 524288. An exception in between leaves the sequence without its end command.
    simple(buildCommand("putFileStart", {e.remote}), what);
    long long left = e.size;
    long long stored = 0;
    while (left > 0) {
        checkInterrupted();
        std::size_t want = static_cast<std::size_t>(left < kChunk ? left : kChunk);
        std::size_t n = readFull(f.fd(), buf.data(), want, e.local);
        if (n == 0) break;  // shorter now: reported below
        dataCommand(buildCommand("putFileContinue", {std::to_string(n)}), buf.data(), n, what);
        progress(static_cast<long long>(n), e.remote);
        left -= static_cast<long long>(n);
        stored += static_cast<long long>(n);
    }
    checkUnchanged(stored);
    simple(buildCommand("putFileEnd", {mode, std::to_string(e.mtime)}), what);
}

void Uploader::putTrack(const std::string& type, const std::string& localPath) {
    FileHandle f(localPath);
    if (f.fd() < 0) throw LocalError("cannot open " + localPath + ": " + std::strerror(errno));
    struct stat st;
    // Checked on the open descriptor, so the size belongs to the very file that is read, even if
    // the path is replaced meanwhile.
    if (fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) throw LocalError(localPath + " is not a regular file");
    std::vector<char> buf(static_cast<std::size_t>(kChunk));
    const std::string what = "cannot store the track " + localPath;
    bool first = true;
    long long left = st.st_size;
    if (left == 0) throw LocalError(localPath + " is empty");
    while (left > 0) {
        checkInterrupted();
        std::size_t want = static_cast<std::size_t>(left < kChunk ? left : kChunk);
        std::size_t n = readFull(f.fd(), buf.data(), want, localPath);
        if (n == 0) {
            reporter_.warning(localPath + " became shorter while it was read");
            break;
        }
        // Only the first piece names the type. A "wav" of 2621440 bytes is sent as "wav" 1048576,
        // "continue" 1048576 and "continue" 524288.
        dataCommand(buildCommand("putTrack", {first ? type : "continue", std::to_string(n)}), buf.data(), n, what);
        first = false;
        progress(static_cast<long long>(n), localPath);
        left -= static_cast<long long>(n);
    }
}

}  // namespace discloom
