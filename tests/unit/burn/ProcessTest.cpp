// Process runs real small programs here: /bin/sh scripts, cat, sleep.
#include "sys/Process.h"
#include "sys/ScratchFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

// A file that cannot be opened reads as an empty string, so the tests compare with expected text
// and use access or lstat where existence itself matters.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// mkdtemp overwrites the X characters in place, so the pattern has to be a writable array, and the
// result is copied into a string before the array goes away. Removing the directory is left to the
// caller.
std::string makeTempDir() {
    char pattern[] = "/tmp/burnerd-process-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    return dir;
}

// The process-wide configuration and log the class reads: logDir points to
// a scratch directory and the main log is written to its "log" file.
class ProcessEnvironment : public ::testing::Environment {
public:
    static std::string logDir;
    // The logDir item must be in the configuration before a test starts a Process, because start
    // reads it and throws without it. An existing Config is kept and only extended. Level 5 is the
    // baseline that tests raising the level to 10 go back to.
    void SetUp() override {
        logDir = makeTempDir();
        if (theConfig == nullptr) theConfig = new Config();
        theConfig->addItem(new ConfigItem("logDir", logDir.c_str()));
        processLog()->setLogDir(logDir.c_str());
        processLog()->setLogLevel(5);
        ASSERT_TRUE(processLog()->open(false));
    }
    // The log is closed before its directory is removed, so nothing still writes to a file in it.
    void TearDown() override {
        processLog()->close();
        std::string cmd = "rm -rf '" + logDir + "'";
        (void)system(cmd.c_str());
    }
};
std::string ProcessEnvironment::logDir;
// Registration happens during static initialization, after logDir above has been constructed. The
// framework takes ownership of the object and calls SetUp before the first test runs.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

// The log is read whole each time and still holds what earlier tests wrote. A check therefore
// needs text that belongs to its own test, such as the pid of its child.
std::string mainLog() { return readFile(ProcessEnvironment::logDir + "/log"); }

// Message of a thrown Exception pointer, or "" when nothing was thrown.
template <class F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (Exception* raw) {
        // The text is copied into the returned string before e is destroyed, so the caller's
        // message outlives the exception object.
        ExceptionPtr e(raw);
        return e->getMessage();
    }
    return "";
}

// The script goes in as a single text, which addArg does not treat as a format, so percent signs
// in it reach the shell unchanged. The Process is returned unstarted, leaving the caller time to
// set an output log or a wait limit.
std::unique_ptr<Process> shell(const char* script) {
    auto p = std::make_unique<Process>("/bin/sh");
    p->addArg("-c");
    p->addArg(script);
    return p;
}

// Reads until readLine returns null, which is the end of the tool's output. The timeout applies to
// one line, not to the whole run, and when it expires the exception passes through to the caller.
// Each line is copied before the next call.
std::vector<std::string> allLines(Process& p, int timeout = 30) {
    std::vector<std::string> lines;
    while (char* line = p.readLine(timeout)) lines.emplace_back(line);
    return lines;
}

}  // namespace

// --- argument list ----------------------------------------------------------

TEST(ProcessArgs, ListBoundsAndCutting) {
    Process p("/bin/echo");
    // The program path is argument 0 and is counted. The list ends with a null pointer, as the
    // exec functions require.
    EXPECT_EQ(p.getArgCount(), 1);
    EXPECT_STREQ(p.getArg(0), "/bin/echo");
    EXPECT_EQ(p.getArgs()[1], nullptr);

    std::string longArg(5000, 'x');
    p.addArg(longArg.c_str());
    // The 5000 characters are cut to 1023 in both forms. In the formatted one below, the "-7" at
    // the end falls beyond the cut.
    EXPECT_EQ(strlen(p.getArg(1)), 1023u);
    p.addArg("%s-%d", longArg.c_str(), 7);
    EXPECT_EQ(strlen(p.getArg(2)), 1023u);

    // Three entries exist by now, so the loop begins with "a3" at index 3 and each number equals
    // its index. It ends with "a254" at index 254, which makes 255 entries including the path.
    for (int i = p.getArgCount(); i < Process::MAX_ARGS; ++i) p.addArg("a%d", i);
    EXPECT_EQ(p.getArgCount(), 255);
    EXPECT_STREQ(p.getArg(254), "a254");
    // Both overloads check the limit before storing. A refused argument leaves the count at 255
    // and the null pointer at index 255 in place, so the array holds one slot more than MAX_ARGS.
    EXPECT_EQ(thrownMessage([&] { p.addArg("one more"); }), "Process::addArg: to many args");
    EXPECT_EQ(thrownMessage([&] { p.addArg(String::tmp->append("tmp")); }), "Process::addArg: to many args");
    EXPECT_EQ(p.getArgCount(), 255);
    EXPECT_EQ(p.getArgs()[255], nullptr);
}

