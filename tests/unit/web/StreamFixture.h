#pragma once
// A MarkableInputStream over a pipe that already holds the given bytes and
// is closed at the far end, so reading past them gives the end of stream.

#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/MarkableInputStream.h"

class BytesStream {
public:
    explicit BytesStream(const std::string& bytes) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        readFd = fds[0];
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        ::close(fds[1]);
        stream = std::make_unique<MarkableInputStream>(readFd, 4096);
    }
    ~BytesStream() {
        stream.reset();
        ::close(readFd);
    }
    MarkableInputStream* get() { return stream.get(); }

private:
    int readFd = -1;
    std::unique_ptr<MarkableInputStream> stream;
};
