#pragma once
// Shared pieces of the fuzz targets: a scratch directory for the readers
// that take a path, memory-backed streams for the readers that take a
// descriptor, and a quiet process log that still converts every line.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/Log.h"
#include "foundation/MarkableInputStream.h"

namespace fuzzsupport {

// One scratch directory per fuzzing process, removed when it ends.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        // Memory-backed when the system has it: the file readers rewrite
        // their file for every input.
        const char* base = getenv("TMPDIR");
        std::string root = base && *base ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        std::string pattern = root + "/burnerd-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) abort();
        std::string made = pattern;
        static std::string forCleanup;
        forCleanup = made;
        atexit([] {
            std::string cmd = "rm -rf '" + forCleanup + "'";
            if (system(cmd.c_str()) != 0) {
            }
        });
        return made;
    }();
    return dir;
}

inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += (size_t)n;
    }
    ::close(fd);
}

inline void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Calls each with every line of the input (without its line feed), as a
// tool's output reaches the daemon's line readers.
template <typename Each>
void forEachLine(const uint8_t* data, size_t size, Each each) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        each(input.substr(start, end - start));
        start = end + 1;
    }
}

// Log lines go through the whole conversion but reach no file: the log is
// never opened here.
inline void quietLog() {
    processLog()->setLogLevel(9);
    processLog()->setDebug("all");
}

// A descriptor holding the bytes, read from the start and ending after them
// like a peer that has closed its side. Memory-backed, so any size fits.
class MemoryFd {
public:
    MemoryFd(const uint8_t* data, size_t size) {
        fd = memfd_create("burnerd-fuzz", MFD_CLOEXEC);
        if (fd < 0) abort();
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) abort();
            done += (size_t)n;
        }
        if (lseek(fd, 0, SEEK_SET) != 0) abort();
    }
    ~MemoryFd() { ::close(fd); }
    MemoryFd(const MemoryFd&) = delete;
    MemoryFd& operator=(const MemoryFd&) = delete;
    int get() const { return fd; }

private:
    int fd = -1;
};

// A MarkableInputStream over such a descriptor.
class MemoryStream {
public:
    MemoryStream(const uint8_t* data, size_t size, int capacity = 4096)
        : fd(data, size), stream(std::make_unique<MarkableInputStream>(fd.get(), capacity)) {}
    MarkableInputStream* get() { return stream.get(); }

private:
    MemoryFd fd;
    std::unique_ptr<MarkableInputStream> stream;
};

}  // namespace fuzzsupport