TEST(ProcessArgs, LiteralFormattedAndSplitArguments) {
    Process p("cdrecord");
    p.addArg("100%s sure");                            // a single text is literal
    p.addArg("speed=%d", 8);                           // with arguments it is a format
    p.addArg(String::tmp->append("dev=")->append(3));  // a temporary, consumed
    // Runs of blanks and tabs separate arguments and produce no empty ones: this text gives
    // exactly "-v" and "-dao", and the two blank texts below add nothing. A percent sign is
    // literal here too.
    p.addArgs("  -v\t-dao  ");
    p.addArgs("f=50%d");
    p.addArgs("   ");
    p.addArgs("");
    std::vector<std::string> got;
    for (int i = 1; i < p.getArgCount(); ++i) got.emplace_back(p.getArg(i));
    EXPECT_EQ(got, (std::vector<std::string>{"100%s sure", "speed=8", "dev=3", "-v", "-dao", "f=50%d"}));
}

TEST(ProcessArgs, LogArgsLayout) {
    Process p("/bin/true");
    for (int i = 1; i <= 10; ++i) p.addArg("arg%d", i);
    p.logArgs();
    std::string log = mainLog();
    // The path is logged without a number. Argument numbers are right-aligned, so a second digit
    // takes the place of one blank and the colons stay in one column.
    EXPECT_NE(log.find(" L4 Process: \"/bin/true\"\n"), std::string::npos);
    EXPECT_NE(log.find(" L4        1: \"arg1\"\n"), std::string::npos);   // seven blanks
    EXPECT_NE(log.find(" L4       10: \"arg10\"\n"), std::string::npos);  // six blanks
}

// --- running and results ----------------------------------------------------

TEST(ProcessRun, MergedOutputAndExitCode) {
    auto p = shell("echo one; echo two >&2; printf 'three'; exit 3");
    // With false as the second argument, standard error joins standard output in the stream that
    // readLine delivers, in the order of writing. The last text has no newline and still comes
    // back as a line.
    p->start(nullptr, false);
    EXPECT_GT(p->getPid(), 0);
    EXPECT_EQ(allLines(*p), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(p->getResult(), 3);
    EXPECT_EQ(p->getResult(), 3);  // stored, no second wait
}

TEST(ProcessRun, SeparateStandardErrorLeavesStdoutRaw) {
    auto p = shell("echo image-bytes; echo progress >&2; echo more >&2");
    // With true, readLine delivers standard error and standard output is left for readRaw. The
    // test can read one to its end before the other only because the few bytes of output fit in
    // the pipe; a tool with more would block on writing.
    p->start(nullptr, true);
    EXPECT_EQ(allLines(*p), (std::vector<std::string>{"progress", "more"}));
    std::string raw;
    char buffer[64];
    int n;
    // readRaw returns 0 at the end of the output and a negative value when there is nothing to
    // read yet; waitIo then sleeps until something happens instead of spinning.
    while ((n = p->readRaw(buffer, sizeof buffer)) != 0) {
        if (n > 0)
            raw.append(buffer, size_t(n));
        else
            p->waitIo(30);
    }
    EXPECT_EQ(raw, "image-bytes\n");
    EXPECT_EQ(p->getResult(), 0);
}

// One number carries several kinds of outcome. 0 to 255 is the tool's exit code, 128 also stands
// for a program that could not be run and 129 for a working directory that could not be entered.
// Death by a signal gives 1000 plus its number, so SIGTERM, 15, becomes 1015.
TEST(ProcessRun, ResultsOfStartFailuresAndSignals) {
    struct Case {
        const char* path;
        const char* script;  // for /bin/sh -c
        const char* dir;
        int result;
    } cases[] = {
        {"/nonexistent/burnerd-tool", nullptr, nullptr, 128},
        {"burnerd-no-such-tool-on-path", nullptr, nullptr, 128},
        {"/etc/passwd", nullptr, nullptr, 128},  // not executable
        {"/bin/sh", "exit 0", "/nonexistent-dir", 129},
        {"/bin/sh", "exit 0", "/", 0},
        {"/bin/sh", "exit 255", nullptr, 255},
        {"/bin/sh", "kill -TERM $$", nullptr, 1015},
        {"/bin/sh", "kill -KILL $$", nullptr, 1009},
        {"/bin/sh", "kill -SEGV $$", nullptr, 1011},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.script ? c.script : ""));
        Process p(c.path);
        if (c.script) {
            p.addArg("-c");
            p.addArg(c.script);
        }
        p.start(c.dir, false);
        // A failed start is not thrown by start. It looks like a tool that ends without output,
        // and only the result tells the difference.
        EXPECT_EQ(p.readLine(30), nullptr);
        EXPECT_EQ(p.getResult(), c.result);
    }
}

