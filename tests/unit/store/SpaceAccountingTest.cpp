// The store's space figures against what the spool really holds: uploads
// that fail half way, a disk too full to rewrite an info file, and several
// connections uploading at once to a file system that fills up.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"
#include "foundation/InputStream.h"
#include "store/Session.h"
#include "store/Store.h"

namespace {

constexpr long long kBlock = 4096;

// Blocks the regular files below dir take, each rounded up to whole blocks.
long long usedBlocks(const std::string& dir) {
    long long blocks = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            blocks += usedBlocks(path);
        else if (S_ISREG(st.st_mode))
            blocks += (static_cast<long long>(st.st_size) + kBlock - 1) / kBlock;
    }
    closedir(d);
    return blocks;
}

// The spool as a file system of a fixed number of blocks, of which the
// spool's files use their share: it fills up as uploads arrive.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& spool, long long capacityBlocks) {
        std::atomic<long long>* other = &elsewhere;
        Store::queryFileSystem = [spool, capacityBlocks, other](const char*, struct statvfs* out) {
            memset(out, 0, sizeof *out);
            out->f_bsize = out->f_frsize = kBlock;
            out->f_blocks = static_cast<fsblkcnt_t>(capacityBlocks);
            long long left = std::max(0LL, capacityBlocks - usedBlocks(spool) - other->load());
            out->f_bfree = out->f_bavail = static_cast<fsblkcnt_t>(left);
            return 0;
        };
    }
    ~SmallFileSystem() { Store::queryFileSystem = nullptr; }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    // Blocks that something outside the spool takes on the same file system.
    std::atomic<long long> elsewhere{0};
};

// No file of this process may grow beyond limit bytes while it lives: the
// way a full disk refuses the info file, without needing a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved);
        oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = saved;
        r.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved {};
    void (*oldHandler)(int) = SIG_DFL;
};

// The KB the accounting takes for an upload of size bytes: each piece of at
// most 16384 bytes rounded up on its own.
long long accountedKB(long long size) {
    long long kb = 0;
    for (long long left = size; left > 0; left -= Session::kCopyPiece)
        kb += (std::min<long long>(left, Session::kCopyPiece) + 1023) / 1024;
    return kb;
}

std::unique_ptr<BufferInputStream> bytes(long long size, char fill) {
    std::string data(static_cast<size_t>(size), fill);
    return std::make_unique<BufferInputStream>(data.data(), static_cast<int>(data.size()));
}

class SpaceTest : public StoreScratch {
protected:
    Session* create(Store& store, const std::string& id, bool isNew = true) {
        std::lock_guard<std::mutex> g(store.lock);
        return store.createSession(nullptr, id, isNew);
    }
};

}  // namespace

TEST_F(SpaceTest, AnInfoFileTheDiskRefusedDoesNotLeaveTheSizeCounted) {
    Store store;
    std::string dir = spool + "/joe-full";
    std::unique_ptr<Session> s(create(store, "joe-full"));
    auto a = bytes(60000, 'a');
    s->putFile(a.get(), "a.bin", 60000, 0644, 0);
    auto b = bytes(40000, 'b');
    s->putFile(b.get(), "b.bin", 40000, 0644, 0);
    long long kb = accountedKB(60000) + accountedKB(40000);
    ASSERT_EQ(store.getSizeInKBytes(), kb);
    {
        FileSizeLimit diskFull(1);
        s.reset();
    }
    // The close could not write the figures down.
    int files = -1, tracks = -1, size = -1;
    ASSERT_TRUE(Session::readInfo(dir, files, tracks, size));
    ASSERT_EQ(size, 0);
    ASSERT_TRUE(exists(dir + "/track001/a.bin"));

    // Asked and reopened, the session still has what it holds.
    store.getSessionInfo("joe", "full", files, tracks, size);
    EXPECT_EQ(files, 2);
    EXPECT_EQ(tracks, 1);
    EXPECT_EQ(size, kb);
    s.reset(create(store, "joe-full", false));
    EXPECT_EQ(s->getFiles(), 2);
    EXPECT_EQ(s->getTotalBytes(), kb * 1024);
    {
        FileSizeLimit diskFull(1);
        s.reset();
    }

    // Removing it takes all of it out of the store's size.
    store.removeInactiveSession("joe-full");
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(store.getSizeInKBytes(), 0);
    EXPECT_EQ(store.getSessionsTotal(), 0);
}

TEST_F(SpaceTest, AFailedUploadLeavesNeitherItsFileNorItsSize) {
    config->maxMBytesInSpoolDir = 1;  // 1024 KB, so 2 MB is more than the spool takes
    Store store;
    std::string tree = spool + "/joe-cut/track001";
    std::unique_ptr<Session> s(create(store, "joe-cut"));
    auto kept = bytes(5000, 'k');
    s->putFile(kept.get(), "kept.bin", 5000, 0644, 0);
    const long long keptKB = accountedKB(5000);

    struct Case {
        const char* what;
        const char* error;
        std::function<void(Session&)> upload;
    } cases[] = {
        {"a client that goes away", "unexpected end of inStream",
         [](Session& s) {
             int fds[2];
             ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
             std::string sent(40000, 'c');
             ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
             close(fds[1]);
             InputStream cut(fds[0], 16384);
             s.putFile(&cut, "dir/cut.bin", 100000, 0644, 0);
             close(fds[0]);
         }},
        {"a spool that runs out of room", "out of disk space",
         [](Session& s) {
             auto big = bytes(2 * 1024 * 1024, 'd');
             s.putFile(big.get(), "big.bin", 2 * 1024 * 1024, 0644, 0);
         }},
        {"a piecewise upload cut off", "out of disk space",
         [](Session& s) {
             s.putFileStart("parts.bin");
             auto first = bytes(30000, 'p');
             s.putFileContinue(first.get(), 30000);
             auto rest = bytes(2 * 1024 * 1024, 'q');
             s.putFileContinue(rest.get(), 2 * 1024 * 1024);
         }},
        {"a placeholder too big for the spool", "out of disk space",
         [](Session& s) { s.putDummy("dummy.bin", 2 * 1024 * 1024, 0644, 0, "///... 2097152 dummy.bin *"); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown([&] { c.upload(*s); }), c.error) << c.what;
        EXPECT_EQ(s->getFiles(), 1) << c.what;
        EXPECT_EQ(s->getTotalBytes(), keptKB * 1024) << c.what;
        EXPECT_EQ(store.getSizeInKBytes(), keptKB) << c.what;
        EXPECT_EQ(usedBlocks(tree), 2) << c.what;  // kept.bin alone
    }
    EXPECT_FALSE(exists(tree + "/dir/cut.bin"));
    EXPECT_FALSE(exists(tree + "/big.bin"));
    EXPECT_FALSE(exists(tree + "/parts.bin"));
    EXPECT_FALSE(exists(tree + "/dummy.bin"));
    // A continuation after the failure finds no file to add to.
    auto late = bytes(10, 'l');
    EXPECT_EQ(thrown([&] { s->putFileContinue(late.get(), 10); }), "no open file");
    EXPECT_EQ(readFile(tree + "/kept.bin"), std::string(5000, 'k'));
    s.reset();
    Store rescan;
    EXPECT_EQ(rescan.getSizeInKBytes(), keptKB);
}

TEST_F(SpaceTest, ConcurrentUploadsToSeveralSessionsKeepExactFigures) {
    constexpr int kThreads = 8;
    set("maxOpenSessions", "8");
    SmallFileSystem fs(spool, 1LL << 20);  // 4 GiB: room for all
    Store store;
    const long long sizes[] = {1, 1023, 1024, 1025, 16383, 16384, 16385, 100000, (1 << 20) + 7};
    std::vector<std::unique_ptr<Session>> sessions(kThreads);
    for (int t = 0; t < kThreads; t++) sessions[t].reset(create(store, "joe-s" + std::to_string(t)));
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                for (long long size : sizes) {
                    auto in = bytes(size, static_cast<char>('a' + t));
                    std::string name = "f" + std::to_string(round) + "_" + std::to_string(size);
                    std::string e = thrown([&] { sessions[t]->putFile(in.get(), name.c_str(), size, 0644, 0); });
                    if (!e.empty()) errors[t] = e;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    long long perSession = 0;
    for (long long size : sizes) perSession += 3 * accountedKB(size);
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(errors[t], "") << t;
        EXPECT_EQ(sessions[t]->getTotalBytes(), perSession * 1024) << t;
    }
    EXPECT_EQ(store.getSizeInKBytes(), kThreads * perSession);
    sessions.clear();
    Store rescan;
    EXPECT_EQ(rescan.getSizeInKBytes(), kThreads * perSession);
    for (int t = 0; t < kThreads; t++) store.removeInactiveSession("joe-s" + std::to_string(t));
    EXPECT_EQ(store.getSizeInKBytes(), 0);
    EXPECT_EQ(store.getSessionsTotal(), 0);
}

TEST_F(SpaceTest, ConcurrentUploadsStopWhereTheFileSystemIsFull) {
    constexpr int kThreads = 4;
    constexpr long long kCapacity = 23LL * 1024 * 1024 / kBlock;
    set("maxOpenSessions", "4");
    SmallFileSystem fs(spool, kCapacity);
    Store store;
    std::vector<std::unique_ptr<Session>> sessions(kThreads);
    for (int t = 0; t < kThreads; t++) sessions[t].reset(create(store, "joe-u" + std::to_string(t)));
    constexpr long long kFile = 2LL * 1024 * 1024;
    std::vector<std::vector<std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // 4 x 8 MiB against 23 MiB: some uploads cannot fit.
            for (int i = 0; i < 4; i++) {
                auto in = bytes(kFile, static_cast<char>('a' + t));
                std::string name = "f" + std::to_string(i);
                results[t].push_back(thrown([&] { sessions[t]->putFile(in.get(), name.c_str(), kFile, 0644, 0); }));
            }
        });
    }
    for (auto& th : threads) th.join();
    int refused = 0;
    long long storedKB = 0;
    for (int t = 0; t < kThreads; t++) {
        std::string tree = spool + "/joe-u" + std::to_string(t) + "/track001";
        for (int i = 0; i < 4; i++) {
            std::string file = tree + "/f" + std::to_string(i);
            if (results[t][i].empty()) {
                struct stat st;
                ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
                EXPECT_EQ(st.st_size, kFile) << file;
            } else {
                EXPECT_EQ(results[t][i], "out of disk space") << file;
                EXPECT_FALSE(exists(file)) << file;
                refused++;
            }
        }
        storedKB += sessions[t]->getTotalBytes() / 1024;
    }
    EXPECT_GT(refused, 0);
    // The last piece let in may take a few blocks more than were free.
    EXPECT_LE(usedBlocks(spool), kCapacity + Session::kCopyPiece / kBlock);
    EXPECT_EQ(store.getSizeInKBytes(), storedKB);
    // What was refused left the room it had taken: a small file fits now.
    auto small = bytes(1000, 's');
    EXPECT_EQ(thrown([&] { sessions[0]->putFile(small.get(), "small", 1000, 0644, 0); }), "");
}

