#pragma once
// The local files and directories of a burn, read before anything is sent,
// so sizes, names and limits are checked up front.
#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

namespace discloom {

struct UploadEntry {
    enum class Kind { Directory, File };
    Kind kind = Kind::File;
    std::string local;   // path on this machine
    std::string remote;  // path on the disc, relative, '/'-separated
    unsigned mode = 0644;
    long long mtime = 0;
    long long size = 0;
};

struct UploadPlan {
    // Files come before the directory that holds them, so the directory's
    // time is set after its contents are stored.
    std::vector<UploadEntry> entries;
    long long totalBytes = 0;
    long files = 0;
};

// A PATH that ends in "/" (and names a directory) puts the directory's
// contents at the disc's root; any other PATH puts the file or directory
// itself there under its own name. Symbolic links are followed; special
// files are skipped with a warning. Throws LocalError or UsageError.
UploadPlan planUpload(const std::vector<std::string>& paths, const std::function<void(const std::string&)>& warn);

}  // namespace discloom
