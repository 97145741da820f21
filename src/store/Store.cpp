#include "store/Store.h"
#include "foundation/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "store/Session.h"

std::function<bool()> Store::burningWithLowFifo;
std::function<int(const char*, struct statvfs*)> Store::queryFileSystem;

namespace {

int fileSystemOf(const std::string& path, struct statvfs* out) {
    return Store::queryFileSystem ? Store::queryFileSystem(path.c_str(), out) : statvfs(path.c_str(), out);
}

std::string cleanPart(const char* text) {
    std::string out(text ? text : "");
    for (char& c : out)
        if (c == '/' || c == '-') c = '_';
    return out;
}

std::mutex& instanceLock() {
    static std::mutex m;
    return m;
}

std::unique_ptr<Store>& instance() {
    // Never destroyed: connection threads may still use the store while
    // the exit handlers run after SIGTERM.
    static auto* s = new std::unique_ptr<Store>();
    return *s;
}

// A drive that lists only the generic kinds reads but never writes.
bool readsOnly(const WriterRecord& w) {
    bool generic = w.speeds[0] > 0 || w.speeds[3] > 0;
    for (int i : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12})
        if (w.speeds[i] > 0) return false;
    return generic;
}

}  // namespace

std::string Store::ownerPart(const char* owner) {
    std::string o = cleanPart(owner);
    if (o.size() > 63) o.resize(63);
    return o;
}

bool Store::hasOwnerPart(const std::string& part) {
    std::string prefix = part + "-";
    std::lock_guard<std::mutex> guard(lock);
    DirPtr d = openDirectory(spoolDir);
    if (!d) throw new Exception("can't open spoolDir");
    while (struct dirent* e = readdir(d.get()))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) return true;
    return false;
}

std::string Store::makeSessionID(const char* owner, const char* name) {
    std::string id = ownerPart(owner) + "-" + cleanPart(name);
    if (id.size() > static_cast<size_t>(kMaxIDLength)) id.resize(kMaxIDLength);
    return id;
}