TEST(ProcessRun, NotStartedAndWorkingDirectory) {
    Process idle("/bin/true");
    // -1 means that no child was ever started. terminate and requestCancel have nothing to signal
    // then and leave that state as it is.
    EXPECT_EQ(idle.getResult(), -1);
    idle.terminate();
    idle.requestCancel();
    EXPECT_EQ(idle.getResult(), -1);
    EXPECT_EQ(idle.readLine(1), nullptr);
    EXPECT_FALSE(idle.hasBufferedLine());

    std::string dir = makeTempDir();
    Process pwd("pwd");  // found on the search path
    pwd.start(dir.c_str(), false);
    char* line = pwd.readLine(30);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), dir);
    EXPECT_EQ(pwd.getResult(), 0);
    rmdir(dir.c_str());
}

TEST(ProcessRun, RunClosesInputAndCollects) {
    Process cat("cat");  // would wait for input for ever if stdin stayed open
    // run starts the tool, ends its input and returns what getResult would. cat sees the end of
    // its input at once and exits with 0.
    EXPECT_EQ(cat.run(), 0);
    auto p = shell("echo x; exit 4");
    EXPECT_EQ(p->run(), 4);
}

TEST(ProcessRun, ProgressLinesWithBackspaces) {
    // A run of backspaces ends a line just as a newline does, and three in a row give no empty
    // lines between "50%" and "60%". The carriage return before a newline is dropped. The doubled
    // percent signs are for the shell's printf.
    auto p = shell("printf '50%%\\b\\b\\b60%%\\b\\b\\b100%%\\nfixating\\r\\ndone'");
    p->start(nullptr, false);
    EXPECT_EQ(allLines(*p), (std::vector<std::string>{"50%", "60%", "100%", "fixating", "done"}));
    EXPECT_EQ(p->getResult(), 0);
}

TEST(ProcessRun, BufferedLineIsReported) {
    auto p = shell("printf 'a\\nb\\n'");
    p->start(nullptr, false);
    EXPECT_STREQ(p->readLine(30), "a");
    // Both lines are written together, so reading "a" has already taken "b" out of the pipe.
    // Polling the descriptor would not report such a line, which is why a caller has to ask for it
    // before waiting.
    EXPECT_TRUE(p->hasBufferedLine());
    EXPECT_STREQ(p->readLine(30), "b");
    EXPECT_EQ(p->readLine(30), nullptr);
    EXPECT_EQ(p->getResult(), 0);
    EXPECT_FALSE(p->hasBufferedLine());
}

// --- stopping ---------------------------------------------------------------

TEST(ProcessStop, TimeoutThenTerminate) {
    // exec puts sleep in the place of the shell, under the pid that Process knows. Without it the
    // signal would hit the shell while sleep lived on as its child and kept the output pipe open.
    auto p = shell("echo started; exec sleep 60");
    p->start(nullptr, false);
    EXPECT_STREQ(p->readLine(30), "started");
    // The timeout only ends the wait. The tool keeps running until terminate stops it.
    EXPECT_EQ(thrownMessage([&] { p->readLine(1); }), "timeout");
    p->terminate();
    EXPECT_EQ(p->getResult(), 1015);
    p->terminate();  // no effect any more
    EXPECT_EQ(p->getResult(), 1015);
}

TEST(ProcessStop, TerminateKillsToolThatIgnoresTerm) {
    // An ignored signal stays ignored across exec, so sleep does not react to SIGTERM either.
    // Waiting for "ready" makes sure that the trap is set before the signal is sent. The result
    // 1009 shows that terminate went on to SIGKILL, 9.
    auto p = shell("trap '' TERM; echo ready; exec sleep 60");
    p->start(nullptr, false);
    EXPECT_STREQ(p->readLine(30), "ready");
    p->terminate();
    EXPECT_EQ(p->getResult(), 1009);
}

