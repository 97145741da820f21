// The checksum report's pieces: sums of a tree (links followed, sorted),
// what a verification's error lines mark, the report and SHA256SUMS texts
// with their escapes, and the names a client may ask for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CdBurnTestSupport.h"
#include "burn/ChecksumReport.h"
#include "store/StoredSums.h"

using ChecksumReport::FileSum;

namespace {

// Exercises the ChecksumReport functions on small trees in scratch directories and on FileSum
// lists built by hand. hashTree produces the list, applyVerification marks its entries from the
// error lines of a comparison, and render and sha256sums turn it into text. Further tests cover
// which report names are accepted and which old reports are pruned. The tests share only the two
// expected sums below and do not depend on each other's order.
const char* const kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

TEST(ChecksumReportTest, TreeSumsFollowLinksInPathOrder) {
    std::string dir = prototest::scratchDir();
    // Lies beside the tree, not in it, so its content can only be reached through the link
    // b/linked.
    prototest::writeFile(dir + "/outside", "abc");
    mkdir((dir + "/tree").c_str(), 0700);
    mkdir((dir + "/tree/b").c_str(), 0700);
    prototest::writeFile(dir + "/tree/b/empty", "");
    prototest::writeFile(dir + "/tree/a", "abc");
    ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + "/tree/b/linked").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/tree").c_str(), (dir + "/tree/b/loop").c_str()), 0);  // met again: skipped
    std::vector<FileSum> sums = ChecksumReport::hashTree(dir + "/tree");
    // Two files and one followed link. Directories get no entry of their own, and the loop adds
    // none.
    ASSERT_EQ(sums.size(), 3u);
    EXPECT_EQ(sums[0].path, "a");
    EXPECT_EQ(sums[0].sha256, kAbc);
    EXPECT_EQ(sums[1].path, "b/empty");
    EXPECT_EQ(sums[1].sha256, kEmpty);
    // The path is that of the link inside the tree, while size and sum are those of the file it
    // points to.
    EXPECT_EQ(sums[2].path, "b/linked");
    EXPECT_EQ(sums[2].size, 3);
    EXPECT_EQ(sums[2].sha256, kAbc);
    // Failure is reported by value, not by exception: an empty sum for a file, an empty list for a
    // tree.
    EXPECT_EQ(ChecksumReport::hashFile(dir + "/missing"), "");
    EXPECT_TRUE(ChecksumReport::hashTree(dir + "/missing").empty());
    prototest::removeTree(dir);
}

TEST(ChecksumReportTest, TreeSumsAreOfTheBytesNowAfterAKeptSum) {
    // A sum kept from the upload, then the file rewritten in place to the
    // same size with its old times: the report has the new bytes' sum.
    std::string dir = prototest::scratchDir();
    mkdir((dir + "/tree").c_str(), 0700);
    std::string file = dir + "/tree/a";
    prototest::writeFile(file, "abc");
    StoredSums::submit(file);
    // The kept sum has to be complete before the file changes; otherwise it could be taken from
    // the new bytes and the test would prove nothing.
    ASSERT_TRUE(StoredSums::drain(10000));
    std::vector<FileSum> sums = ChecksumReport::hashTree(dir + "/tree");
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(sums[0].sha256, kAbc);
    struct stat st;
    // Taken before the write, because these are the times to be put back.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Must come after pwrite, which moves the modification time. Size and times now match the
    // earlier state, so only reading the bytes again can tell "xbc" from "abc".
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
    sums = ChecksumReport::hashTree(dir + "/tree");
    ASSERT_EQ(sums.size(), 1u);
    // "xbc"
    EXPECT_EQ(sums[0].sha256, "11f995635483d63d73611c514dba734e51e45a04ab45b7f29cbb1ee03127748f");
    prototest::removeTree(dir);
}

TEST(ChecksumReportTest, VerificationMarksExactlyTheNamedFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> errors;
        bool finished;
        // 1 stands for equal, 0 for a reported difference, -1 for not compared.
        std::vector<int> verified;  // of "a", "a b", "ab/c"
    };
    // The three paths are chosen to overlap. A line counts only when its whole path matches, apart
    // from a leading slash: "a b: ..." marks "a b" but not "a", and "ab: ..." does not touch
    // "ab/c". When the comparison did not finish, even a file named in an error stays at -1.
    const Case cases[] = {
        {"clean", {}, true, {1, 1, 1}},
        {"one differs", {"a b: contents differ at byte 3"}, true, {1, 0, 1}},
        {"with a slash", {"/ab/c: size differs (disc 1, source 2 bytes)"}, true, {1, 1, 0}},
        {"a prefix is no match", {"ab: missing on the disc", "a bc: missing on the disc"}, true, {1, 1, 1}},
        {"not compared", {"a: contents differ at byte 0"}, false, {-1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FileSum> files(3);
        files[0].path = "a";
        files[1].path = "a b";
        files[2].path = "ab/c";
        ChecksumReport::applyVerification(files, c.errors, c.finished);
        for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].verified, c.verified[i]) << files[i].path;
    }
}

TEST(ChecksumReportTest, ReportAndSumsTextsEscapeAsSha256sum) {
    std::vector<FileSum> files(3);
    files[0] = {"docs/a b.txt", 3, kAbc, 1};
    // The name holds a real backslash and a real newline. Both are written as two characters, and
    // the line gets a leading backslash to say so, in the way sha256sum does.
    files[1] = {"odd\\name\nx", 0, kEmpty, 0};
    // Without a sum the report still lists the file, with dashes for result and sum, whereas the
    // SHA256SUMS text leaves it out.
    files[2] = {"unreadable", 9, "", -1};
    EXPECT_EQ(ChecksumReport::render("J-1", "alice", files, ""),
              std::string("job J-1\nuser alice\nimage -\n") + "file yes 3 " + kAbc + " docs/a b.txt\n" +
                  "\\file no 0 " + kEmpty + " odd\\\\name\\nx\n" + "file - 9 - unreadable\n");
    EXPECT_EQ(ChecksumReport::sha256sums(files),
              std::string(kAbc) + "  ./docs/a b.txt\n" + "\\" + kEmpty + "  ./odd\\\\name\\nx\n");
}

TEST(ChecksumReportTest, OnlyDaemonMadeNamesAreValid) {
    for (const char* good : {"20261221-110841-11673-1", "a_b"}) EXPECT_TRUE(ChecksumReport::validJobName(good)) << good;
    const std::string tooLong(101, 'a');
    // Empty names, slashes, dots and blanks are refused, so an accepted name cannot lead out of
    // the directory it is joined to.
    for (const std::string& bad : {std::string(), std::string("../sessions"), std::string("a/b"), std::string("a.b"),
                                   std::string("x y"), std::string(".."), tooLong})
        EXPECT_FALSE(ChecksumReport::validJobName(bad)) << bad;
}

TEST(ChecksumReportTest, PruningRemovesTheOldestReportsOnly) {
    // Reports a..e, a the oldest; beside them a report being written and a
    // directory, which are no reports.
    auto fill = [] {
        std::string dir = prototest::scratchDir();
        const char* names[] = {"a", "b", "c", "d", "e"};
        for (int i = 0; i < 5; ++i) {
            std::string path = dir + "/" + names[i];
            prototest::writeFile(path, "job\n");
            // Times are set explicitly, a minute apart from a (1000000) to e (1000240), so the age
            // order does not depend on how fast the files are written.
            struct timespec times[2] = {{1000000 + i * 60, 0}, {1000000 + i * 60, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        // These two carry current times and would be the newest entries. If they counted, a limit
        // of 3 would leave only e of the reports instead of c, d and e.
        prototest::writeFile(dir + "/f.new", "half");
        EXPECT_EQ(mkdir((dir + "/g").c_str(), 0700), 0);
        return dir;
    };
    auto left = [](const std::string& dir) {
        std::string out;
        for (const char* n : {"a", "b", "c", "d", "e", "f.new", "g"})
            if (access((dir + "/" + n).c_str(), F_OK) == 0) out += std::string(n) + " ";
        return out;
    };
    struct Case {
        // Zero and negative limits remove nothing, and neither does a limit at or above the five
        // reports present.
        int keepAtMost;
        // This report is spared whatever its age, and it counts towards the limit: with 2 and "a",
        // a stays and one place is left for the newest, e.
        const char* keep;
        const char* left;
    } cases[] = {
        {3, "e", "c d e f.new g "},
        {5, "e", "a b c d e f.new g "},
        {9, "e", "a b c d e f.new g "},
        {0, "e", "a b c d e f.new g "},
        {-1, "e", "a b c d e f.new g "},
        // The report just written stays even when its time is the oldest
        // (a clock set back).
        {2, "a", "a e f.new g "},
        {1, "a", "a f.new g "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keepAtMost);
        std::string dir = fill();
        ChecksumReport::prune(dir, c.keepAtMost, c.keep);
        EXPECT_EQ(left(dir), c.left);
    }
    // No directory: nothing to do, no failure.
    ChecksumReport::prune(prototest::scratchDir() + "/none", 1, "a");
}