bool Store::isSessionDir(const std::string& dir) {
    struct stat st;
    return stat((dir + "/" + kInfoName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Store::Store() : sessionQueue(Queue::kCapacity) {
    Config* c = theConfig;
    Log* log = processLog();
    spoolDir = FilePath(c->getActiveValue("spoolDir")).c_str();
    maxOpenSessions = std::max(1, c->getActiveInt("maxOpenSessions"));
    if (c->getItem("maxSessionsPerUser") != nullptr)
        maxSessionsPerOwner = std::max(1, c->getActiveInt("maxSessionsPerUser"));
    open.assign(static_cast<size_t>(maxOpenSessions), nullptr);

    struct statvfs vfs;
    if (fileSystemOf(spoolDir, &vfs) == 0 && vfs.f_frsize > 0) blockSize = static_cast<long long>(vfs.f_frsize);
    sessionBlockKB = std::max(1LL, (blockSize + 1023) / 1024);
    reservedBlocks = static_cast<long long>(c->reservedMBytes) * 1048576LL / blockSize;
    long long maxKB = static_cast<long long>(c->maxMBytesInSpoolDir) * 1024LL;
    reserveMBytesPerImage = std::min(c->maxMBytesPerSession, 800);

    if (!c->imageOnTheFly) {
        for (int i = 0; i < c->writerCount && i < Config::MAX_WRITERS; i++) {
            const WriterRecord& w = c->writers[i];
            std::string image = w.imageFile.c_str();
            if (image.empty()) continue;
            int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) throw new Exception("can't create imageFile");
            close(fd);
            struct stat imageSt, spoolSt;
            if (stat(image.c_str(), &imageSt) != 0) throw new Exception("can't stat imageFile");
            if (stat(spoolDir.c_str(), &spoolSt) != 0) throw new Exception("can't stat spoolDir");
            log->logf(5, "imageFileDevice = %lu, spoolDirDevice = %lu", static_cast<unsigned long>(imageSt.st_dev),
                      static_cast<unsigned long>(spoolSt.st_dev));
            if (imageSt.st_dev == spoolSt.st_dev && !readsOnly(w)) {
                reserves.push_back({image});
                maxKB -= static_cast<long long>(reserveMBytesPerImage) * 1024LL;
            }
        }
    }
    maxSizeInKBytes = static_cast<int>(std::clamp(maxKB, -0x7fffffffLL, 0x7fffffffLL));

    // What a daemon that ended while deleting left behind.
    removeTree(spoolDir + "/" + kTrashName);
    DirPtr d = openDirectory(spoolDir);
    if (!d) throw new Exception("spoolDir does not exist");
    long long total = 0;
    int count = 0;
    while (struct dirent* e = readdir(d.get())) {
        if (dotOrDotDot(e->d_name)) continue;
        std::string path = spoolDir + "/" + e->d_name;
        int files = 0, tracks = 0, size = 0;
        if (isSessionDir(path) && Session::readInfo(path, files, tracks, size)) {
            count++;
            total += std::max(0, size);
        }
    }
    sessionsTotal = count;
    sizeInKBytes = static_cast<int>(std::min(total, 0x7fffffffLL));
    log->logf(3, "sessionsTotal=%d, sizeInKBytes = %d, reservedBlocks = %lld", sessionsTotal.load(),
              sizeInKBytes.load(), reservedBlocks);
}

Store::~Store() { emptyTrash(); }

Session* Store::openSession(SlotWaiter* waiter, const char* owner, const char* name, bool isNew) {
    std::string id = makeSessionID(owner, name);
    int key = waiter ? waiter->slotKey() : 0;
    sessionQueue.add(key);
    try {
        // Rank hints, the writers' status and a cancel, as for a writer.
        if (waiter != nullptr && waiter->waitForSlot(sessionQueue, maxOpenSessions - 1, key))
            throw new Exception("Waiting for session cancelled.");
        Session* session = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            session = createSession(waiter, id, isNew);
        }
        // A session replaced by the new one goes outside lock.
        emptyTrash();
        return session;
    } catch (...) {
        sessionQueue.remove(key);
        emptyTrash();
        throw;
    }
}

Session* Store::createSession(SlotWaiter* waiter, const std::string& id, bool isNew) {
    // Called with lock held.
    if (isActive(id)) throw new Exception("The session ID is already active.");
    std::string path = spoolDir + "/" + id;
    bool existed = isSessionDir(path);
    if (existed) {
        if (isNew) {
            removeSession(id);
            existed = false;
        } else {
            utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        }
    }
    struct stat st;
    if (!existed && lstat(path.c_str(), &st) == 0) throw new Exception("Cannot get session directory.");
    auto slot = std::find(open.begin(), open.end(), nullptr);
    if (slot == open.end()) throw new Exception("internal error in Store::createSession3");
    if (!existed) {
        // One owner cannot fill the spool with sessions, empty or not.
        std::string owner = id.substr(0, id.find('-') + 1);
        if (countSessions(owner) >= maxSessionsPerOwner) throw new Exception("too many sessions");
        // The new session's own block must fit, as any upload must.
        if (overLimit(sessionBlockKB)) {
            sessionsTotal++;
            try {
                freeSpace(!id.empty() && id[0] == ':');
            } catch (...) {
                sessionsTotal--;
                throw;
            }
            sessionsTotal--;
        }
    }
    auto* session = new Session(this, waiter, id, path);
    if (!existed) sessionsTotal++;
    *slot = session;
    openCount++;
    return session;
}

bool Store::isActive(const std::string& id) {
    for (Session* s : open)
        if (s != nullptr && s->getID() == id) return true;
    return false;
}

void Store::unregister(Session* session) {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto slot = std::find(open.begin(), open.end(), session);
        if (slot == open.end()) {
            processLog()->log(3, "internal error in Store::unregister");
        } else {
            *slot = nullptr;
            openCount--;
            // What this session holds as far as the accounting knows; its
            // info file may not say so when the disk was full at close.
            ClosedInfo& info = closed[session->getID()];
            info.files = session->getFiles();
            info.tracks = session->getTracks();
            info.sizeKB = static_cast<int>(std::min((session->getTotalBytes() + 1023) / 1024, 0x7fffffffLL));
        }
    }
    sessionQueue.remove(session->getSlotKey());
}

