/*
 * Builds an image file from sector and file marker events, in a partial file that takes the
 * target's name only on commit(). onEvent appends either the raw bytes that follow a sector line
 * or the contents of the local file behind a marker, padded to whole sectors. expected_ holds the
 * next sector number due and ties the two together. The placeholders must be set before the first
 * marker arrives.
 */
#include "session/ImageDownload.h"

#include "protocol/Encoding.h"
#include "protocol/Errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace discloom {

ImageDownload::ImageDownload(Connection& conn, std::string target, Millis timeout)
    : conn_(conn), target_(std::move(target)), part_(target_ + ".part"), timeout_(timeout) {
    // Truncating drops what an earlier run may have left under the same name.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw LocalError("cannot create " + part_ + ": " + std::strerror(errno));
}

ImageDownload::~ImageDownload() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(part_.c_str());
}

void ImageDownload::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        // The interrupt handler is installed without SA_RESTART, so a signal can end the call
        // early; that is no write error.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw LocalError("cannot write " + part_ + ": " + std::strerror(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
        bytes_ += n;
    }
}

void ImageDownload::onEvent(const JobEvent& ev) {
    if (ev.type == JobEvent::Type::Sector) {
        // Sectors must come in order without gaps, starting at 1, since the data is simply
        // appended.
        if (ev.a != expected_)
            throw ProtocolError("image sector " + std::to_string(ev.a) + " arrived where sector " +
                                std::to_string(expected_) + " was due");
        char sector[kSector];
        // The raw bytes have to be taken off the connection now, or they would be read as the next
        // server line.
        conn_.readExact(sector, sizeof sector, timeout_);
        write(sector, sizeof sector);
        ++expected_;
        return;
    }
    if (ev.type != JobEvent::Type::FileMarker) return;
    std::string name = decodeName(ev.name);
    auto it = placeholders_.find(name);
    if (it == placeholders_.end())
        throw ProtocolError("the image holds a placeholder \"" + printable(name) + "\" this client did not store");
    const UploadEntry& e = it->second;
    if (ev.a != e.size) throw ProtocolError("the placeholder for " + e.remote + " has the wrong size");
    int in = ::open(e.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw LocalError("cannot open " + e.local + ": " + std::strerror(errno));
    std::vector<char> buf(1 << 20);
    long long left = e.size;
    while (left > 0) {
        // Never asks for more than the recorded size, so a file that has grown adds nothing extra.
        // One that has shrunk returns 0 early and fails below.
        ssize_t n = ::read(in, buf.data(),
                           static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(buf.size()))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved because close() may change errno.
            int err = errno;
            ::close(in);
            throw LocalError(e.local + " changed while the image was made" +
                             (n < 0 ? std::string(": ") + std::strerror(err) : ""));
        }
        write(buf.data(), static_cast<std::size_t>(n));
        left -= n;
    }
    ::close(in);
    // The outer remainder turns a full 2048 into 0 for sizes that already fit. A size of 5000
    // needs 1144 zeros, which makes 6144 bytes or three sectors, and expected_ then moves on by
    // three.
    std::size_t pad = static_cast<std::size_t>((kSector - e.size % kSector) % kSector);
    if (pad) {
        std::vector<char> zeros(pad, 0);
        write(zeros.data(), pad);
    }
    // The marker sector and the sectors the server skipped count as sent.
    expected_ += 1 + (e.size - 1) / static_cast<long long>(kSector);
}

void ImageDownload::commit() {
    // The data is forced to disk before the rename, so the target name does not appear ahead of
    // its contents.
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
        fd_ = -1;
        throw LocalError("cannot write " + part_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
    if (::rename(part_.c_str(), target_.c_str()) != 0)
        throw LocalError("cannot rename " + part_ + " to " + target_ + ": " + std::strerror(errno));
    committed_ = true;
}

}  // namespace discloom