TEST_F(SpaceTest, RoomTakenOutsideTheSpoolIsNoticedBeforeItRunsOut) {
    constexpr long long kMiB = 1024 * 1024;
    SmallFileSystem fs(spool, 64 * kMiB / kBlock);
    Store store;
    std::unique_ptr<Session> s(create(store, "joe-shared"));
    auto first = bytes(8 * kMiB, 'f');
    s->putFile(first.get(), "first", 8 * kMiB, 0644, 0);
    // Another program fills the disk up to 6 MiB before the end.
    fs.elsewhere = (64 - 8 - 6) * kMiB / kBlock;
    auto second = bytes(16 * kMiB, 's');
    EXPECT_EQ(thrown([&] { s->putFile(second.get(), "second", 16 * kMiB, 0644, 0); }), "out of disk space");
    // The refused file is gone again; 6 MiB still take a file of 5.
    auto third = bytes(5 * kMiB, 't');
    EXPECT_EQ(thrown([&] { s->putFile(third.get(), "third", 5 * kMiB, 0644, 0); }), "");
    EXPECT_LE(usedBlocks(spool) + fs.elsewhere, 64 * kMiB / kBlock);
    EXPECT_EQ(store.getSizeInKBytes(), 13 * 1024);
}

TEST_F(SpaceTest, RemovedSessionsLeaveNothingBehindInTheSpool) {
    // What a daemon killed while deleting a session left.
    mkdir((spool + "/.removing").c_str(), 0700);
    mkdir((spool + "/.removing/3").c_str(), 0700);
    writeFile(spool + "/.removing/3/Burnerd.info", "sizeInKBytes=100\n");
    Store store;
    EXPECT_FALSE(exists(spool + "/.removing"));
    EXPECT_EQ(store.getSizeInKBytes(), 0);
    for (const char* name : {"one", "two"}) {
        std::unique_ptr<Session> s(store.openSession(nullptr, "joe", name, true));
        auto in = bytes(70000, 'x');
        s->putFile(in.get(), "f", 70000, 0644, 0);
    }
    store.removeInactiveSession("joe-one");
    // A new session of the same name replaces the old one.
    std::unique_ptr<Session> again(store.openSession(nullptr, "joe", "two", true));
    EXPECT_EQ(again->getFiles(), 0);
    again.reset();
    DIR* d = opendir(spool.c_str());
    std::vector<std::string> left;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) left.emplace_back(e->d_name);
    closedir(d);
    EXPECT_EQ(left, std::vector<std::string>{"joe-two"});
    EXPECT_FALSE(exists(spool + "/joe-two/track001"));
    EXPECT_EQ(store.getSizeInKBytes(), 0);
    EXPECT_EQ(store.getSessionsTotal(), 1);
}

