#include "sys/ScratchFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/Exception.h"

namespace ScratchFiles {

namespace {

[[noreturn]] void unsafeDirectory(const std::string& path)
{
    throw new Exception(String::tmp->append("unsafe scratch directory ")->append(path.c_str()));
}

// An existing directory is trusted only when it is a directory of ours that
// others cannot write into.
void checkOwnDirectory(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0)
        unsafeDirectory(path);
}

}  // namespace

void privateDirectory(const std::string& path)
{
    if (path.size() < 2 || path[0] != '/' || path.find("/../") != std::string::npos)
        unsafeDirectory(path);
    // The first component ("/tmp") is the shared directory itself; every one
    // below it is made here or must already be ours.
    size_t pos = path.find('/', 1);
    while (pos != std::string::npos) {
        size_t end = path.find('/', pos + 1);
        if (end != pos + 1) {
            std::string part = path.substr(0, end);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                throw new Exception(String::tmp->append("cannot create ")->append(part.c_str()));
            checkOwnDirectory(part);
        }
        pos = end;
    }
}

void freshFile(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
            throw new Exception(String::tmp->append("unsafe scratch file ")->append(path.c_str()));
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw new Exception(String::tmp->append("unsafe scratch file ")->append(path.c_str()));
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        throw new Exception(String::tmp->append("unsafe scratch file ")->append(path.c_str()));
    close(fd);
}

}  // namespace ScratchFiles
