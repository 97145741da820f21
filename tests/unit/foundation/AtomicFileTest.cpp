// Whole-file replacement: the new text and mode on success; on a refused
// write the old file unchanged and no temporary file left beside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/AtomicFile.h"

namespace {

// Names come in directory order, unsorted, so comparing with a literal list works here because
// just one file is expected. A directory that cannot be opened gives an empty list.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Keeps the permission bits and drops the file type. The zeroed struct makes a missing file read
// as mode 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir = testsupport::makeScratchDir(); }
    void TearDown() override { testsupport::removeTree(dir); }
    void put(const std::string& text, mode_t mode) {
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before the mode changes. chmod then sets the exact mode, which creation alone would not
        // do because of the umask.
        std::ofstream(dir + "/f") << text;
        chmod((dir + "/f").c_str(), mode);
    }
    std::string dir;
};

}  // namespace

TEST_F(AtomicFileTest, NewTextAndModeByCase) {
    struct Case {
        const char* name;
        bool oldFile;
        mode_t oldMode;
        AtomicFile::Options options;
        mode_t expectedMode;
    };
    // The mode in the options counts for a new file or when forced: 0600 unforced over an old 0604
    // leaves 0604, while 0600 forced over 0644 gives 0600.
    const Case cases[] = {
        {"a new file gets the given mode", false, 0, {0640, false, -1, -1}, 0640},
        {"an old file keeps its mode", true, 0604, {0600, false, -1, -1}, 0604},
        {"a forced mode replaces the old one", true, 0644, {0600, true, -1, -1}, 0600},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        unlink((dir + "/f").c_str());
        if (k.oldFile) put("old text\nsecond line\n", k.oldMode);
        // A marker text, to show that success leaves the error string alone.
        std::string error = "untouched";
        ASSERT_TRUE(AtomicFile::write(dir + "/f", "new\n", k.options, &error));
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(testsupport::readFile(dir + "/f"), "new\n");
        EXPECT_EQ(modeOf(dir + "/f"), k.expectedMode);
        // The target being the only name proves that the temporary file is gone.
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"f"});
    }
}

TEST_F(AtomicFileTest, ARefusedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    const std::string old(5000, 'x');
    // Written before the limit is lowered; 5000 bytes would not fit under it.
    put(old, 0600);
    std::string error;
    {
        // No file of this process may grow past 100 bytes: the way a full
        // disk refuses the write, for any user.
        struct rlimit saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        // Passing the size limit raises SIGXFSZ, which would kill the test. Ignored, the write
        // fails with EFBIG instead, the "File too large" expected below.
        void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = saved;
        r.rlim_cur = 100;
        setrlimit(RLIMIT_FSIZE, &r);
        bool ok = AtomicFile::write(dir + "/f", std::string(3000, 'y'), {}, &error);
        // Limit and handler go back before any check, because they would also affect other files
        // this process writes, such as redirected test output.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(error, "write: File too large");
    EXPECT_EQ(testsupport::readFile(dir + "/f"), old);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"f"});

    // A file in a directory that does not exist: nothing made, the reason told.
    EXPECT_FALSE(AtomicFile::write(dir + "/none/f", "x", {}, &error));
    EXPECT_EQ(error, "create: No such file or directory");
}

TEST_F(AtomicFileTest, ALinkAtThePathIsReplacedOrFollowedAsAsked) {
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "followed" : "replaced");
        // symlink fails if the name exists, so the result of the previous round has to go first.
        unlink((dir + "/link").c_str());
        put("target\n", 0600);
        ASSERT_EQ(symlink((dir + "/f").c_str(), (dir + "/link").c_str()), 0);
        AtomicFile::Options options;
        options.followLink = follow;
        ASSERT_TRUE(AtomicFile::write(dir + "/link", "new\n", options));
        // When replaced, the link's name becomes a file of its own and the target keeps its text.
        // When followed, the new text lands in the target and the link survives.
        EXPECT_EQ(testsupport::readFile(dir + "/f"), follow ? "new\n" : "target\n");
        EXPECT_EQ(testsupport::readFile(dir + "/link"), "new\n");
        struct stat st {};
        // lstat looks at the link itself; stat would report the target in both rounds.
        lstat((dir + "/link").c_str(), &st);
        EXPECT_EQ(S_ISLNK(st.st_mode), follow);
    }
}
