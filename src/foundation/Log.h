#pragma once
// The process log: numbered levels (1 = errors and start-up facts), named
// debug categories, collapsing of repeated lines, daily rotation of the log
// file and an optional in-memory copy for the support pages.
//
// The one instance is processLog(). It does not read the configuration: the
// daemon calls the setters after loading (and after each reload of) it.

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include "foundation/String.h"
#include "foundation/StringBuffer.h"

class Thread;

class Log {
public:
    static constexpr int MAGIC = 2411;

    Log();
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Settings (items logLevel, debug, supportForm, logDir).
    void setLogLevel(int level) { logLevel.store(level); }
    int getLogLevel() const { return logLevel.load(); }
    void setDebug(const char* categories);
    std::string getDebug() const;
    void setSupportForm(bool on) { supportForm.store(on); }
    bool getSupportForm() const { return supportForm.load(); }
    void setLogDir(const char* dir);
    std::string getLogDir() const;
    // logDir + "/log"
    std::string getLogPath() const;

    // Opens standard output, or logDir/log for appending. Returns false when
    // the file cannot be opened or no log directory is set (lines are then
    // dropped).
    bool open(bool toStdout);
    // Closes and reopens the log file (SIGHUP); no-op for standard output.
    void reopen();
    bool isOpen() const;
    // Closes the log file (lines are dropped until the next open).
    void close();

    void log(int level, const char* text);
    void log(int level, String* tmp);  // consumes tmp
    void log(int level, const String& text);
    // printf-style lines (at most 1023 characters) at level 3, level 4 or
    // the given level. With a single argument the text is taken literally.
    template <class... Args>
    void log3f(const char* format, Args&&... args) {
        static_assert((isFormatArgument<Args> && ...), "pass a String to a format as c_str()");
        logFormatted(3, format, (int)(sizeof...(Args) > 0), std::forward<Args>(args)...);
    }
    template <class... Args>
    void log4f(const char* format, Args&&... args) {
        static_assert((isFormatArgument<Args> && ...), "pass a String to a format as c_str()");
        logFormatted(4, format, (int)(sizeof...(Args) > 0), std::forward<Args>(args)...);
    }
    template <class... Args>
    void logf(int level, const char* format, Args&&... args) {
        static_assert((isFormatArgument<Args> && ...), "pass a String to a format as c_str()");
        logFormatted(level, format, (int)(sizeof...(Args) > 0), std::forward<Args>(args)...);
    }
    // Written as category + " " + text at level logLevel when the category is
    // on, otherwise dropped (tmp is consumed either way). A single text is
    // taken literally, never as a format.
    template <class... Args>
    requires(sizeof...(Args) > 0) void debug(const char* category, const char* format, Args&&... args) {
        static_assert((isFormatArgument<Args> && ...), "pass a String to a format as c_str()");
        if (isDebugOn(category)) debugFormatted(category, format, std::forward<Args>(args)...);
    }
    void debug(const char* category, const char* text);
    void debug(const char* category, String* tmp);
    // True when category occurs in the debug setting or logLevel is above 8.
    bool isDebugOn(const char* category) const;
    // Level 1, then "--> error" is added to the in-memory copy.
    void error(String* tmp);
    void error(const char* text);

    // A new String (caller deletes) with the whole in-memory copy, which is
    // then cut back to its head.
    String* getMemoryLog();

    // Seam for tests: the clock used for line times and the day change.
    void setClock(std::function<time_t()> clock);

private:
    void logFormatted(int level, const char* format, int formatted, ...) __attribute__((format(printf, 3, 5)));
    void debugFormatted(const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void write(int level, const char* text, int textLength);
    void rotate(const struct tm& day);
    void addToMemory(const char* line, int lineLength, const char* converted, int convertedLength);
    bool openFile(const std::string& path);
    std::string pathToOpen() const;

    mutable std::mutex lock;
    int repeatCount = 0;
    String lastMessage;
    int lastLevel = 0;
    int lastHour = 0;
    time_t lastLineTime = (time_t)-1;  // the line time lastLineTm was made for
    struct tm lastLineTm = {};
    FILE* file = nullptr;
    StringBuffer memoryLog;
    int headEnd = 0;
    int cutStart = 0;
    int cutEnd = 0;
    int memoryLines = 0;
    int magic;
    Thread* writer = nullptr;

    bool toStdout = false;
    std::atomic<int> logLevel{1};
    std::atomic<bool> supportForm{false};
    mutable std::mutex settingsLock;  // guards debugText and logDir
    std::string debugText;
    std::string logDir;
    std::function<time_t()> clock;
};

// The process-wide log; it exists from program start (lines are dropped
// until open() is called).
Log* processLog();
