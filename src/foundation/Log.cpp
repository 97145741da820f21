#include "foundation/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>
#include "foundation/Thread.h"

namespace {

// Set while this thread writes a line, so that warnings raised during the
// write (string and buffer checks) are dropped instead of deadlocking.
thread_local bool inLogWrite = false;

struct WriteGuard {
    WriteGuard() { inLogWrite = true; }
    ~WriteGuard() { inLogWrite = false; }
};

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Moves from to to, never replacing an existing file. Returns 0, or errno.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // File systems without the flag: a hard link fails on an existing name too.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

// Line feeds become "<br>", other control bytes and bytes 0x80..0xFF "_";
// a line feed ends the result.
std::string convert(const char* text, int n) {
    std::string out;
    out.reserve((size_t)n + 8);
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n')
            out += "<br>";
        else if (c < 0x20 || c >= 0x80)
            out += '_';
        else
            out += (char)c;
    }
    out += '\n';
    return out;
}

// "HHMMSS T01234 L3 " as snprintf with "%02d%02d%02d T%05d L%d " makes
// it, without the cost of a format run on every line.
int lineHead(char* out, const struct tm& t, int thread, int level) {
    char* p = out;
    auto two = [&p](int v) {
        *p++ = (char)('0' + v / 10 % 10);
        *p++ = (char)('0' + v % 10);
    };
    auto number = [&p](long long v, int width) {
        char digits[24];
        int n = 0;
        bool negative = v < 0;
        unsigned long long m = negative ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        do {
            digits[n++] = (char)('0' + (int)(m % 10));
            m /= 10;
        } while (m != 0);
        if (negative) *p++ = '-';
        for (int pad = n + (negative ? 1 : 0); pad < width; pad++) *p++ = '0';
        while (n > 0) *p++ = digits[--n];
    };
    if (t.tm_hour < 0 || t.tm_hour > 99 || t.tm_min < 0 || t.tm_min > 99 || t.tm_sec < 0 || t.tm_sec > 99)
        return snprintf(out, 64, "%02d%02d%02d T%05d L%d ", t.tm_hour, t.tm_min, t.tm_sec, thread, level);
    two(t.tm_hour);
    two(t.tm_min);
    two(t.tm_sec);
    *p++ = ' ';
    *p++ = 'T';
    number(thread, 5);
    *p++ = ' ';
    *p++ = 'L';
    number(level, 0);
    *p++ = ' ';
    return (int)(p - out);
}

std::string vformat(const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format == nullptr ? "<null>" : format, args);
    return text;
}

}  // namespace

Log* processLog() {
    static Log* log = new Log();  // never destroyed: threads may log during exit
    return log;
}

Log::Log() : memoryLog(8192, 8192), magic(MAGIC), clock([] { return time(nullptr); }) {}

Log::~Log() {
    std::lock_guard<std::mutex> guard(lock);
    if (file != nullptr && file != stdout) fclose(file);
    file = nullptr;
    magic = 0;
}

void Log::setDebug(const char* categories) {
    std::lock_guard<std::mutex> guard(settingsLock);
    debugText = categories != nullptr ? categories : "";
}

std::string Log::getDebug() const {
    std::lock_guard<std::mutex> guard(settingsLock);
    return debugText;
}

void Log::setLogDir(const char* dir) {
    std::lock_guard<std::mutex> guard(settingsLock);
    logDir = dir != nullptr ? dir : "";
}

std::string Log::getLogDir() const {
    std::lock_guard<std::mutex> guard(settingsLock);
    return logDir;
}

std::string Log::getLogPath() const {
    // Plain text, no String: the day's rotation asks for it with the log's
    // lock held, and making a String may log.
    return getLogDir() + "/log";
}

void Log::setClock(std::function<time_t()> c) {
    std::lock_guard<std::mutex> guard(lock);
    clock = c ? std::move(c) : std::function<time_t()>([] { return time(nullptr); });
}

bool Log::openFile(const std::string& path) {
    // Without a log directory the path would be "/log" at the root: refuse.
    if (path.empty()) return false;
    file = fopen(path.c_str(), "ae");
    return file != nullptr;
}

std::string Log::pathToOpen() const {
    // Made before the lock is taken: the strings it builds may themselves
    // want to log (the string counters' warning), which needs that lock.
    return getLogDir().empty() ? std::string() : getLogPath();
}

bool Log::open(bool stdoutWanted) {
    std::string path = stdoutWanted ? std::string() : pathToOpen();
    std::lock_guard<std::mutex> guard(lock);
    if (file != nullptr && file != stdout) fclose(file);
    file = nullptr;
    toStdout = stdoutWanted;
    if (stdoutWanted) {
        file = stdout;
        return true;
    }
    return openFile(path);
}

void Log::reopen() {
    std::string path = pathToOpen();
    std::lock_guard<std::mutex> guard(lock);
    if (file == nullptr || file == stdout) return;
    fclose(file);
    openFile(path);
}

bool Log::isOpen() const {
    std::lock_guard<std::mutex> guard(lock);
    return file != nullptr;
}

void Log::close() {
    std::lock_guard<std::mutex> guard(lock);
    if (file != nullptr && file != stdout) fclose(file);
    file = nullptr;
}

void Log::log(int level, const char* text) {
    if (text == nullptr) text = "<null>";
    write(level, text, (int)strlen(text));
}

void Log::log(int level, String* tmp) {
    if (tmp == nullptr) {
        log(level, "<null>");
        return;
    }
    write(level, tmp->c_str(), tmp->length());
    String::free(tmp);
}

void Log::log(int level, const String& text) { write(level, text.c_str(), text.length()); }

void Log::logFormatted(int level, const char* format, int formatted, ...) {
    if (format == nullptr) format = "<null>";
    if (!formatted) {
        log(level, format);
        return;
    }
    va_list args;
    va_start(args, formatted);
    std::string text = vformat(format, args);
    va_end(args);
    write(level, text.c_str(), (int)text.size());
}

bool Log::isDebugOn(const char* category) const {
    if (logLevel.load() > 8) return true;
    if (category == nullptr) return false;
    std::lock_guard<std::mutex> guard(settingsLock);
    return debugText.find(category) != std::string::npos;
}

void Log::debugFormatted(const char* category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = std::string(category != nullptr ? category : "<null>") + " " + vformat(format, args);
    va_end(args);
    write(logLevel.load(), text.c_str(), (int)text.size());
}

void Log::debug(const char* category, const char* text) {
    if (!isDebugOn(category)) return;
    std::string line =
        std::string(category != nullptr ? category : "<null>") + " " + (text != nullptr ? text : "<null>");
    write(logLevel.load(), line.c_str(), (int)line.size());
}

void Log::debug(const char* category, String* tmp) {
    if (isDebugOn(category)) {
        std::string line =
            std::string(category != nullptr ? category : "<null>") + " " + (tmp != nullptr ? tmp->c_str() : "<null>");
        write(logLevel.load(), line.c_str(), (int)line.size());
    }
    String::free(tmp);
}

void Log::error(String* tmp) {
    if (tmp == nullptr) {
        error("<null>");
        return;
    }
    error(tmp->c_str());
    String::free(tmp);
}

void Log::error(const char* text) {
    log(1, text);
    if (magic != MAGIC || inLogWrite || !supportForm.load()) return;
    // Only kept with the in-memory copy; without it the marker would pile up.
    std::lock_guard<std::mutex> guard(lock);
    memoryLog.append("--> error\n");
}

