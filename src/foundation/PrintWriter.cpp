/*
 * Sends text to a descriptor, waiting with poll before each write so that a stalled peer ends in a
 * TimeoutException. The print overloads turn their argument into bytes, with null printed as
 * <null>, and pass them to write. close leaves fd at -1, after which write returns at once, and it
 * closes the descriptor only when this writer owns it.
 */
#include "foundation/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "foundation/StringBuffer.h"

namespace {

std::atomic<int> timeoutMillis{PrintWriter::WRITE_TIMEOUT * 1000};

}  // namespace

// Values below 1 become 1, because poll treats a negative timeout as an endless wait.
void PrintWriter::setTimeoutMillis(int ms) { timeoutMillis.store(ms > 0 ? ms : 1); }
int PrintWriter::getTimeoutMillis() { return timeoutMillis.load(); }

PrintWriter::PrintWriter(int fd_) {
    fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        throw new Exception("PrintWriter::PrintWriter: dup %d %s", err, strerror(err));
    }
}

PrintWriter::PrintWriter(int fd_, Borrowed) : fd(fd_), owned(false) {}

PrintWriter::PrintWriter(PrintWriter* tmp) : fd(-1) {
    if (tmp != nullptr) {
        fd = tmp->fd;
        owned = tmp->owned;
        // Clearing tmp's descriptor first keeps its destructor from closing the one just taken
        // over.
        tmp->fd = -1;
        delete tmp;
    }
}

PrintWriter::~PrintWriter() { close(); }

void PrintWriter::close() {
    if (fd >= 0) {
        if (owned) ::close(fd);
        fd = -1;
    }
}

void PrintWriter::print(const char* text) {
    if (text == nullptr) text = "<null>";
    write(text, 0, (int)strlen(text));
}

void PrintWriter::print(const String* s) {
    if (s == nullptr) {
        print("<null>");
        return;
    }
    write(s->c_str(), 0, s->length());
}

void PrintWriter::print(const StringBuffer* b) {
    if (b == nullptr) {
        print("<null>");
        return;
    }
    // The extra byte holds the terminating NUL that getBytes writes.
    std::unique_ptr<char[]> bytes(new char[(size_t)b->length() + 1]);
    b->getBytes(bytes.get());
    write(bytes.get(), 0, b->length());
}

void PrintWriter::write(const char* bytes, int offset, int count) {
    if (bytes == nullptr || fd < 0) return;
    while (count > 0) {
        struct pollfd p = {fd, POLLOUT, 0};
        int r;
        do {
            // The limit applies to each wait, not to the whole call, and an interrupted poll
            // starts over with the full limit.
            r = poll(&p, 1, timeoutMillis.load());
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            int err = errno;
            processLog()->debug(
                "PrintWriter::write",
                String::tmp->append("select: errno = ")->append(err)->append(" <")->append(strerror(err))->append(">"));
        } else if (r == 0) {
            throw new TimeoutException();
        }
        ssize_t n;
        do {
            n = ::write(fd, bytes + offset, (size_t)count);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) continue;  // non-blocking peer not ready: wait again
            processLog()->debug(
                "PrintWriter::write",
                String::tmp->append("write: errno = ")->append(err)->append(" <")->append(strerror(err))->append(">"));
            return;
        }
        if (n == 0) return;
        // A short write keeps the loop going: 10 bytes with 4 accepted leaves count 6 and moves
        // offset on by 4.
        count -= (int)n;
        offset += (int)n;
    }
}
