#pragma once

#include <sys/types.h>

#include <string>

// Replaces a whole file so that a crash or a full disk at any moment leaves
// either the old file or the new one, never a cut or empty one: the text
// goes to a temporary file beside it, is flushed to disk and renamed over
// the old name. Used for every file the daemon rewrites.
namespace AtomicFile {

struct Options {
    // Mode of a new file; an existing file keeps its own mode unless
    // forceMode is set.
    mode_t mode = 0600;
    bool forceMode = false;
    // Owner to give the new file (-1: keep the old file's owner where we
    // may, else ours).
    int uid = -1;
    int gid = -1;
    // A link at the path: false replaces the link itself by the file, true
    // replaces the file it points to (an administrator's link stays).
    bool followLink = false;
};

// True when path now holds exactly text. False when anything failed; then
// the old file is unchanged, no temporary file is left, and error (when
// given) says what failed ("No space left on device" and the like).
bool write(const std::string& path, const std::string& text, const Options& options, std::string* error = nullptr);

// The same for a file written piece by piece: the pieces go to the
// temporary file, commit puts it in place, and a Writer destroyed before
// its commit removes it (the old file stays as it was).
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool open(const std::string& path, const Options& options, std::string* error = nullptr);
    bool isOpen() const { return fd >= 0; }
    // False once any piece failed; commit then fails too.
    bool append(const char* bytes, size_t count);
    bool commit(std::string* error = nullptr);
    void abandon();

private:
    bool openResolved(const std::string& path, const Options& options, std::string* error);
    int fd = -1;
    int failure = 0;  // errno of the first failed piece
    std::string target, temp, dir;
};

// Prefix of the temporary files' names (".NAME" + this + six characters):
// readers of a directory can pass over one a crash left behind.
constexpr const char* kTempMark = ".new-";

}  // namespace AtomicFile