String* Log::getMemoryLog() {
    // The buffer is made before the lock is taken: making one may log (the
    // string counters' warning), which needs that lock.
    auto* copy = new StringBuffer();
    {
        std::lock_guard<std::mutex> guard(lock);
        copy->append(&memoryLog);
        memoryLog.truncate(headEnd);
        // The lines after the head are gone: the next cut starts at the head again.
        cutStart = cutEnd = headEnd;
        if (memoryLines > 200) memoryLines = 200;
    }
    return new String(copy, true);
}

void Log::rotate(const struct tm& day) {
    std::string path = getLogPath();
    char date[32];
    snprintf(date, sizeof date, "-%04d%02d%02d.txt", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    std::string name = path + date;
    fprintf(file, "End of %s\n", name.c_str());
    fclose(file);
    file = nullptr;

    std::vector<std::string> targets;
    targets.push_back(name);
    for (char c = 'a'; c <= 'z'; c++) targets.push_back(name + c);
    // Beyond the 26 lettered names: numbered ones, so no day is ever overwritten.
    for (int i = 1; i <= 999; i++) targets.push_back(name + "z" + std::to_string(i));
    for (const std::string& target : targets) {
        if (exists(target)) continue;
        int err = renameNoReplace(path, target);
        if (err != EEXIST) break;  // moved, or a failure no other name would fix
    }
    openFile(path);
}

void Log::write(int level, const char* text, int textLength) {
    if (magic != MAGIC) return;
    int maxLevel = logLevel.load();
    bool memory = supportForm.load();
    if (level > maxLevel && (!memory || level > 5)) return;
    if (inLogWrite) return;

    WriteGuard inWrite;
    std::string converted = convert(text, textLength);

    std::unique_lock<std::mutex> guard(lock, std::defer_lock);
    try {
        guard.lock();
    } catch (const std::system_error&) {
        return;
    }
    if (file == nullptr) return;
    Thread* self = Thread::currentThread();
    writer = self;
    bool wroteToFile = false;

    if (lastMessage.equals(converted.c_str())) {
        repeatCount++;
        lastLevel = level;
    } else {
        if (repeatCount > 0) {
            if (lastLevel <= maxLevel) {
                fprintf(file, "repeated %d times\n", repeatCount);
                wroteToFile = true;
            }
            repeatCount = 0;
        }
        time_t now = clock() - 86400;
        // Many lines share a second; its broken-down time is made once.
        if (now != lastLineTime) {
            localtime_r(&now, &lastLineTm);
            lastLineTime = now;
        }
        struct tm t = lastLineTm;
        if (maxLevel > 1 && t.tm_hour < lastHour && file != stdout) {
            rotate(t);
        }
        lastHour = t.tm_hour;

        char head[64];
        int headLength = lineHead(head, t, self != nullptr ? self->getNumber() : 0, level);
        if (file != nullptr && level <= maxLevel) {
            fwrite(head, 1, (size_t)headLength, file);
            fwrite(converted.data(), 1, converted.size(), file);
            wroteToFile = true;
        }
        if (memory) addToMemory(head, headLength, converted.c_str(), (int)converted.size());
        lastMessage.set(converted.c_str());
        lastLevel = level;
    }
    writer = nullptr;
    // A line kept only in memory leaves nothing to flush.
    if (file != nullptr && wroteToFile) fflush(file);
}

void Log::addToMemory(const char* head, int headLength, const char* converted, int convertedLength) {
    memoryLog.append(head, headLength);
    memoryLog.append(converted, convertedLength);
    memoryLines++;
    if (memoryLines <= 200) {
        headEnd = cutStart = cutEnd = memoryLog.length();
        if (strncmp(converted, "waiting for request...", 22) == 0) memoryLines = 200;
    } else if (memoryLines == 600) {
        cutEnd = memoryLog.length();
    } else if (memoryLines >= 1000) {
        memoryLog.deleteChars(cutStart, cutEnd);
        memoryLog.insert(cutStart, "<-- cut -->\n");
        cutEnd = memoryLog.length();
        memoryLines = 600;
    }
}
