// Small files kept between requests: every answer is the file as it is now,
// whatever changed since it was kept, and only files that settled are kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/PrintWriter.h"
#include "web/HTTPResponse.h"
#include "web/StaticFileCache.h"

namespace {

// On an existing path O_TRUNC keeps the inode, so a second call changes the same file in place;
// putting another file there takes a rename. A failed ASSERT leaves only this helper, and the
// caller goes on.
void writeFile(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
}

// The whole answer to a request for path, as it goes on the wire.
std::string answer(const std::string& path) {
    HTTPResponse r;
    r.setFile(path.c_str(), 0);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string text;
    // Reads while send() writes: an answer larger than the socket buffer would otherwise block the
    // sender with nobody draining it. Until join() returns, text belongs to this thread.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    });
    {
        PrintWriter out(fds[1]);
        r.send(&out);
    }
    // The reader leaves its loop at the end of the stream, which needs the sending end closed;
    // joining before that would hang.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return text;
}

std::string body(const std::string& text) {
    // The 4 skips the blank line that ends the head. An answer without one gives a marker text, so
    // it can't pass for an empty body.
    size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string("<no head>") : text.substr(end + 4);
}

// The file system's clock moves in ticks of a few milliseconds: a change
// made in the tick of the last one could not be told from it (which is why
// the daemon keeps only settled files). The tests wait out one tick.
void nextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

class StaticFileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/burnerd-cache-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/penguin.png";
        // The cache is one object for the whole process, so what an earlier test kept is dropped
        // first. With a settle time of 0 a test need not wait for its file to age.
        StaticFileCache::shared().clear();
        StaticFileCache::shared().setSettleSeconds(0);
    }
    void TearDown() override {
        // The setting outlives the fixture, so it is put back for whatever runs next in this
        // process.
        StaticFileCache::shared().setSettleSeconds(2);
        StaticFileCache::shared().clear();
        unlink(path.c_str());
        // Left over only when a replacement stopped before its rename; rmdir fails unless the
        // directory is empty.
        unlink((path + ".new").c_str());
        rmdir(dir.c_str());
    }
    // A running count: tests take a reading first and compare the difference.
    long long hits() const { return StaticFileCache::shared().hits(); }

    std::string dir, path;
};

}  // namespace

TEST_F(StaticFileCacheTest, KeptFileIsAnsweredByteForByteAsFromTheFile) {
    std::string content(3968, '\0');
    // The values start 7, 38, 69 and run through all 256 byte values before repeating, zero bytes
    // and line ends included, so a body treated as text or shifted would differ.
    for (size_t i = 0; i < content.size(); i++) content[i] = (char)(i * 31 + 7);
    writeFile(path, content);
    long long before = hits();
    std::string first = answer(path);   // read from the file and kept
    std::string second = answer(path);  // from the kept bytes
    EXPECT_EQ(hits(), before + 1);
    EXPECT_EQ(body(first), content);
    EXPECT_EQ(second, first) << "head and body must not depend on where the bytes came from";
    EXPECT_NE(first.find("Content-Type: image/png\r\n"), std::string::npos);
}

TEST_F(StaticFileCacheTest, EveryChangeOfTheFileIsSeen) {
    const std::string kept = "first content of the file\n";
    const std::string other = "other content, same length\n";
    // 26 bytes against 27: the "grown" case needs another size, while same keeps the 26.
    ASSERT_EQ(kept.size() + 1, other.size());
    const std::string same = "FIRST CONTENT OF THE FILE\n";  // same size as kept
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::string now;
    };
    // Runs f and then puts the access and modification times back. The change time can't be
    // restored this way, as utimensat itself moves it on, so with the same size and inode it is
    // what still shows the rewrite.
    auto keepMtime = [](const std::string& p, const std::function<void()>& f) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        f();
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"rewritten in place, same size, modification time put back",
         [&](const std::string& p) { keepMtime(p, [&] { writeFile(p, same); }); }, same},
        {"replaced by another file of the same size and time",
         [&](const std::string& p) {
             // The new file gets the old times before the rename, so the path never shows a
             // different modification time, only another inode.
             keepMtime(p, [&] {
                 writeFile(p + ".new", same);
                 struct stat st;
                 ASSERT_EQ(stat(p.c_str(), &st), 0);
                 struct timespec times[2] = {st.st_atim, st.st_mtim};
                 ASSERT_EQ(utimensat(AT_FDCWD, (p + ".new").c_str(), times, 0), 0);
                 ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
             });
         },
         same},
        {"grown", [&](const std::string& p) { writeFile(p, other); }, other},
        {"emptied", [&](const std::string& p) { writeFile(p, ""); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, kept);
        nextTick();
        answer(path);
        // The answer above is there to get the file kept. The next one must count as a hit, which
        // proves that the change below meets a kept copy.
        long long before = hits();
        ASSERT_EQ(body(answer(path)), kept);
        ASSERT_EQ(hits(), before + 1) << "the file was not kept";
        nextTick();
        c.change(path);
        EXPECT_EQ(body(answer(path)), c.now);
        // Asked twice, because the first answer may itself be kept anew and the second then come
        // from that copy.
        EXPECT_EQ(body(answer(path)), c.now);
    }
}

TEST_F(StaticFileCacheTest, OnlySettledSmallFilesAreKept) {
    struct Case {
        const char* what;
        int settleSeconds;
        size_t size;
    };
    // Each row breaks one condition only: 100 bytes are few enough but younger than 2 seconds, and
    // the other file needs no settling but is one byte over the limit.
    const Case cases[] = {
        {"changed just now", 2, 100},
        {"larger than a kept file may be", 0, (size_t)StaticFileCache::kMaxFileBytes + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StaticFileCache::shared().setSettleSeconds(c.settleSeconds);
        std::string content(c.size, 'x');
        writeFile(path, content);
        long long before = hits();
        EXPECT_EQ(body(answer(path)), content);
        EXPECT_EQ(body(answer(path)), content);
        EXPECT_EQ(hits(), before);
    }
}

TEST_F(StaticFileCacheTest, RemovedFileIsNotAnswered) {
    writeFile(path, "soon gone\n");
    nextTick();
    // Gets the file kept, so that a copy exists when the file goes.
    answer(path);
    unlink(path.c_str());
    HTTPResponse r;
    // Stays empty if setFile throws nothing, and the comparison below then fails too.
    std::string message;
    try {
        r.setFile(path.c_str(), 0);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        message = e->getMessage();
    }
    EXPECT_EQ(message, "Cannot open " + path);
}
