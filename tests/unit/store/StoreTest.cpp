/*
 * Checks how the store names, counts, opens, evicts and removes sessions, each fixture test
 * working in a scratch spool of its own. Where stored sessions are needed they are written before
 * the Store is constructed, because its first figures come from what it finds in the spool.
 * createSession is called with store.lock held, the other store calls without it. Session pointers
 * are declared after their Store, so they are destroyed while it still exists. A second Store on
 * the same spool serves as an independent count.
 */
#include "store/Store.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"
#include "foundation/InputStream.h"
#include "store/Session.h"

using StoreTest = StoreScratch;

// The dash separates owner from name, so dashes and slashes inside either part turn into
// underscores, while a colon stays. An ID has at most 64 characters: an owner of 80 is cut to 63,
// which with the dash leaves no room for the name, and "joe-" leaves 60 for a name of 100.
TEST(SessionID, OwnerAndNameWithSeparatorsReplaced) {
    struct Case {
        std::string owner, name, id;
    } cases[] = {
        {"joe", "backup-1", "joe-backup_1"},
        {":Linux-1001-tester", "0007", ":Linux_1001_tester-0007"},
        {"a/b", "c/d-e", "a_b-c_d_e"},
        {"joe", "", "joe-"},
        {std::string(80, 'o'), "n", std::string(63, 'o') + "-"},
        {"joe", std::string(100, 'n'), "joe-" + std::string(60, 'n')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Store::makeSessionID(c.owner.c_str(), c.name.c_str()), c.id) << c.owner << " / " << c.name;
        EXPECT_LE(Store::makeSessionID(c.owner.c_str(), c.name.c_str()).size(), 64u);
    }
}

TEST_F(StoreTest, ScanCountsOnlyDirectoriesWithInfoFile) {
    // Two of the four entries count, giving 10 + 20 = 30 KB. The bare directory and the plain file
    // add nothing to either figure.
    makeStoredSession("joe-one", 10);
    makeStoredSession("joe-two", 20);
    mkdir((spool + "/joe-plain").c_str(), 0700);
    writeFile(spool + "/joe-file", "x");
    Store store;
    EXPECT_EQ(store.getSessionsTotal(), 2);
    EXPECT_EQ(store.getSizeInKBytes(), 30);

    char* names[100];
    // The names come back without the "joe-" prefix, and each string belongs to the caller, who
    // frees it with delete[].
    int n = store.listSessions("joe", names, 100);
    std::vector<std::string> got;
    for (int i = 0; i < n; i++) {
        got.emplace_back(names[i]);
        delete[] names[i];
    }
    // Listing goes by the owner prefix alone, so it also shows the two entries that the scan did
    // not count. Sorting keeps the check free of directory order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"file", "one", "plain", "two"}));

    // Starting from -1 shows that the call really sets the values. A session that is absent gives
    // zeros, but a directory without an info file is an error.
    int files = -1, tracks = -1, size = -1;
    store.getSessionInfo("joe", "two", files, tracks, size);
    EXPECT_EQ(size, 20);
    store.getSessionInfo("joe", "missing", files, tracks, size);
    EXPECT_EQ(files + tracks + size, 0);
    EXPECT_EQ(thrown([&] { store.getSessionInfo("joe", "plain", files, tracks, size); }),
              "internal error: Cannot read sessionInfo.");
}

TEST_F(StoreTest, MissingSpoolDirectoryFailsConstruction) {
    set("spoolDir", (root + "/nothing").c_str());
    EXPECT_EQ(thrown([] { Store s; }), "spoolDir does not exist");
}

TEST_F(StoreTest, NewReplacesOpenReopensAndActiveIsRefused) {
    makeStoredSession("joe-a_b", 5, 2, 1);
    writeFile(spool + "/joe-a_b/old", "x");
    // An old time set after the last file is made, so that the renewed time from reopening can be
    // told apart.
    setMtime(spool + "/joe-a_b", 1000);
    Store store;
    {
        // Declared outside the block that holds the lock, so the session outlives the lock and is
        // closed without it.
        std::unique_ptr<Session> s;
        {
            std::lock_guard<std::mutex> g(store.lock);
            s.reset(store.createSession(nullptr, "joe-a_b", false));
        }
        EXPECT_EQ(s->getFiles(), 2);
        struct stat st;
        ASSERT_EQ(stat((spool + "/joe-a_b").c_str(), &st), 0);
        EXPECT_GT(st.st_mtime, 1000);
        EXPECT_TRUE(store.isActive("joe-a_b"));
        EXPECT_EQ(store.getOpenCount(), 1);
        // Declared after s and therefore released first: the lock is free again when the session's
        // destructor runs.
        std::lock_guard<std::mutex> g(store.lock);
        EXPECT_EQ(thrown([&] { store.createSession(nullptr, "joe-a_b", true); }), "The session ID is already active.");
    }
    EXPECT_FALSE(store.isActive("joe-a_b"));
    EXPECT_EQ(store.getOpenCount(), 0);
    {
        std::unique_ptr<Session> s;
        {
            std::lock_guard<std::mutex> g(store.lock);
            s.reset(store.createSession(nullptr, "joe-a_b", true));
        }
        // Asking for a new session under a stored ID empties it: the old file and its 5 KB go,
        // while the total stays at 1 because the directory is replaced, not added.
        EXPECT_EQ(s->getFiles(), 0);
        EXPECT_FALSE(exists(spool + "/joe-a_b/old"));
        EXPECT_EQ(store.getSessionsTotal(), 1);
        EXPECT_EQ(store.getSizeInKBytes(), 0);
    }
    mkdir((spool + "/joe-plain").c_str(), 0700);
    std::lock_guard<std::mutex> g(store.lock);
    EXPECT_EQ(thrown([&] { store.createSession(nullptr, "joe-plain", false); }), "Cannot get session directory.");
}

TEST_F(StoreTest, OpenSessionWithFreePlaceNeedsNoWait) {
    Store store;
    std::unique_ptr<Session> s(store.openSession(nullptr, "joe", "x-y", true));
    EXPECT_EQ(s->getID(), "joe-x_y");
    EXPECT_TRUE(Store::isSessionDir(spool + "/joe-x_y"));
    // The waiting count includes a session that got its place at once, and falls only when that
    // session is destroyed.
    EXPECT_EQ(store.getWaiting(), 1);
    s.reset();
    EXPECT_EQ(store.getWaiting(), 0);
    EXPECT_EQ(thrown([&] { store.removeInactiveSession("joe-x_y"); }), "");
    EXPECT_FALSE(exists(spool + "/joe-x_y"));
    EXPECT_EQ(store.getSessionsTotal(), 0);
}

TEST_F(StoreTest, WriteEvictsLeastRecentlyUsedThenRunsOutOfSpace) {
    config->maxMBytesInSpoolDir = 1;  // 1024 KB
    makeStoredSession("joe-old", 300);
    makeStoredSession("joe-older", 300);
    makeStoredSession("joe-new", 300);
    // The times come after the directories are filled, since creating the info file would renew
    // them. They differ from the creation order, so only the times can explain which session goes
    // first.
    setMtime(spool + "/joe-older", 1000);
    setMtime(spool + "/joe-old", 2000);
    setMtime(spool + "/joe-new", 3000);
    Store store;
    EXPECT_EQ(store.getSizeInKBytes(), 900);
    std::unique_ptr<Session> active;
    {
        std::lock_guard<std::mutex> g(store.lock);
        active.reset(store.createSession(nullptr, "joe-active", true));
    }
    std::string file = spool + "/joe-active/data";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> piece(200 * 1024, 'x');
    // 900 + 200 KB exceeds 1024, so the oldest session goes: 900 - 300 + 200 = 800.
    store.write(piece.data(), static_cast<int>(piece.size()), fd);
    EXPECT_FALSE(exists(spool + "/joe-older"));
    EXPECT_TRUE(exists(spool + "/joe-old"));
    EXPECT_EQ(store.getSizeInKBytes(), 800);

    // Two more sessions must go before 700 KB more fit; then nothing is left.
    std::vector<char> big(700 * 1024, 'y');
    // 800 + 700 = 1500; one eviction leaves 1200, still too much, and the second brings it to 900.
    store.write(big.data(), static_cast<int>(big.size()), fd);
    EXPECT_FALSE(exists(spool + "/joe-old"));
    EXPECT_FALSE(exists(spool + "/joe-new"));
    EXPECT_EQ(store.getSizeInKBytes(), 900);
    // Only the open session remains and it is not evicted, so 900 + 700 KB cannot fit. The refusal
    // comes before any byte is written, which the file size below confirms.
    EXPECT_EQ(thrown([&] { store.write(big.data(), static_cast<int>(big.size()), fd); }), "out of disk space");
    EXPECT_EQ(store.getSizeInKBytes(), 900);
    EXPECT_EQ(store.getSessionsTotal(), 1);
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(st.st_size, 900 * 1024);
    close(fd);
}

