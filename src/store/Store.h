#pragma once
// The spool store: the one spool directory with a directory per stored
// session, the registry of the sessions open right now (with the queue of
// connections waiting for a free place), the space accounting of all
// sessions and the eviction of the least recently used ones.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sys/Queue.h"

class Session;
struct statvfs;

// Who opens a session: the key it waits under in the session queue, and the
// wait itself (rank hints to its client, a cancel). The command session
// implements it; the store knows nothing of connections.
class SlotWaiter {
public:
    virtual ~SlotWaiter() = default;
    virtual int slotKey() const = 0;
    // Waits until key has at most wanted keys ahead of it in queue; true
    // when the wait was cancelled.
    virtual bool waitForSlot(Queue& queue, int wanted, int key) = 0;
};

class Store {
public:
    // Reads the configuration and scans the spool directory; throws an
    // Exception pointer when the spool directory or an image file is unusable.
    Store();
    // Leaves the spool directory alone.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static constexpr int kMaxIDLength = 64;
    static constexpr const char* kInfoName = "Burnerd.info";

    static std::string makeSessionID(const char* owner, const char* name);
    // The owner's part of its session IDs: "/" and "-" folded to "_", cut
    // at 63 characters. Two owners with the same part share sessions.
    static std::string ownerPart(const char* owner);
    // Whether a stored session belongs to an owner whose part is this one.
    bool hasOwnerPart(const std::string& part);
    // True when dir holds the info file.
    static bool isSessionDir(const std::string& dir);

    // Waits for a registry slot (HINT rank lines, cancellable), then
    // createSession. The caller owns the result.
    Session* openSession(SlotWaiter* waiter, const char* owner, const char* name, bool isNew);
    Session* createSession(SlotWaiter* waiter, const std::string& id, bool isNew);
    bool isActive(const std::string& id);
    // Called by a closing Session.
    void unregister(Session* session);
    // Heap copies (new[]) of the owner's session names; the caller frees them.
    int listSessions(const char* owner, char* names[], int max);
    void getSessionInfo(const char* owner, const char* name, int& files, int& tracks, int& sizeKB);
    void removeInactiveSession(const std::string& id);
    // Upload data into a session file, with space accounting. The space is
    // accounted and checked under lock; the write itself runs outside it, so
    // uploads of different connections go to disk side by side.
    void write(const char* data, int length, int fd);
    // The same for a session of an anonymous connection: to make room it
    // evicts only other anonymous sessions, never a stored session of an
    // account (a temporary upload must not destroy what someone kept).
    void write(const char* data, int length, int fd, bool anonymous);
    // The same for a run of units (the last may be shorter): accounted,
    // refused and kept exactly as unit writes one after the other would be,
    // but written with as few system calls as the run allows. stored is
    // what of the run counts as written, also when it throws.
    void writeRun(const char* data, int length, int fd, int unit, int& stored, bool anonymous = false);
    // Bytes an open session accounted and then deleted again (an upload
    // that failed half way): they no longer take room in the spool.
    void giveBack(long long kb);
    void waitWhileWriting();
    void removeTree(const std::string& path);

    // The caller holds lock.
    void removeSession(const std::string& id);
    void freeSpace(bool anonymous = false);
    // The counts a session of this store had when it was last closed, which
    // its info file may lack (it cannot be rewritten on a full disk); false
    // when no session of that ID closed since the store was built. The
    // caller holds lock.
    bool recallInfo(const std::string& id, int& files, int& tracks, int& sizeKB) const;

    const std::string& getSpoolDir() const { return spoolDir; }
    int getMaxOpenSessions() const { return maxOpenSessions; }
    int getOpenCount() const { return openCount.load(); }
    int getSessionsTotal() const { return sessionsTotal.load(); }
    int getSizeInKBytes() const { return sizeInKBytes.load(); }
    int getMaxSizeInKBytes() const { return maxSizeInKBytes.load(); }
    int getMaxSessionsPerOwner() const { return maxSessionsPerOwner; }
    // What each stored session counts on top of its data: its directory and
    // info file take a block, so even empty sessions fill the spool.
    long long getSessionBlockKB() const { return sessionBlockKB; }
    int getWaiting() { return sessionQueue.size(); }

    // The process-wide store, or null when its construction failed. renew()
    // replaces it from the current configuration (start-up and after each
    // reload, when no session is open); a failure is logged at level 1.
    static Store* get();
    static void renew();
    static void install(std::unique_ptr<Store> store);
    static void clear();

    // Whether a writer is burning with a buffer that is not full. The writer
    // table installs its check here; without one nothing waits.
    static std::function<bool()> burningWithLowFifo;
    // How the spool's file system is asked for its block size and free
    // blocks: statvfs unless set (tests set a file system of known size).
    static std::function<int(const char* path, struct statvfs* out)> queryFileSystem;

    std::mutex lock;

private:
    struct ImageReserve {
        std::string imageFile;
    };
    struct ClosedInfo {
        int files = 0, tracks = 0, sizeKB = 0;
    };
    // Between two looks at the file system at most this much upload is
    // taken on trust, and never for longer than kCheckInterval.
    static constexpr long long kCheckEveryKB = 4096;
    static constexpr std::chrono::milliseconds kCheckInterval{1000};
    // Closer than this to the reserve, every write looks at the file system.
    static constexpr long long kNearLimitKB = 16384;
    // Whether the last look at the file system still vouches for kb more.
    bool roomKnownFor(long long kb) const;
    // The last look vouches for since KB accounted after it, within a window
    // of windowKB and maxAge, and not near the reserve.
    bool lookIsFresh(long long since, long long windowKB, std::chrono::steady_clock::duration maxAge) const;
    // The accounting of one piece of write: without lock when the counters
    // and the last look allow it (false otherwise, nothing changed), else
    // under lock with a new look or eviction (throws "out of disk space").
    bool accountWithoutLock(int kb);
    void accountUnderLock(int kb, bool anonymous);
    // The data and the sessions' own blocks together above the limit.
    bool overLimit(long long moreKB = 0) const;
    // Stored sessions whose ID starts with prefix.
    int countSessions(const std::string& prefix);
    // The KB a run of length bytes takes as units of unit bytes, each
    // rounded up on its own.
    static int unitsKB(int length, int unit);
    // Accounts kb (unless isAccounted) and writes the run; on a failure the
    // whole units before it stay accounted and stored says how many bytes.
    void writeAccounted(const char* data, int length, int fd, int unit, int kb, int& stored, bool anonymous,
                        bool isAccounted = false);
    // sizeInKBytes less kb (not below 0), when it is at least atLeast; safe
    // against the uploads that add to it without lock.
    void lowerSize(long long kb, long long atLeast = 0);
    // One look at the file system: free blocks (less what is accounted but
    // not written yet) against the reserve; the caller holds lock.
    bool fileSystemHasRoom(long long& freeBlocks, long long& reserved);
    // Oldest inactive session directory (of an anonymous connection only,
    // when anonymous); false when there is none.
    bool evictOne(bool anonymous = false);
    long long reservedBlocksNow(long long blockSize);
    void removeTreeAt(const std::string& path, int depth);

    std::string spoolDir;
    int maxOpenSessions;
    int maxSessionsPerOwner = 100;
    long long sessionBlockKB = 4;
    std::vector<Session*> open;
    Queue sessionQueue;
    std::atomic<int> openCount{0};
    std::atomic<int> sessionsTotal{0};
    std::atomic<int> sizeInKBytes{0};
    std::atomic<int> maxSizeInKBytes{0};
    long long blockSize = 4096;
    long long reservedBlocks = 0;
    int reserveMBytesPerImage = 800;
    std::vector<ImageReserve> reserves;
    std::unordered_map<std::string, ClosedInfo> closed;
    // Removed session directories, moved into kTrashName under lock and
    // deleted outside it. trashKB counts them until their bytes are gone.
    struct Discarded {
        std::string path;
        long long kb;
    };
    static constexpr const char* kTrashName = ".removing";
    // Waits of 10 ms for deletions in progress before a full disk evicts.
    static constexpr int kTrashWaits = 6000;
    void discard(const std::string& path, long long kb);
    // Deletes what is queued; without lock held, or with it (...Locked).
    void emptyTrash();
    void emptyTrashLocked();
    std::vector<Discarded> trash;
    std::atomic<int> trashQueued{0};
    std::atomic<long long> trashKB{0};
    unsigned long long trashSerial = 0;
    // Accounted by write but not on disk yet (the write runs outside lock).
    std::atomic<long long> pendingKB{0};
    // The last look at the file system (written under lock, read by the
    // uploads without it): its room above the reserve in KB, what was
    // accounted since, and when (steady clock ticks).
    std::atomic<bool> checked{false};
    std::atomic<long long> headroomKB{0};
    std::atomic<long long> sinceCheckKB{0};
    std::atomic<long long> checkedAt{0};
};
