/*
 * Keeps small files in memory under their path and hands them out as shared, read-only entries. A
 * caller stats the path and asks find(); after a miss it reads the file and offers the bytes to
 * keep(), which applies mayKeep() again. One mutex guards the map and its byte total, which must
 * change together.
 */
#include "web/StaticFileCache.h"

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool matches(const StaticFileCache::Entry& e, const struct stat& st) {
    return e.device == st.st_dev && e.inode == st.st_ino && e.size == st.st_size && sameTime(e.modified, st.st_mtim) &&
           sameTime(e.changed, st.st_ctim);
}

}  // namespace

StaticFileCache& StaticFileCache::shared() {
    // Never destroyed: connection threads may still serve while the process exits.
    static StaticFileCache* cache = new StaticFileCache();
    return *cache;
}

bool StaticFileCache::sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
           sameTime(a.st_ctim, b.st_ctim);
}

std::shared_ptr<const StaticFileCache::Entry> StaticFileCache::find(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) return nullptr;
    std::shared_ptr<const Entry> e;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = entries.find(path);
        if (it == entries.end()) return nullptr;
        // The copied pointer keeps the entry alive after the lock is released, even if keep() or
        // clear() drops it from the map meanwhile.
        e = it->second;
    }
    // An outdated entry stays in the map until keep() replaces it or the map is emptied.
    if (!matches(*e, st)) return nullptr;
    hitCount.fetch_add(1, std::memory_order_relaxed);
    return e;
}

bool StaticFileCache::mayKeep(const struct stat& st, time_t now) const {
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) return false;
    // The later of the two times counts. With 2 seconds to settle, a file changed at 100 is
    // refused at 101 and accepted at 102.
    time_t last = st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
    // A time in the future (a clock set back) is never old enough.
    return now - last >= (time_t)settleSeconds.load();
}

std::shared_ptr<const StaticFileCache::Entry> StaticFileCache::keep(const std::string& path, const struct stat& st,
                                                                    std::string bytes, std::string lastModified,
                                                                    time_t now) {
    // A byte count that differs from the stat size means the read and the stat do not describe the
    // same state of the file.
    if (!mayKeep(st, now) || (off_t)bytes.size() != st.st_size) return nullptr;
    auto e = std::make_shared<Entry>();
    e->device = st.st_dev;
    e->inode = st.st_ino;
    e->size = st.st_size;
    e->modified = st.st_mtim;
    e->changed = st.st_ctim;
    e->bytes = std::move(bytes);
    e->lastModified = std::move(lastModified);
    std::lock_guard<std::mutex> guard(lock);
    auto it = entries.find(path);
    if (it != entries.end()) {
        // The old entry leaves the total before the limit is tested, so replacing a file does not
        // count it twice.
        totalBytes -= it->second->bytes.size();
        entries.erase(it);
    }
    // Past the limit the kept files start again from nothing: the few files
    // of the pages fill it again at once, and nothing grows without bound.
    if (totalBytes + e->bytes.size() > kMaxTotalBytes) {
        entries.clear();
        totalBytes = 0;
    }
    totalBytes += e->bytes.size();
    entries.emplace(path, e);
    return e;
}

void StaticFileCache::clear() {
    std::lock_guard<std::mutex> guard(lock);
    entries.clear();
    totalBytes = 0;
}