int Store::listSessions(const char* owner, char* names[], int max) {
    std::string prefix = makeSessionID(owner, "");
    std::lock_guard<std::mutex> guard(lock);
    DirPtr d = openDirectory(spoolDir);
    if (!d) throw new Exception("can't open spoolDir");
    int n = 0;
    while (n < max) {
        struct dirent* e = readdir(d.get());
        if (e == nullptr) break;
        if (dotOrDotDot(e->d_name) || strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const char* rest = e->d_name + prefix.size();
        size_t len = strlen(rest);
        names[n] = new char[len + 1];
        memcpy(names[n], rest, len + 1);
        n++;
    }
    return n;
}

void Store::getSessionInfo(const char* owner, const char* name, int& files, int& tracks, int& sizeKB) {
    files = tracks = sizeKB = 0;
    std::string path = spoolDir + "/" + makeSessionID(owner, name);
    processLog()->log(3, String::tmp->append("dir = ")->append(path.c_str()));
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    bool known = false;
    if (isSessionDir(path)) {
        std::lock_guard<std::mutex> guard(lock);
        known = recallInfo(makeSessionID(owner, name), files, tracks, sizeKB);
    }
    if (!known && !Session::readInfo(path, files, tracks, sizeKB))
        throw new Exception("internal error: Cannot read sessionInfo.");
    processLog()->logf(3, "read previous session: files=%d, tracks=%d, size_KB=%d", files, tracks, sizeKB);
}

void Store::removeSession(const std::string& id) {
    Log* log = processLog();
    std::string path = spoolDir + "/" + id;
    if (isSessionDir(path)) {
        int files = 0, tracks = 0, size = 0;
        // A session closed by this store counts with what the accounting took
        // for it; only a session from before takes its size from the file.
        if (!recallInfo(id, files, tracks, size) && !Session::readInfo(path, files, tracks, size))
            throw new Exception("internal error: can't read sessionInfo");
        closed.erase(id);
        log->logf(5, "Store::removeSession %d KB", size);
        sessionsTotal--;
        lowerSize(std::max(0, size));
        log->log(5, String::tmp->append("remove(")->append(path.c_str())->append(")..."));
        discard(path, std::max(0, size));
        log->log(3, String::tmp->append("remove(")->append(path.c_str())->append(")... done"));
        log->logf(3, "Store: %d sessions, %d KB", sessionsTotal.load(), sizeInKBytes.load());
    } else {
        log->log(1, String::tmp->append("FIXME: Try to remove ")->append(path.c_str()));
        lowerSize(1024, 1024);
        closed.erase(id);
    }
}

bool Store::recallInfo(const std::string& id, int& files, int& tracks, int& sizeKB) const {
    auto it = closed.find(id);
    if (it == closed.end()) return false;
    files = it->second.files;
    tracks = it->second.tracks;
    sizeKB = it->second.sizeKB;
    return true;
}

void Store::discard(const std::string& path, long long kb) {
    // Out of the spool's set of sessions at once, under lock; the bytes go
    // when the lock is free again (emptyTrash), so that deleting a big
    // session does not stop every upload.
    std::string bin = spoolDir + "/" + kTrashName;
    if (mkdir(bin.c_str(), 0700) == 0 || errno == EEXIST) {
        std::string target = bin + "/" + std::to_string(++trashSerial);
        if (rename(path.c_str(), target.c_str()) == 0) {
            trash.push_back({target, kb});
            trashKB += kb;
            trashQueued++;
            return;
        }
    }
    removeTree(path);
}

void Store::emptyTrashLocked() {
    std::vector<Discarded> items;
    items.swap(trash);
    trashQueued = 0;
    for (const Discarded& d : items) {
        removeTree(d.path);
        trashKB -= d.kb;
    }
    rmdir((spoolDir + "/" + kTrashName).c_str());
}

void Store::emptyTrash() {
    if (trashQueued.load() == 0) return;
    std::vector<Discarded> items;
    {
        std::lock_guard<std::mutex> guard(lock);
        items.swap(trash);
        trashQueued = 0;
    }
    for (const Discarded& d : items) {
        removeTree(d.path);
        trashKB -= d.kb;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Only an empty one goes; a removal that came meanwhile keeps it.
    if (trash.empty()) rmdir((spoolDir + "/" + kTrashName).c_str());
}

void Store::giveBack(long long kb) {
    if (kb <= 0) return;
    lowerSize(kb);
}

int Store::countSessions(const std::string& prefix) {
    DirPtr d = openDirectory(spoolDir);
    if (!d) throw new Exception("can't open spoolDir");
    int n = 0;
    while (struct dirent* e = readdir(d.get()))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 && isSessionDir(spoolDir + "/" + e->d_name)) n++;
    return n;
}

bool Store::overLimit(long long moreKB) const {
    long long charged = static_cast<long long>(sizeInKBytes.load()) + sessionsTotal.load() * sessionBlockKB + moreKB;
    return charged > maxSizeInKBytes.load();
}

void Store::removeInactiveSession(const std::string& id) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (isActive(id)) throw new Exception("Cannot remove an active session.");
        removeSession(id);
    }
    emptyTrash();
}

long long Store::reservedBlocksNow(long long bs) {
    long long reserved = reservedBlocks;
    long long perImage = (static_cast<long long>(reserveMBytesPerImage) * 1048576LL + bs - 1) / bs;
    for (const ImageReserve& r : reserves) {
        long long used = 0;
        struct stat st;
        if (stat(r.imageFile.c_str(), &st) == 0) used = (static_cast<long long>(st.st_size) + bs - 1) / bs;
        reserved += std::max(0LL, perImage - used);
    }
    return reserved;
}

bool Store::fileSystemHasRoom(long long& freeBlocks, long long& reserved) {
    struct statvfs vfs;
    freeBlocks = 0x7fffffffffffLL;
    long long bs = blockSize;
    if (fileSystemOf(spoolDir, &vfs) == 0) {
        if (vfs.f_frsize > 0) bs = static_cast<long long>(vfs.f_frsize);
        // Pieces that other uploads accounted but have not written yet are
        // as good as gone.
        freeBlocks = static_cast<long long>(vfs.f_bavail) - (pendingKB.load() * 1024 + bs - 1) / bs;
        // Removed sessions whose bytes are being deleted are as good as free.
        freeBlocks += trashKB.load() * 1024 / bs;
    }
    reserved = reservedBlocksNow(bs);
    if (reserved >= freeBlocks) {
        checked = false;
        return false;
    }
    // The uploads that go on without lock meanwhile keep the old look.
    headroomKB = (freeBlocks - reserved) * bs / 1024;
    sinceCheckKB = 0;
    checkedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    checked = true;
    return true;
}

bool Store::lookIsFresh(long long since, long long windowKB, std::chrono::steady_clock::duration maxAge) const {
    if (!checked || since > windowKB || headroomKB.load() - since <= kNearLimitKB) return false;
    auto age =
        std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(checkedAt.load());
    return age < maxAge;
}

bool Store::roomKnownFor(long long kb) const {
    return lookIsFresh(sinceCheckKB.load() + kb, kCheckEveryKB, kCheckInterval);
}

bool Store::accountWithoutLock(int kb) {
    if (burningWithLowFifo && burningWithLowFifo()) return false;
    int size = sizeInKBytes.load();
    do {
        if (size + sessionsTotal.load() * sessionBlockKB > maxSizeInKBytes.load() - kb) return false;
    } while (!sizeInKBytes.compare_exchange_weak(size, size + kb));
    // Pending before anything else: a look at the file system taken by
    // another upload from here on counts this piece, and none can forget it.
    pendingKB += kb;
    long long since = sinceCheckKB += kb;
    auto refuse = [&] {
        sinceCheckKB -= kb;
        pendingKB -= kb;
        lowerSize(kb);
        return false;
    };
    if (!lookIsFresh(since, 2 * kCheckEveryKB, 2 * kCheckInterval)) return refuse();
    if (!lookIsFresh(since, kCheckEveryKB, kCheckInterval)) {
        // Time for a new look: the upload that gets the lock at once takes
        // it, the others go on meanwhile within twice the usual window.
        std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
        if (guard.owns_lock()) {
            long long freeBlocks = 0, reserved = 0;
            // The look counts this piece among the pending ones.
            if (!fileSystemHasRoom(freeBlocks, reserved)) return refuse();
        }
    }
    return true;
}