TEST(ProcessStop, ToolThatStaysAfterItsOutputEndedIsStopped) {
    // The shell closes both of its outputs, so readLine reports the end while the process lives on
    // as sleep. getResult then waits for the one second set below and stops the tool with SIGTERM,
    // hence 1015.
    auto p = shell("echo done; exec >&- 2>&-; exec sleep 60");
    p->setResultWaitSeconds(1);
    p->start(nullptr, false);
    EXPECT_EQ(allLines(*p), std::vector<std::string>{"done"});
    EXPECT_EQ(p->getResult(), 1015);
}

TEST(ProcessStop, DestructorKillsAndReapsRunningTool) {
    pid_t pid;
    {
        Process p("sleep");
        p.addArg("60");
        p.start(nullptr, false);
        // The pid is kept outside the block because it is checked after the Process object has
        // been destroyed.
        pid = p.getPid();
        ASSERT_GT(pid, 0);
    }
    // Reaped: no zombie is left for us to wait for.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessStop, DestructorAfterTimeoutExceptionEndsTool) {
    pid_t pid = -1;
    // The exception leaves the lambda before thrownMessage handles it, and the unwinding destroys
    // the Process on the way. The child is therefore already collected when the message is
    // compared.
    std::string message = thrownMessage([&] {
        auto p = shell("exec sleep 60");
        p->start(nullptr, false);
        pid = p->getPid();
        p->readLine(1);
    });
    EXPECT_EQ(message, "timeout");
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ProcessStop, RequestCancelSignalsWithoutWaiting) {
    auto p = shell("echo ready; exec sleep 60");
    p->start(nullptr, false);
    EXPECT_STREQ(p->readLine(30), "ready");
    p->requestCancel();
    // This null is the end of the output, which comes when the signalled sleep dies and its pipe
    // end closes. Collecting the child is left to getResult.
    EXPECT_EQ(p->readLine(30), nullptr);
    EXPECT_EQ(p->getResult(), 1015);
    struct stat st;
    std::string marker = Process::cancelMarkerPath(p->getPid());
    EXPECT_NE(lstat(marker.c_str(), &st), 0);  // the signal worked: no marker
    std::string log = mainLog();
    EXPECT_NE(log.find("L5 kill " + std::to_string(p->getPid()) + " = 0\n"), std::string::npos);
}

// --- descriptors, chaining, raw I/O -------------------------------------------

TEST(ProcessFds, ChildGetsOnlyItsStandardDescriptors) {
    // A descriptor without the close-on-exec flag would survive into the tool, so it is missing
    // from the list below only if Process closes it in the child.
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    // The listing is of the shell's descriptors, not those of ls, which has one more open for the
    // directory. The exit after it keeps the shell from replacing itself with ls.
    auto p = shell("ls /proc/$$/fd; exit 0");
    p->start(nullptr, true);
    std::vector<std::string> fds;
    std::string raw;
    char buffer[256];
    int n;
    while ((n = p->readRaw(buffer, sizeof buffer)) != 0) {
        if (n > 0)
            raw.append(buffer, size_t(n));
        else
            p->waitIo(30);
    }
    std::istringstream in(raw);
    for (std::string fd; in >> fd;) fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(p->readLine(30), nullptr);
    EXPECT_EQ(p->getResult(), 0);
    close(leaked);
}

TEST(ProcessFds, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // The daemon ignores and blocks signals of its own; a tool must not
    // inherit that (cdrecord must die of SIGPIPE, and answer SIGTERM).
    struct sigaction ignore {
    }, oldInt{}, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigaddset(&block, SIGTERM);
    // A new child inherits the signal mask of the thread that creates it, and ignored signals stay
    // ignored across exec. Both would reach the tool unless start resets them.
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    std::vector<std::string> lines;
    {
        // grep reads its own status, which it inherited through the shell, so the two lines show
        // what start handed over.
        auto p = shell("grep -E '^Sig(Ign|Blk):' /proc/self/status");
        p->start(nullptr, false);
        lines = allLines(*p);
        EXPECT_EQ(p->getResult(), 0);
    }
    // Mask and handlers are put back before the first ASSERT, which would leave the function on
    // failure and let later tests run with the changed signals.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& l : lines) {
        // The value is a hexadecimal set in which bit n-1 stands for signal n; a blocked SIGTERM,
        // 15, would show as 4000. The mask below keeps signals 1 to 31.
        unsigned long long bits = std::stoull(l.substr(l.find('\t') + 1), nullptr, 16);
        // The C library's own signals (32 and 33) are its business; none of
        // the ordinary ones is ignored, and nothing is blocked.
        if (l.rfind("SigIgn:", 0) == 0) bits &= 0x7fffffffULL;
        EXPECT_EQ(bits, 0ULL) << l;
    }
}

TEST(ProcessFds, StandardDescriptorsClosedInParent) {
    // A daemon may run with 0..2 closed; the pipes then land on those numbers
    // and must still reach the right child descriptors.
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 10);  // -1 when 0 is closed already
    if (saved >= 0) close(0);
    std::vector<std::string> lines;
    int result = -1;
    {
        auto p = shell("read x; echo got $x; echo err >&2");
        p->start(nullptr, false);
        p->writeRaw("value\n", 6);
        p->closeStdin();
        lines = allLines(*p);
        result = p->getResult();
    }
    // This waits until the block above has destroyed the Process, because one of its pipe ends may
    // sit on descriptor 0 and dup2 would replace it.
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"got value", "err"}));
    EXPECT_EQ(result, 0);
}

TEST(ProcessFds, ChainedToolsThroughSetStdinFd) {
    auto producer = shell("printf 'alpha\\nbeta\\n'; echo to-log >&2");
    producer->start(nullptr, true);
    Process consumer("cat");
    // The consumer gets a duplicate, so the producer keeps its own descriptor. cat ends once the
    // producer has exited and the pipe is drained. The producer's lines, read afterwards, are its
    // standard error.
    consumer.setStdinFd(dup(producer->stdoutFd()));
    consumer.start(nullptr, false);
    EXPECT_EQ(allLines(consumer), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(consumer.getResult(), 0);
    EXPECT_EQ(allLines(*producer), (std::vector<std::string>{"to-log"}));
    EXPECT_EQ(producer->getResult(), 0);
}

TEST(ProcessFds, RawFilterRoundTrip) {
    std::string input;
    // 200000 bytes are more than a pipe usually holds. Sending everything before reading would
    // leave cat blocked on its output and the test on its input, so the loop below alternates
    // between the two.
    for (int i = 0; i < 200000; ++i) input.push_back(char('a' + i % 26));
    Process cat("cat");
    cat.start(nullptr, true);
    size_t sent = 0;
    std::string output;
    char buffer[4096];
    while (true) {
        if (!cat.waitIo(30)) break;
        if (sent < input.size()) {
            // A write may take only part of the data or none. sent grows by what was accepted, and
            // the rest is offered again in the next round.
            int n = cat.writeRaw(input.data() + sent, int(std::min<size_t>(input.size() - sent, 65536)));
            if (n > 0) sent += size_t(n);
            // Closing the input right after the last byte lets cat finish, which makes readRaw
            // return 0 and ends the loop.
            if (sent == input.size()) cat.closeStdin();
        }
        int r = cat.readRaw(buffer, sizeof buffer);
        if (r == 0) break;
        if (r > 0) output.append(buffer, size_t(r));
    }
    EXPECT_EQ(sent, input.size());
    EXPECT_EQ(output, input);
    EXPECT_EQ(cat.getResult(), 0);
}

TEST(ProcessFds, WriteToEndedToolFailsWithoutSignal) {
    Process p("true");
    p.start(nullptr, false);
    EXPECT_EQ(p.readLine(30), nullptr);
    // Collecting the result first makes sure that the tool is gone and nobody holds the reading
    // end, so the write that follows has to fail.
    EXPECT_EQ(p.getResult(), 0);
    EXPECT_EQ(p.writeRaw("data", 4), -1);  // the test would die of SIGPIPE otherwise
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that had merely been blocked during the write would still be pending here and
    // would strike once unblocked.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    p.closeStdin();
    EXPECT_EQ(p.writeRaw("data", 4), -1);
    EXPECT_EQ(p.stdinFd(), -1);
}

TEST(ProcessFds, CancelMarkerIsSafeInSharedTmp) {
    // A pid that no process of ours has, so the real tools are unaffected.
    const pid_t fake = 0x3ffffff0;
    // The marker lies in the daemon's own runtime directory, as Didazedez
    // is told in BURNERD_RUNTIME_DIR.
    std::string marker = Process::cancelMarkerPath(fake);
    EXPECT_EQ(marker, ScratchFiles::runtimeDirectory() + "/Brncancel-" + std::to_string(fake));
    // A marker left by an earlier run would spoil the checks for a new empty file, so it is
    // removed first.
    unlink(marker.c_str());

    ASSERT_TRUE(Process::createCancelMarker(fake));
    struct stat st;
    ASSERT_EQ(lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    unlink(marker.c_str());

    // An existing file keeps its content.
    { std::ofstream(marker) << "keep"; }
    Process::createCancelMarker(fake);
    EXPECT_EQ(readFile(marker), "keep");
    unlink(marker.c_str());

    // A planted link is not followed.
    std::string dir = makeTempDir();
    std::string target = dir + "/victim";
    // The link points to a file that does not exist. Creating the marker through it would bring
    // that file into being, which the access check below would notice.
    ASSERT_EQ(symlink(target.c_str(), marker.c_str()), 0);
    EXPECT_FALSE(Process::createCancelMarker(fake));
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    unlink(marker.c_str());
    rmdir(dir.c_str());
}

// --- output logs and tracing ----------------------------------------------------

TEST(ProcessLogs, LinesGoToMainLogAtOrdinaryLevels) {
    processLog()->setLogLevel(5);
    auto p = shell("echo foo-main-log");
    // At level 5 this path is not opened. Setting it merely turns on the copying of lines, which
    // then go to the main log.
    p->setOutputLog("/should/not/be/created");
    p->start(nullptr, false);
    allLines(*p);
    char expect[64];
    // The pid is padded with zeros to five digits, so 42 would appear as S00042. It can still be
    // asked for after the tool has ended.
    snprintf(expect, sizeof expect, " L5 S%05d foo-main-log\n", int(p->getPid()));
    EXPECT_EQ(p->getResult(), 0);
    EXPECT_NE(mainLog().find(expect), std::string::npos);
    EXPECT_NE(access("/should", F_OK), 0);
}

TEST(ProcessLogs, LinesGoToOwnFileAtHighLevels) {
    processLog()->setLogLevel(10);
    std::atomic<int> counter{0};
    String name = Process::makeToolLogName(counter, "alice", time(nullptr));
    auto p = shell("echo first-file-line; printf '1%%\\b\\b2%%\\n'");
    p->setOutputLog(name.c_str());
    p->start(nullptr, false);
    allLines(*p);
    EXPECT_EQ(p->getResult(), 0);
    processLog()->setLogLevel(5);
    // The file holds the lines as readLine splits them, one to a row, so the backspaces between
    // "1%" and "2%" have become a newline.
    EXPECT_EQ(readFile(name.c_str()), "first-file-line\n1%\n2%\n");
    EXPECT_EQ(mainLog().find("first-file-line"), std::string::npos);
}

// The copy workers of one connection start their tools at once: each tool
// log gets a name of its own.
TEST(ProcessLogs, WorkersTakingNamesAtOnceGetDistinctOnes) {
    std::atomic<int> counter{0};
    const time_t accepted = time(nullptr);
    // Each worker appends to a list of its own, so the counter is the only thing they change
    // together. The lists are read after the joins.
    std::vector<std::vector<std::string>> names(4);
    std::vector<std::thread> workers;
    for (size_t w = 0; w < names.size(); w++)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 200; i++) names[w].push_back(Process::makeToolLogName(counter, "bob", accepted).str());
        });
    for (std::thread& t : workers) t.join();
    std::set<std::string> distinct;
    for (const auto& list : names) distinct.insert(list.begin(), list.end());
    // Four workers take 200 names each. User and time are the same for all, so the names differ by
    // the counter alone, and its final 800 shows that no step was lost.
    EXPECT_EQ(distinct.size(), 800u);
    EXPECT_EQ(counter.load(), 800);
}

