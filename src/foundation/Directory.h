#pragma once
// Reading directories with RAII: the DIR is closed on every path out.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a directory close-on-exec; empty when it cannot be opened.
inline DirPtr openDirectory(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return DirPtr();
    DIR* d = fdopendir(fd);
    if (d == nullptr) close(fd);
    return DirPtr(d);
}

inline bool dotOrDotDot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }
