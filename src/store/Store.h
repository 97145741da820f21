#pragma once
// The spool store: the one spool directory with a directory per stored
// session, the registry of the sessions open right now (with the queue of
// connections waiting for a free place), the space accounting of all
// sessions and the eviction of the least recently used ones.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "burn/Queue.h"

class Server;
class Session;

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
    // True when dir holds the info file.
    static bool isSessionDir(const std::string& dir);

    // Waits for a registry slot (HINT rank lines, cancellable), then
    // createSession. The caller owns the result.
    Session* openSession(Server* server, const char* owner, const char* name, bool isNew);
    Session* createSession(Server* server, const std::string& id, bool isNew);
    bool isActive(const std::string& id);
    // Called by a closing Session.
    void unregister(Session* session);
    // Heap copies (new[]) of the owner's session names; the caller frees them.
    int listSessions(const char* owner, char* names[], int max);
    void getSessionInfo(const char* owner, const char* name, int& files, int& tracks, int& sizeKB);
    void removeInactiveSession(const std::string& id);
    // Upload data into a session file, with space accounting.
    void write(const char* data, int length, int fd);
    void waitWhileWriting();
    void removeTree(const std::string& path);

    // The caller holds lock.
    void removeSession(const std::string& id);
    void freeSpace();

    const std::string& getSpoolDir() const { return spoolDir; }
    int getMaxOpenSessions() const { return maxOpenSessions; }
    int getOpenCount() const { return openCount.load(); }
    int getSessionsTotal() const { return sessionsTotal.load(); }
    int getSizeInKBytes() const { return sizeInKBytes.load(); }
    int getMaxSizeInKBytes() const { return maxSizeInKBytes.load(); }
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

    std::mutex lock;

private:
    struct ImageReserve {
        std::string imageFile;
    };
    // Oldest inactive session directory; false when there is none.
    bool evictOne();
    long long reservedBlocksNow(long long blockSize);
    void removeTreeAt(const std::string& path, int depth);

    std::string spoolDir;
    int maxOpenSessions;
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
};