TEST(ProcessLogs, UnopenableLogFileFallsBackToMainLog) {
    processLog()->setLogLevel(10);
    std::string dir = makeTempDir();
    std::string link = dir + "/link";
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), link.c_str()), 0);
    // These fail in different ways: no directory can be made under /proc, while the second name
    // could be opened if the link were followed.
    const char* names[] = {"/proc/burnerd-cannot/exist", link.c_str()};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        auto p = shell("echo fallback-line");
        p->setOutputLog(name);
        p->start(nullptr, false);
        allLines(*p);
        EXPECT_EQ(p->getResult(), 0);
        char expect[64];
        // The level before the S is left out of the expected text, so the test does not fix the
        // level at which these lines are written.
        snprintf(expect, sizeof expect, " S%05d fallback-line\n", int(p->getPid()));
        EXPECT_NE(mainLog().find(expect), std::string::npos);
    }
    processLog()->setLogLevel(5);
    EXPECT_NE(access((dir + "/elsewhere").c_str(), F_OK), 0);  // the link was not followed
    unlink(link.c_str());
    rmdir(dir.c_str());
}

TEST(ProcessLogs, NoCopyWithoutOutputLog) {
    auto p = shell("echo unlogged-line");
    p->start(nullptr, false);
    allLines(*p);
    p->getResult();
    EXPECT_EQ(mainLog().find("unlogged-line"), std::string::npos);
}

