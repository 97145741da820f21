/*
 * Drives a Log through its public calls and checks what arrives in its file and in its in-memory
 * copy. The tests on LogFixture set a level, open the log in a scratch directory, write lines and
 * read the results back as text. Time comes from a variable that the log's clock reads, so a test
 * crosses midnight by assigning to it. Later tests use real threads, and forked children for calls
 * that might never return.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "foundation/StringBuffer.h"
#include "foundation/Thread.h"

namespace {

using testsupport::readFile;

// Builds a time from calendar fields in local time. struct tm counts years from 1900 and months
// from 0, so March 2026 becomes 126 and 2. The -1 lets mktime work out whether daylight saving
// applies; a fixed 0 could shift summer times by an hour.
time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

// A log of its own in a scratch directory, with a clock the test sets.
struct LogFixture : ::testing::Test {
    std::string dir = testsupport::makeScratchDir();
    std::unique_ptr<Log> log = std::make_unique<Log>();
    time_t now = localTime(2026, 3, 11, 12, 0, 0);

    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        log->setLogDir(dir.c_str());
        // The lambda reads the member at each call, so a later assignment to now takes effect on
        // the next line logged.
        log->setClock([this] { return now; });
    }
    void TearDown() override {
        // The log is destroyed before its directory is removed, so it has no file open there any
        // more.
        log.reset();
        testsupport::removeTree(dir);
    }
    std::string file() { return readFile(dir + "/log"); }
    // Splits at newlines and drops a last piece without one. A line cut short at the end of the
    // file therefore shows up as a missing entry.
    std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
    // The returned String belongs to the caller. Reading also changes the log, since afterwards
    // only the head of the copy is left; a test that needs the text twice must keep the result.
    std::string memory() {
        std::unique_ptr<String> m(log->getMemoryLog());
        return m->str();
    }
};

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace

TEST_F(LogFixture, LineFormatAndConversion) {
    log->setLogLevel(4);
    ASSERT_TRUE(log->open(false));
    // Set after opening, so the stamp 070809 shows that the clock is asked for each line, and that
    // single digits are padded.
    now = localTime(2026, 3, 11, 7, 8, 9);
    log->log(3, "hello");
    // Covers the conversion that keeps an entry on one line: the newline becomes <br>, while the
    // tab, the byte above 127 and the control character each become an underscore.
    log->log(1, "a\nb\tc\xe9\x01z");
    log->log(4, String::tmp->append("tmp ")->append(12));
    log->log3f("fmt %d %s", 5, "x");
    // A lone percent sign with no arguments has to come through unchanged.
    log->log4f("literal 100%");
    log->log(5, "above the level");
    std::vector<std::string> got = lines(file());
    char number[16];
    snprintf(number, sizeof number, "%05d", Thread::currentThread()->getNumber());
    std::string head = std::string("070809 T") + number + " L";
    std::vector<std::string> expected = {
        head + "3 hello", head + "1 a<br>b_c__z", head + "4 tmp 12", head + "3 fmt 5 x", head + "4 literal 100%",
    };
    EXPECT_EQ(got, expected);
}

// An early line is dropped, not held back and written once the log opens.
TEST_F(LogFixture, NothingIsWrittenBeforeOpen) {
    log->setLogLevel(5);
    log->log(1, "too early");
    ASSERT_TRUE(log->open(false));
    log->log(1, "after open");
    std::string text = file();
    EXPECT_EQ(text.find("too early"), std::string::npos);
    EXPECT_NE(text.find("after open"), std::string::npos);
}

TEST(Log, RefusesToOpenWithoutALogDirectory) {
    Log log;
    EXPECT_FALSE(log.open(false));
    EXPECT_FALSE(log.isOpen());
}

TEST_F(LogFixture, RepeatedLinesCollapse) {
    log->setLogLevel(3);
    ASSERT_TRUE(log->open(false));
    // Three equal lines give the line once and then "repeated 2 times". The count is written when
    // a different line arrives, and it carries no time or thread, so it can be compared as a
    // whole.
    for (int i = 0; i < 3; i++) log->log(2, "same");
    log->log(2, "other");
    log->log(2, "other");
    log->log(1, "last");
    std::vector<std::string> got = lines(file());
    ASSERT_EQ(got.size(), 5u) << file();
    EXPECT_NE(got[0].find(" L2 same"), std::string::npos);
    EXPECT_EQ(got[1], "repeated 2 times");
    EXPECT_NE(got[2].find(" L2 other"), std::string::npos);
    EXPECT_EQ(got[3], "repeated 1 times");
    EXPECT_NE(got[4].find(" L1 last"), std::string::npos);
}

TEST_F(LogFixture, DebugCategories) {
    log->setLogLevel(2);
    // A category counts as on when its name occurs anywhere in this text, so "Process" is found
    // inside "xProcessy".
    log->setDebug("threads,xProcessy");
    ASSERT_TRUE(log->open(false));
    log->debug("Process", "started %s", "cdrecord");
    log->debug("threads", "plain 50%");
    log->debug("WriterQueues", "not on");
    log->debug("threads", String::tmp->append("tmp ")->append(1));
    // Debug lines carry the level in force when they are written: L2 before this call, L9 after
    // it.
    log->setLogLevel(9);  // every category is on above 8
    log->debug("WriterQueues", "now on");
    std::string text = file();
    EXPECT_NE(text.find(" L2 Process started cdrecord\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L2 threads plain 50%\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L2 threads tmp 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not on"), std::string::npos) << text;
    EXPECT_NE(text.find(" L9 WriterQueues now on\n"), std::string::npos) << text;
}

// The file obeys the set level of 1, while the support form makes the memory copy take levels 1 to
// 5 regardless. Level 6 reaches neither. An error adds a marker line after its message in the
// copy.
TEST_F(LogFixture, MemoryCopyKeepsLevelsUpToFiveWithSupportForm) {
    log->setLogLevel(1);
    log->setSupportForm(true);
    ASSERT_TRUE(log->open(false));
    for (int level = 1; level <= 6; level++) log->log(level, String::tmp->append("level ")->append(level));
    log->error("broken");
    std::string text = file();
    std::string mem = memory();
    EXPECT_NE(text.find("L1 level 1"), std::string::npos);
    for (int level = 2; level <= 6; level++) {
        std::string line = "L" + std::to_string(level) + " level " + std::to_string(level) + "\n";
        EXPECT_EQ(text.find(line), std::string::npos) << line;
        EXPECT_EQ(mem.find(line) != std::string::npos, level <= 5) << line;
    }
    EXPECT_NE(mem.find("L1 broken\n--> error\n"), std::string::npos) << mem;
}

TEST_F(LogFixture, MemoryHeadAndCuts) {
    log->setLogLevel(1);
    log->setSupportForm(true);
    ASSERT_TRUE(log->open(false));
    // Of 1200 lines the first 200 stay as the head and 601 to 1200 as the recent part; 201 to 600
    // are cut out, with a marker in their place.
    for (int i = 1; i <= 1200; i++) log->log(2, String::tmp->append("line ")->append(i));
    std::string mem = memory();
    auto has = [&](int i) { return mem.find(" line " + std::to_string(i) + "\n") != std::string::npos; };
    for (int i : {1, 200, 601, 1000, 1200}) EXPECT_TRUE(has(i)) << i;
    for (int i : {201, 400, 600}) EXPECT_FALSE(has(i)) << i;
    size_t cut = mem.find("<-- cut -->\n");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(mem.find("<-- cut -->", cut + 1), std::string::npos);  // one marker
    EXPECT_LT(mem.find(" line 200\n"), cut);
    EXPECT_GT(mem.find(" line 601\n"), cut);

    // After reading, only the head is left; new lines follow it.
    std::string head = memory();
    EXPECT_TRUE(head.find(" line 200\n") != std::string::npos && head.find(" line 201\n") == std::string::npos);
    EXPECT_EQ(head.find("<-- cut -->"), std::string::npos);
    for (int i = 1; i <= 900; i++) log->log(2, String::tmp->append("again ")->append(i));
    std::string later = memory();
    // The head is kept unchanged through later reads and cuts, so the new text must begin with it.
    EXPECT_EQ(later.find(head), 0u);
    EXPECT_NE(later.find(" again 900\n"), std::string::npos);
    EXPECT_EQ(later.find(" again 1\n"), std::string::npos);  // cut away
}

TEST_F(LogFixture, HeadEndsWithTheFirstWaitingLine) {
    log->setLogLevel(1);
    log->setSupportForm(true);
    ASSERT_TRUE(log->open(false));
    for (int i = 1; i <= 5; i++) log->log(2, String::tmp->append("start ")->append(i));
    // This text closes the head early, at 5 + 1 = 6 lines instead of 200. Its level 5 is the
    // highest the copy accepts.
    log->log(5, "waiting for request...");
    for (int i = 1; i <= 500; i++) log->log(2, String::tmp->append("busy ")->append(i));
    // Called for its effect: it discards what follows the head, so the next read returns the head
    // alone.
    memory();
    std::string head = memory();
    std::vector<std::string> got = lines(head);
    ASSERT_EQ(got.size(), 6u) << head;
    EXPECT_NE(got[5].find("waiting for request..."), std::string::npos);
}

TEST_F(LogFixture, DailyRotationNamesThePreviousDayAndNeverOverwrites) {
    log->setLogLevel(3);
    ASSERT_TRUE(log->open(false));
    std::string day = dir + "/log-20260311.txt";
    {
        // Occupies the plain name for the day, which forces the rotation to add the letter a.
        FILE* f = fopen(day.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("older\n", f);
        fclose(f);
    }
    now = localTime(2026, 3, 11, 23, 59, 50);
    log->log(1, "before midnight");
    now = localTime(2026, 3, 12, 0, 0, 5);
    // The first line of a new day triggers the rotation. The old file is named after the day of
    // its lines, 20260311, and this line goes into a fresh file.
    log->log(1, "after midnight");
    EXPECT_EQ(readFile(day), "older\n");  // untouched
    std::string rotated = readFile(day + "a");
    EXPECT_NE(rotated.find("235950 T"), std::string::npos) << rotated;
    // The closing line names the day's file without the added letter.
    EXPECT_NE(rotated.find("before midnight\nEnd of " + day + "\n"), std::string::npos) << rotated;
    std::string current = file();
    EXPECT_NE(current.find("000005 T"), std::string::npos);
    EXPECT_EQ(current.find("before midnight"), std::string::npos);
}

TEST_F(LogFixture, RotationFallsBackWhenAllLetteredNamesExist) {
    log->setLogLevel(3);
    ASSERT_TRUE(log->open(false));
    std::string day = dir + "/log-20260311.txt";
    std::vector<std::string> taken = {day};
    // Together with the plain name this makes 27 occupied names, so the next one tried is z1. Each
    // file holds its own name as content, which would expose an overwrite.
    for (char c = 'a'; c <= 'z'; c++) taken.push_back(day + c);
    for (const std::string& name : taken) {
        FILE* f = fopen(name.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(name.c_str(), f);
        fclose(f);
    }
    now = localTime(2026, 3, 11, 22, 0, 0);
    log->log(1, "evening");
    now = localTime(2026, 3, 12, 1, 0, 0);
    log->log(1, "night");
    for (const std::string& name : taken) EXPECT_EQ(readFile(name), name);
    EXPECT_NE(readFile(day + "z1").find("evening"), std::string::npos);
    EXPECT_NE(file().find("night"), std::string::npos);
}

// With the same step over midnight as in the rotation test, level 1 keeps both lines in one file.
TEST_F(LogFixture, NoRotationAtLevelOne) {
    log->setLogLevel(1);
    ASSERT_TRUE(log->open(false));
    now = localTime(2026, 3, 11, 23, 59, 50);
    log->log(1, "before midnight");
    now = localTime(2026, 3, 12, 0, 0, 5);
    log->log(1, "after midnight");
    EXPECT_FALSE(exists(dir + "/log-20260311.txt"));
    std::string text = file();
    EXPECT_NE(text.find("before midnight"), std::string::npos);
    EXPECT_NE(text.find("after midnight"), std::string::npos);
}

TEST_F(LogFixture, ReopenStartsAFreshFile) {
    log->setLogLevel(1);
    ASSERT_TRUE(log->open(false));
    log->log(1, "first");
    // Renaming does not affect an open descriptor: the log would go on writing to the moved file
    // until reopen creates a new one under the old name.
    ASSERT_EQ(rename((dir + "/log").c_str(), (dir + "/old").c_str()), 0);
    log->reopen();
    log->log(1, "second");
    EXPECT_NE(readFile(dir + "/old").find("first"), std::string::npos);
    EXPECT_NE(file().find("second"), std::string::npos);
    EXPECT_EQ(file().find("first"), std::string::npos);
}

TEST_F(LogFixture, LogFileIsCloseOnExec) {
    log->setLogLevel(1);
    ASSERT_TRUE(log->open(false));
    log->log(1, "x");
    // The log holds the only descriptor of dir/log: find it through /proc.
    bool found = false;
    // Starts at 3 to pass over the standard streams. Numbers that are not open make readlink fail
    // and are skipped.
    for (int fd = 3; fd < 1024; fd++) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        // readlink does not terminate its result; the buffer size less one above leaves room for
        // this zero.
        target[n] = 0;
        if (std::string(target) == dir + "/log") {
            found = true;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_TRUE(found);
}

namespace {

// Writes 200 lines from its own thread. The pointers lead to variables of the test, which must
// stay alive until the thread has counted itself as done.
class Chatter : public Thread {
public:
    Chatter(Log* log, std::atomic<int>* done, int* number) : log(log), done(done), number(number) {}
    void run() override {
        *number = getNumber();
        for (int i = 0; i < 200; i++)
            log->log(1, String::tmp->append("thread ")->append(getNumber())->append(" line ")->append(i));
        // Comes last, so a count of 4 means that all lines are logged and all numbers stored, and
        // that no thread touches the test's variables any more.
        done->fetch_add(1);
    }
    Log* log;
    std::atomic<int>* done;
    int* number;
};

}  // namespace

TEST_F(LogFixture, ConcurrentWritersKeepLinesWholeAndNumbered) {
    log->setLogLevel(1);
    ASSERT_TRUE(log->open(false));
    std::atomic<int> done{0};
    int numbers[4] = {};
    for (int& n : numbers) ASSERT_TRUE((new Chatter(log.get(), &done, &n))->start());
    // Waits at most 3000 times 10 ms, about 30 s, so a stuck thread fails the test instead of
    // hanging it.
    for (int i = 0; i < 3000 && done.load() < 4; i++) usleep(10000);
    ASSERT_EQ(done.load(), 4);
    std::vector<std::string> got = lines(file());
    // 4 threads with 200 lines each. Thread number and index make every line different, so none is
    // folded into a "repeated" line.
    EXPECT_EQ(got.size(), 800u);
    for (const std::string& line : got) {
        int hms = 0, number = 0, named = 0, index = 0, used = 0;
        // %n stores the characters consumed and does not count as a conversion, hence 4. Comparing
        // it with the length shows that no text of another thread trails behind.
        ASSERT_EQ(sscanf(line.c_str(), "%6d T%d L1 thread %d line %d%n", &hms, &number, &named, &index, &used), 4)
            << line;
        EXPECT_EQ((size_t)used, line.size()) << line;
        // The time fills positions 0 to 5, the space is at 6 and the T at 7. Five digits then end
        // at 12, so the level cannot begin before 13.
        EXPECT_EQ(line[6], ' ');
        EXPECT_GE(line.find(" L1"), 13u) << line;  // at least five digits of thread number
        EXPECT_EQ(number, named) << line;          // the writer's own number
    }
}

TEST(ProcessLog, IsOneInstance) {
    EXPECT_EQ(processLog(), processLog());
    EXPECT_NE(processLog(), nullptr);
}

namespace {

// Runs f in a child process that an alarm ends after 30 s: a deadlock shows
// as a child that did not end by itself.
bool endsByItself(const std::function<void()>& f) {
    // The child works on a copy of the process, so what f changes in memory is lost to the parent
    // and a failed expectation inside f would not count. _exit skips the exit handlers inherited
    // from the test program. Death by the alarm signal is not a normal exit and gives false.
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        f();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The string counters warn through the log when buffers pile up; a warning
// due just while the log holds its own lock (reopening after SIGHUP, the
// support page's copy of the in-memory log) must not wait for that lock.
TEST_F(LogFixture, ABufferWarningDueInsideTheLogDoesNotDeadlock) {
    log->setLogLevel(1);
    ASSERT_TRUE(log->open(false));
    // A setting shared by all buffers, so it has to be cleared before the fixture destroys this
    // log.
    StringBuffer::setReportLog(log.get());
    std::vector<std::unique_ptr<StringBuffer>> live;
    std::string before = file();
    // Searches only behind the text that was there before, so an earlier warning cannot satisfy
    // it.
    auto warned = [&] { return file().find("StringBuffer: no = ", before.size()) != std::string::npos; };
    // Warnings come 100 buffers apart, so 150 new ones must reach one, whatever number already
    // existed.
    for (int i = 0; i < 150 && !warned(); i++) live.emplace_back(new StringBuffer());
    ASSERT_TRUE(warned());
    // The next warning comes with the 100th buffer from here: arm it so that
    // the next buffer made sets it off.
    int armed = StringBuffer::getExisting() + 99;
    while (StringBuffer::getExisting() < armed) live.emplace_back(new StringBuffer());
    ASSERT_EQ(rename((dir + "/log").c_str(), (dir + "/old").c_str()), 0);
    EXPECT_TRUE(endsByItself([&] {
        log->reopen();
        new StringBuffer();  // the warning, into the reopened file
    }));
    // The buffers made in the first child were counted only there. The parent is still one short
    // of the warning, so this child meets it too, now while the memory copy is being built.
    EXPECT_TRUE(endsByItself([&] { delete log->getMemoryLog(); }));
    // Cleared before the buffers are released, so nothing reports to the log from here on.
    StringBuffer::setReportLog(nullptr);
    live.clear();
}
