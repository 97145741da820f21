#pragma once

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// The bytes of small files the pages serve as they are (images, style
// sheets), so a request for one needs no open, read and close. An entry is
// used only while a fresh look at the path shows the same file unchanged:
// device, inode, size, modification and change time (the change time moves
// with every write, chmod, chown and link). A file is kept only when its
// last change lies a while back, so a write within the same tick of the
// file system's clock (a write the times cannot tell apart) cannot follow
// the read unseen.
class StaticFileCache {
public:
    static constexpr long long kMaxFileBytes = 64 * 1024;
    static constexpr size_t kMaxTotalBytes = 4 * 1024 * 1024;

    struct Entry {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified = {};
        struct timespec changed = {};
        std::string bytes;
        std::string lastModified;  // "Last-Modified: ...\r\n"
    };

    static StaticFileCache& shared();

    // The entry of path when st (a look at the path just now) shows the
    // file that was kept; null otherwise.
    std::shared_ptr<const Entry> find(const std::string& path, const struct stat& st);
    // Whether a file described by st may be kept at the time now.
    bool mayKeep(const struct stat& st, time_t now) const;
    // Keeps bytes, read whole from the file that st describes before and
    // after the read (the caller compares). Returns the entry, or null when
    // the file is not kept.
    std::shared_ptr<const Entry> keep(const std::string& path, const struct stat& st, std::string bytes,
                                      std::string lastModified, time_t now);
    void clear();

    // Seconds that must have passed since a file's last change before it is
    // kept (tests shorten it).
    void setSettleSeconds(int seconds) { settleSeconds = seconds; }
    // Requests answered from kept bytes, for the tests.
    long long hits() const { return hitCount.load(); }

    static bool sameFile(const struct stat& a, const struct stat& b);

private:
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> entries;
    size_t totalBytes = 0;
    std::atomic<int> settleSeconds{2};
    std::atomic<long long> hitCount{0};
};