TEST(ProcessLogs, StartTraceFiles) {
    processLog()->setDebug("Process::start");
    Process ok("/bin/true");
    ok.start(nullptr, false);
    EXPECT_EQ(ok.getResult(), 0);
    Process missing("/nonexistent/tool");
    missing.start(nullptr, false);
    EXPECT_EQ(missing.getResult(), 128);
    processLog()->setDebug("");
    std::string dir = ProcessEnvironment::logDir + "/childs/";
    // The child writes one number per step into a file named after its pid. The fifth appears only
    // when the program could not be run. Both results were fetched before, so the children have
    // finished writing.
    EXPECT_EQ(readFile(dir + std::to_string(ok.getPid())), "1\n2\n3\n4\n");
    EXPECT_EQ(readFile(dir + std::to_string(missing.getPid())), "1\n2\n3\n4\n5\n");
}

TEST(ProcessLogs, ToolLogNames) {
    const char* oldTz = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Later oldTz only
    // tells whether the variable was set at all.
    std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t accepted = 1700000000;  // 2023-11-14 22:13:20 UTC
    const std::string base = ProcessEnvironment::logDir;
    // The number in the name is the counter after its increment, padded to three digits but not
    // cut: 6 gives 007 and 1233 gives 1234. A null user becomes "unknown", a slash becomes an
    // underscore and ".." gets one in front, so the file stays one directory below the log
    // directory.
    struct Case {
        int before;
        const char* user;
        std::string expect;
    } cases[] = {
        {0, "alice", base + "/alice/20231114221320.001"}, {6, nullptr, base + "/unknown/20231114221320.007"},
        {11, "bob", base + "/bob/20231114221320.012"},    {122, "bob", base + "/bob/20231114221320.123"},
        {1233, "bob", base + "/bob/20231114221320.1234"}, {0, "../etc", base + "/.._etc/20231114221320.001"},
        {0, "..", base + "/_../20231114221320.001"},
    };
    for (const Case& c : cases) {
        std::atomic<int> counter{c.before};
        String name = Process::makeToolLogName(counter, c.user, accepted);
        EXPECT_EQ(name.str(), c.expect);
        EXPECT_EQ(counter.load(), c.before + 1);
    }
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ProcessLogs, LogDirMissingOrMistyped) {
    // The global pointer is aimed at local objects for a while and has to be put back before they
    // are destroyed. The checks here are EXPECTs, which do not leave the function early.
    Config* saved = theConfig;
    Config empty;
    Config mistyped;
    mistyped.addItem(new ConfigItem("logDir", 5));
    std::atomic<int> counter{0};

    theConfig = &empty;
    EXPECT_EQ(thrownMessage([&] { Process::makeToolLogName(counter, "u", 0); }), "logDir does not exist");
    Process a("/bin/true");
    EXPECT_EQ(thrownMessage([&] { a.start(nullptr, false); }), "logDir does not exist");
    // start reads logDir before it creates a child, so after this exception the object still
    // counts as not started.
    EXPECT_EQ(a.getResult(), -1);

    theConfig = &mistyped;
    EXPECT_EQ(thrownMessage([&] { Process::makeToolLogName(counter, "u", 0); }), "invalid item in getActiveValue");
    Process b("/bin/true");
    EXPECT_EQ(thrownMessage([&] { b.start(nullptr, false); }), "invalid item in getActiveValue");

    theConfig = saved;
    // The directory is looked up before a number is taken, so the two refused names used none.
    EXPECT_EQ(counter.load(), 0);
}