TEST_F(StoreTest, WriteErrorsAreNamedAndNotCounted) {
    Store store;
    char data[10] = {};
    // A descriptor number that is not open makes the write itself fail; the 10 bytes must not stay
    // in the store's size.
    EXPECT_EQ(thrown([&] { store.write(data, 10, 9999); }), "bad file descriptor");
    EXPECT_EQ(store.getSizeInKBytes(), 0);
}

TEST_F(StoreTest, RemoveTreeDeletesLinksNotTheirTargets) {
    Store store;
    std::string outside = exportDir + "/keep";
    mkdir(outside.c_str(), 0700);
    writeFile(outside + "/file", "data");
    std::string tree = spool + "/tree";
    mkdir(tree.c_str(), 0700);
    mkdir((tree + "/sub").c_str(), 0700);
    writeFile(tree + "/sub/f", "x");
    // The link leads out of the tree, so a removal that followed it would delete the file in the
    // export directory.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    store.removeTree(tree);
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readFile(outside + "/file"), "data");
}

TEST_F(StoreTest, ImageFileOnTheSpoolLowersTheLimit) {
    config->imageOnTheFly = false;
    config->maxMBytesPerSession = 100;
    config->writerCount = 2;
    config->writers[0].imageFile.set((spool + "/cdimage0.iso").c_str());
    config->writers[0].speeds[1] = 16;  // CD-R: writes
    config->writers[1].imageFile.set((spool + "/cdimage1.iso").c_str());
    config->writers[1].speeds[0] = 40;  // generic CD only: a reader
    Store store;
    // The limit falls by 100 MB once, not twice: only the first writer has a speed for a disc it
    // can write, so only its image needs room. Nothing in the test creates that image file, yet it
    // exists once the Store does, and it is not taken for a session.
    EXPECT_EQ(store.getMaxSizeInKBytes(), (4000 - 100) * 1024);
    EXPECT_TRUE(exists(spool + "/cdimage0.iso"));
    EXPECT_EQ(store.getSessionsTotal(), 0);
}

TEST_F(StoreTest, ConcurrentUploadsKeepTheAccountingRight) {
    config->maxMBytesInSpoolDir = 2;  // 2048 KB: the uploads below need evictions
    set("maxOpenSessions", "4");
    Store store;
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kThreads);
    for (int t = 0; t < kThreads; t++) {
        // Each thread uses session IDs and an error slot of its own, so the threads share only the
        // store and its figures.
        threads.emplace_back([&, t] {
            std::vector<char> piece(3000, static_cast<char>('a' + t));
            for (int round = 0; round < 6; round++) {
                std::unique_ptr<Session> s;
                {
                    std::lock_guard<std::mutex> g(store.lock);
                    s.reset(
                        store.createSession(nullptr, "joe-t" + std::to_string(t) + "r" + std::to_string(round), true));
                }
                auto in = std::make_unique<BufferInputStream>(piece.data(), static_cast<int>(piece.size()));
                for (int i = 0; i < 40; i++) {
                    std::string name = "f" + std::to_string(i);
                    std::string e = thrown([&] { s->putFile(in.get(), name.c_str(), 3000, 0644, 0); });
                    // Running out of space is an accepted outcome here, as open sessions cannot be
                    // evicted; any other message is kept for the check after the join.
                    if (!e.empty() && e != "out of disk space") errors[t] = e;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    // What the store counts is what the stored sessions say they hold.
    Store rescan;
    // All sessions are closed by now, so their info files hold final figures for the second Store
    // to add up.
    EXPECT_EQ(store.getSizeInKBytes(), rescan.getSizeInKBytes());
    EXPECT_EQ(store.getSessionsTotal(), rescan.getSessionsTotal());
    EXPECT_LE(store.getSizeInKBytes(), 2048);
    EXPECT_EQ(store.getOpenCount(), 0);
}
