#pragma once
// One external program run as a child process: its argument list, the pipes
// to its standard input, output and error, line reading with a time limit
// (progress lines redrawn with backspaces included), a copy of every line in
// a log, and the decoded exit status.
//
// A Process lives on the stack of the operation that runs the tool, so
// leaving that operation, by return or by exception, ends the tool: the
// destructor kills a child that is still running and reaps it.
//
// Results: -1 never started, 0 success, 1..255 the tool's exit code (128 the
// program cannot be executed, 129 the working directory cannot be entered),
// 256 the wait failed, 257 stopped, 1000 + N killed by signal N.

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LineReader.h"
#include "foundation/String.h"

class Process {
public:
    static constexpr int MAX_ARGS = 255;         // entries, executable path included
    static constexpr int MAX_ARG_LENGTH = 1023;  // bytes kept of one formatted argument
    // After SIGTERM, terminate() waits this long before it uses SIGKILL.
    static constexpr int TERMINATE_GRACE_SECONDS = 10;
    // How long getResult waits for a tool to end; one that is still running
    // then (it closed its output but hangs) is terminated.
    static constexpr int RESULT_WAIT_SECONDS = 600;

    explicit Process(const char* path);
    // Virtual only so that a subclass object can never be half destroyed;
    // objects are always destroyed through their own type.
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Appends one argument. A single text is taken literally, so outside text
    // (file names with '%') can be passed directly; with further arguments
    // the text is a printf format. Results longer than 1023 bytes are cut.
    // Throws "Process::addArg: to many args" when 255 entries are held.
    void addArg(const char* text);
    template <class... Args>
    requires(sizeof...(Args) > 0) void addArg(const char* format, Args... args) { addArgFormatted(format, args...); }
    // Appends the text of s literally, then releases s (String::free).
    void addArg(String* s);
    // Splits text at blanks and tabs; every non-empty piece is one argument.
    void addArgs(const char* text);
    // The argument list to the main log at level 4.
    void logArgs();
    // Where output lines are copied: a file of its own when a name is given
    // and logLevel is above 9, otherwise the main log at level 5.
    void setOutputLog(const char* fileName);
    // Makes fd the child's standard input instead of a new pipe (chaining
    // two tools). The Process owns fd from now on. Call before start.
    void setStdinFd(int fd);
    // Sets name=value in the child's environment only (the daemon's own
    // environment is shared by all threads and must not change). Call
    // before start.
    void setEnv(const char* name, const char* value);

    // Creates the pipes, forks and executes the tool; returns once the child
    // runs. workingDir may be null. Throws on failure.
    void start(const char* workingDir, bool separateStderr);

    // The next output line (owned by the reader, valid until the next read)
    // or null at the end of the output. timeoutSeconds 0: no limit; a wait
    // beyond the limit throws Exception "timeout".
    virtual char* readLine(int timeoutSeconds);
    // The tool line loop's read: the next line, or null at the end of the
    // output. A tool silent for longer than limitSeconds is terminated and
    // a TimeoutException with timeoutText thrown.
    char* readLineWithin(int limitSeconds, const char* timeoutText);
    // True when readLine will not wait.
    bool hasBufferedLine() const;

    // Waits for the child once (at most resultWaitSeconds, then it is
    // terminated) and returns the decoded result.
    int getResult();
    // Test hook: the wait limit of getResult for this object.
    void setResultWaitSeconds(int seconds) { resultWaitSeconds = seconds; }
    // Stops a running child: SIGTERM, SIGKILL after TERMINATE_GRACE_SECONDS,
    // then waits for it. No effect otherwise.
    void terminate();
    // SIGTERM without waiting; when the signal cannot be sent (the tool runs
    // with other rights) the marker file "/tmp/Brncancel-" + pid asks the tool
    // to end itself.
    void requestCancel();
    // start (no working directory, merged standard error), read all output,
    // then getResult. The tool's standard input is closed at once: nothing can
    // be written to it here, and a tool that reads it must not hang.
    int run();

    int stdoutFd() const { return stdoutPipe[0]; }
    int stderrFd() const { return stderrPipe[0]; }
    int stdinFd() const { return stdinPipe[1]; }

    // Waits until the stdout read end is readable or the stdin write end
    // writable (a closed one is left out). timeoutSeconds 0 waits without
    // limit. Returns false when the limit passed or nothing is left to wait for.
    bool waitIo(int timeoutSeconds = 0);
    // Non-blocking read of the tool's standard output: bytes read, 0 at the
    // end of the output, -1 when nothing is available.
    int readRaw(void* buffer, int length);
    // Non-blocking write to the tool's standard input: bytes written or -1.
    // A tool that has gone away gives -1 (EPIPE), never a SIGPIPE.
    int writeRaw(const void* buffer, int length);
    // The child sees the end of its input.
    void closeStdin();
    // Nobody reads the child's output any more: its next write fails.
    void closeStdout();

    pid_t getPid() const { return pid; }
    int getArgCount() const { return argCount; }
    const char* getArg(int i) const { return i >= 0 && i < argCount ? argv[i] : nullptr; }
    // The null-terminated argument list, as passed to the executing call.
    char* const* getArgs() const { return argv; }

    // Path of the next per-run tool log of a connection: logDir + "/" + user
    // ("unknown" when null) + "/" + YYYYMMDDhhmmss of connectTime (local time)
    // + "." + counter with at least three digits. counter is the
    // connection's own and is incremented first (the first name ends in
    // .001). Throws the configuration's exception when logDir is missing or
    // not a String.
    static String makeToolLogName(std::atomic<int>& counter, const char* user, time_t connectTime);

    // Where the tool logs live comes from the configuration, which sits above
    // this layer: it hands over a lookup that gives logDir, or false when
    // there is no configuration (then a start throws "logDir does not exist").
    using LogDirLookup = bool (*)(std::string& dir);
    static void setLogDirLookup(LogDirLookup lookup);

    // The cancel marker of the tool pid: "Brncancel-" + pid in the daemon's
    // runtime directory (ScratchFiles::runtimeDirectory), where Didazedez
    // looks for it (it is told the directory in BURNERD_RUNTIME_DIR).
    static std::string cancelMarkerPath(pid_t pid);

    // Creates the empty cancel marker without following a link and without
    // truncating a file already there. True when this call created it.
    static bool createCancelMarker(pid_t pid);

private:
    struct FileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };
    enum class OutputLog { NONE, MAIN_LOG, FILE };

    void appendArg(const char* text);
    void addArgFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void closeFd(int& fd);
    void closeAllPipes();
    // Waits up to seconds for the child to end without reaping it.
    bool waitForExit(int seconds);

    int argCount = 1;
    std::unique_ptr<char[]> argStore[MAX_ARGS];
    char* argv[MAX_ARGS + 1] = {};
    pid_t pid = -1;
    int result = -1;
    int stdinPipe[2] = {-1, -1};
    int stdoutPipe[2] = {-1, -1};
    int stderrPipe[2] = {-1, -1};
    // The raw ends are made non-blocking at their first use, once.
    bool rawReadReady = false;
    bool rawWriteReady = false;
    std::unique_ptr<LineReader> reader;
    OutputLog outputLog = OutputLog::NONE;
    std::unique_ptr<FILE, FileCloser> outputFile;
    bool cancelMarkerCreated = false;
    // Variables set for the child, and the environment built from them.
    std::vector<std::string> envExtra;
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    int resultWaitSeconds = RESULT_WAIT_SECONDS;
};