void Store::accountUnderLock(int kb, bool anonymous) {
    std::lock_guard<std::mutex> guard(lock);
    waitWhileWriting();
    sizeInKBytes += kb;
    // Pending first, so that the uploads going on without lock never see
    // room that this piece has taken.
    pendingKB += kb;
    try {
        // The limit is a counter and always checked; the file system is
        // looked at again when the last look no longer vouches for the
        // piece, and such a look counts it among the pending ones.
        if (overLimit() || !roomKnownFor(kb))
            freeSpace(anonymous);
        else
            sinceCheckKB += kb;
    } catch (...) {
        pendingKB -= kb;
        lowerSize(kb);
        throw;
    }
}

void Store::lowerSize(long long kb, long long atLeast) {
    int size = sizeInKBytes.load();
    int next;
    do {
        if (size < atLeast) return;
        next = static_cast<int>(std::max(0LL, size - kb));
    } while (!sizeInKBytes.compare_exchange_weak(size, next));
}

void Store::freeSpace(bool anonymous) {
    for (;;) {
        long long freeBlocks = 0, reserved = 0;
        bool room = fileSystemHasRoom(freeBlocks, reserved);
        if (room && !overLimit()) return;
        processLog()->logf(4, "freeSpace: free = %lld, reserved = %lld", freeBlocks, reserved);
        if (overLimit())
            processLog()->logf(4, "sizeInKBytes = %d, maxSizeInKBytes = %d", sizeInKBytes.load(),
                               maxSizeInKBytes.load());
        // Removed sessions waiting to be deleted go first, and the file
        // system is asked again before another session is evicted.
        if (trashQueued.load() > 0) {
            emptyTrashLocked();
            continue;
        }
        if (!evictOne(anonymous)) throw new Exception("out of disk space");
    }
}

bool Store::evictOne(bool anonymous) {
    DirPtr d = openDirectory(spoolDir);
    if (!d) throw new Exception("can't open spoolDir");
    std::string oldest;
    struct timespec oldestTime = {0, 0};
    while (struct dirent* e = readdir(d.get())) {
        if (dotOrDotDot(e->d_name)) continue;
        std::string path = spoolDir + "/" + e->d_name;
        if (anonymous && e->d_name[0] != ':') continue;
        if (!isSessionDir(path) || isActive(e->d_name)) continue;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (oldest.empty() || st.st_mtim.tv_sec < oldestTime.tv_sec ||
            (st.st_mtim.tv_sec == oldestTime.tv_sec && st.st_mtim.tv_nsec < oldestTime.tv_nsec)) {
            oldest = e->d_name;
            oldestTime = st.st_mtim;
        }
    }
    if (oldest.empty()) return false;
    removeSession(oldest);
    return true;
}

void Store::write(const char* data, int length, int fd) { write(data, length, fd, false); }

void Store::write(const char* data, int length, int fd, bool anonymous) {
    int stored = 0;
    writeAccounted(data, length, fd, std::max(1, length), unitsKB(length, std::max(1, length)), stored, anonymous);
}

void Store::writeRun(const char* data, int length, int fd, int unit, int& stored, bool anonymous) {
    stored = 0;
    if (length <= 0) return;
    int kb = unitsKB(length, unit);
    bool accounted = true;
    if (!accountWithoutLock(kb)) {
        try {
            struct Sweep {
                Store& store;
                ~Sweep() { store.emptyTrash(); }
            } sweep{*this};
            accountUnderLock(kb, anonymous);
        } catch (Exception* raw) {
            ExceptionPtr refused(raw);
            accounted = false;
        }
    }
    if (!accounted) {
        // At a limit: unit by unit, so the refusal comes at the same unit
        // (with the same bytes stored before it) as for single writes.
        for (int at = 0; at < length; at += unit) {
            int n = std::min(unit, length - at);
            write(data + at, n, fd, anonymous);
            stored += n;
        }
        return;
    }
    writeAccounted(data, length, fd, unit, kb, stored, anonymous, true);
}