TEST_F(SpaceTest, AFullFileSystemEvictsOnlyAsMuchAsTheUploadNeeds) {
    constexpr long long kMiB = 1024 * 1024;
    SmallFileSystem fs(spool, 10 * kMiB / kBlock);
    // Three stored sessions of 3 MiB each; the oldest one's info file
    // understates what it holds (it was cut short).
    const char* ids[] = {"joe-a", "joe-b", "joe-c"};
    for (int i = 0; i < 3; i++) {
        makeStoredSession(ids[i], i == 0 ? 0 : 3072);
        mkdir((spool + "/" + ids[i] + "/track001").c_str(), 0700);
        writeFile(spool + "/" + ids[i] + "/track001/data", std::string(3 * kMiB, 'o'));
        setMtime(spool + "/" + ids[i], 1000 + i);
    }
    Store store;
    std::unique_ptr<Session> s(create(store, "joe-new"));
    auto in = bytes(2 * kMiB, 'n');
    EXPECT_EQ(thrown([&] { s->putFile(in.get(), "new", 2 * kMiB, 0644, 0); }), "");
    EXPECT_FALSE(exists(spool + "/joe-a"));
    EXPECT_TRUE(exists(spool + "/joe-b/track001/data"));
    EXPECT_TRUE(exists(spool + "/joe-c/track001/data"));
    EXPECT_FALSE(exists(spool + "/.removing"));
    EXPECT_EQ(store.getSessionsTotal(), 3);
}

TEST_F(SpaceTest, AnImageTrackCutOffKeepsTheWholePiecesBeforeTheCut) {
    // An image track is not taken out again when its upload fails: what it
    // keeps, on disk and in the figures, are the whole pieces of 16384 bytes
    // stored before the cut, however the daemon groups its writes.
    constexpr long long kPiece = 16384;
    constexpr long long kMiB = 1024 * 1024;
    config->maxMBytesInSpoolDir = 3;
    Store store;
    struct Case {
        const char* what;
        long long before;     // a file stored first, bytes
        long long announced;  // the track's size
        long long arrives;    // what the client sends of it (-1: all)
        rlim_t fileLimit;     // largest file the process may write (0: none)
        const char* error;
        long long stored;  // accounted bytes of the track
        long long onDisk;  // the track file's size
    } cases[] = {
        {"all of it, over several runs", 0, 2 * kMiB + 7, -1, 0, "", 2 * kMiB + 7, 2 * kMiB + 7},
        // 3072 KB less 5 for the file: 191 pieces of 16 KB fit, the 192nd not.
        {"the spool limit", 5000, 3 * kMiB, -1, 0, "out of disk space", 191 * kPiece, 191 * kPiece},
        {"a client that goes away", 0, 100000, 40000, 0, "unexpected end of inStream", 2 * kPiece, 2 * kPiece},
        // The seventh piece is written in part, and not counted.
        {"a file the system refuses to grow", 0, 200000, -1, 100000, "file to big", 6 * kPiece, 100000},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string id = "joe-t" + std::to_string(n++);
        std::unique_ptr<Session> s(create(store, id));
        if (c.before > 0) {
            auto first = bytes(c.before, 'f');
            s->putFile(first.get(), "first", c.before, 0644, 0);
        }
        long long beforeKB = (c.before + 1023) / 1024;
        ASSERT_EQ(s->newTrack("iso", false), c.before > 0 ? 2 : 1) << c.what;
        std::string track = s->getCurrentTrack()->c_str();
        std::string error;
        if (c.arrives >= 0) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            std::string sent(static_cast<size_t>(c.arrives), 'c');
            ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
            close(fds[1]);
            InputStream cut(fds[0], 16384);
            error = thrown([&] { s->putTrackData(&cut, c.announced); });
            close(fds[0]);
        } else {
            auto in = bytes(c.announced, 'i');
            std::unique_ptr<FileSizeLimit> limit;
            if (c.fileLimit) limit = std::make_unique<FileSizeLimit>(c.fileLimit);
            error = thrown([&] { s->putTrackData(in.get(), c.announced); });
        }
        EXPECT_EQ(error, c.error) << c.what;
        struct stat st;
        ASSERT_EQ(stat(track.c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_size, c.onDisk) << c.what;
        EXPECT_EQ(s->getTotalBytes(), beforeKB * 1024 + (c.stored + 1023) / 1024 * 1024) << c.what;
        EXPECT_EQ(store.getSizeInKBytes(), beforeKB + (c.stored + 1023) / 1024) << c.what;
        s.reset();
        store.removeInactiveSession(id);
        EXPECT_EQ(store.getSizeInKBytes(), 0) << c.what;
    }
}
