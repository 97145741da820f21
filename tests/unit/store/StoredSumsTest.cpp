// Sums taken after an upload: kept for exactly the file hashed, never for a
// file changed since in any way its identity can show.
#include "store/StoredSums.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "StoreTestSupport.h"

namespace {

const char* const kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

std::string keptSum(const std::string& path) { return StoredSums::lookup(statOf(path)); }

}  // namespace

class StoredSumsTest : public StoreScratch {};

TEST_F(StoredSumsTest, AChangedFileHasNoKeptSum) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
    };
    const Case cases[] = {
        {"rewritten to the same size with the old times",
         [](const std::string& p) {
             struct stat st = statOf(p);
             int fd = open(p.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(futimens(fd, times), 0);
             close(fd);
         }},
        {"grown", [](const std::string& p) { writeFile(p, "abcd"); }},
        {"emptied", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }},
        {"replaced by rename",
         [](const std::string& p) {
             writeFile(p + ".new", "abc");
             ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
         }},
        {"mode changed", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = spool + "/f";
        unlink(path.c_str());
        writeFile(path, "abc");
        StoredSums::submit(path);
        ASSERT_TRUE(StoredSums::drain(10000));
        ASSERT_EQ(keptSum(path), kAbc);
        c.change(path);
        EXPECT_EQ(keptSum(path), "");
    }
}

TEST_F(StoredSumsTest, WhatIsNoRegularFileGetsNoSum) {
    std::string file = spool + "/file";
    writeFile(file, "abc");
    ASSERT_EQ(symlink(file.c_str(), (spool + "/link").c_str()), 0);
    mkdir((spool + "/dir").c_str(), 0700);
    for (const char* name : {"/link", "/dir", "/missing"}) StoredSums::submit(spool + name);
    ASSERT_TRUE(StoredSums::drain(10000));
    // The link was not followed: its target has no sum either.
    EXPECT_EQ(keptSum(file), "");
    EXPECT_EQ(keptSum(spool + "/dir"), "");
}

TEST_F(StoredSumsTest, TheOldestSumsAreForgottenBeyondTheLimit) {
    // One file hashed twice counts once: its second sum is the newer.
    std::string again = spool + "/again";
    writeFile(again, "abc");
    StoredSums::submit(again);
    std::vector<std::string> paths;
    for (size_t i = 0; i < StoredSums::kMaxKept; ++i) {
        paths.push_back(spool + "/f" + std::to_string(i));
        writeFile(paths.back(), "abc");
        StoredSums::submit(paths.back());
        if (i == 10) StoredSums::submit(again);
        // The queue takes a few thousand at a time.
        if (i % 2048 == 2047) {
            ASSERT_TRUE(StoredSums::drain(60000));
        }
    }
    ASSERT_TRUE(StoredSums::drain(60000));
    EXPECT_EQ(keptSum(paths.front()), "");  // pushed out by the last one
    EXPECT_EQ(keptSum(paths[1]), kAbc);
    EXPECT_EQ(keptSum(paths.back()), kAbc);
    EXPECT_EQ(keptSum(again), kAbc);
}

// exit() while the thread hashes: OpenSSL frees its digests' tables at exit,
// and a digest started after that crashed the process as it ended. The
// statement runs in a process of its own (the test program started again),
// whose thread is hashing when it exits.
TEST_F(StoredSumsTest, TheProcessEndsCleanlyWhileFilesAreBeingHashed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::string> paths;
    for (int i = 0; i < 2000; i++) {
        paths.push_back(spool + "/f" + std::to_string(i));
        writeFile(paths.back(), std::string(4096, static_cast<char>('a' + i % 26)));
    }
    // Older than the wait before hashing, so the thread starts at once.
    usleep(2 * StoredSums::kSettleNanos / 1000);
    for (int round = 0; round < 10; round++)
        EXPECT_EXIT(
            {
                for (const std::string& p : paths) StoredSums::submit(p);
                usleep(2000);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "round " << round;
}