int Store::unitsKB(int length, int unit) {
    if (length <= 0) return 0;
    int whole = length / unit;
    int rest = length % unit;
    return whole * ((unit + 1023) / 1024) + (rest + 1023) / 1024;
}

void Store::writeAccounted(const char* data, int length, int fd, int unit, int kb, int& stored, bool anonymous,
                           bool isAccounted) {
    if (!isAccounted && !accountWithoutLock(kb)) {
        struct Sweep {
            Store& store;
            ~Sweep() { store.emptyTrash(); }
        } sweep{*this};
        // Sessions evicted to make room are deleted once lock is free.
        accountUnderLock(kb, anonymous);
    }
    // The run is on disk (or given up) when this ends; units not stored
    // must not stay in the accounting.
    struct Pending {
        Store& store;
        int length, unit, kb;
        int& done;
        ~Pending() {
            store.pendingKB -= kb;
            if (done < length) store.lowerSize(kb - unitsKB(done / unit * unit, unit));
        }
    };
    int done = 0;
    Pending pending{*this, length, unit, kb, done};
    int waitedForTrash = 0;
    try {
        while (done < length) {
            ssize_t n = ::write(fd, data + done, static_cast<size_t>(length - done));
            if (n >= 0) {
                done += static_cast<int>(n);
                continue;
            }
            switch (errno) {
            case EINTR: break;
            case ENOSPC: {
                // The disk is full although the limits said otherwise. Bytes
                // of removed sessions still being deleted come back soon; only
                // then is a stored session evicted, and once nothing is left
                // the write gives up.
                if (trashKB.load() > 0 && waitedForTrash < kTrashWaits) {
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        emptyTrashLocked();
                    }
                    if (trashKB.load() > 0) {
                        waitedForTrash++;
                        usleep(10000);
                    }
                    break;
                }
                std::lock_guard<std::mutex> guard(lock);
                checked = false;
                if (!evictOne(anonymous)) throw new Exception("out of disk space");
                emptyTrashLocked();
                freeSpace(anonymous);
                break;
            }
            case EBADF: throw new Exception("bad file descriptor");
            case EFBIG: throw new Exception("file to big");
            case EIO: throw new Exception("hardware error");
            default: throw new Exception("unknown error");
            }
        }
    } catch (...) {
        // Whole units written before the failure count as stored, as they
        // would have one write each.
        stored = done / unit * unit;
        throw;
    }
    stored = length;
}

void Store::waitWhileWriting() {
    // Bounded by the burn itself: the writing tool runs under its own limits.
    while (burningWithLowFifo && burningWithLowFifo()) sleep(1);
}

void Store::removeTree(const std::string& path) { removeTreeAt(path, 0); }

void Store::removeTreeAt(const std::string& path, int depth) {
    waitWhileWriting();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // Deep trees end somewhere; a runaway recursion must not.
    if (depth > 4096) return;
    {
        DirPtr d = openDirectory(path);
        if (d) {
            std::vector<std::string> names;
            while (struct dirent* e = readdir(d.get()))
                if (!dotOrDotDot(e->d_name)) names.emplace_back(e->d_name);
            d.reset();
            for (const std::string& n : names) removeTreeAt(path + "/" + n, depth + 1);
        }
    }
    rmdir(path.c_str());
}

Store* Store::get() {
    std::lock_guard<std::mutex> guard(instanceLock());
    return instance().get();
}

void Store::install(std::unique_ptr<Store> store) {
    std::lock_guard<std::mutex> guard(instanceLock());
    instance() = std::move(store);
}

void Store::clear() { install(nullptr); }

void Store::renew() {
    clear();
    try {
        install(std::make_unique<Store>());
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        processLog()->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
    }
}
