#include "sys/ToolOutputLines.h"
#include "foundation/Text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Text::startsWith;

// No drive holds more; a larger figure is not a count but noise, and the
// arithmetic on it must not overflow.
constexpr long long kLargestCount = 1LL << 40;

}  // namespace

GrowisofsLine GrowisofsLine::parse(const char* line) {
    GrowisofsLine r;
    if (startsWith(line, ":-( unable to open64(")) {
        r.openFailed = true;
        return r;
    }
    if (startsWith(line, ":-(") && strstr(line + 1, "aborting...") != nullptr) {
        r.aborting = true;
        return r;
    }
    if (startsWith(line, ":-( ") || startsWith(line, ":-[ ")) {
        r.isError = true;
        r.errorText = line + 4;
        return r;
    }
    if (startsWith(line, "FATAL: ")) {
        r.isError = true;
        r.errorText = line + 7;
        return r;
    }
    if (strstr(line, "you most likely want to use -Z option") != nullptr) {
        r.wantsZ = true;
        return r;
    }
    if (strstr(line, "reloading tray") != nullptr) {
        r.reloadingTray = true;
        return r;
    }
    r.leadOut = strstr(line, "writing lead-out") != nullptr || strstr(line, "closing session") != nullptr;
    if (const char* c = strstr(line, " -C ")) {
        int start = 0, next = 0;
        if (sscanf(c, " -C %d,%d", &start, &next) == 2 && next >= 0 && next <= INT_MAX / 2) {
            r.hasNextWritable = true;
            r.nextWritable = next;
        }
    }
    long long done = 0, total = 0;
    if (sscanf(line, "%lld/%lld", &done, &total) == 2 && total > 0) {
        r.hasBytes = true;
        r.bytesDone = done;
        r.bytesTotal = total;
        return r;
    }
    char* end = nullptr;
    errno = 0;
    long n = strtol(line, &end, 10);
    if (end == line || errno == ERANGE || n < -kLargestCount || n > kLargestCount) return r;
    r.hasNumber = true;
    r.number = n;
    r.extentsWritten = startsWith(end, " extents written");
    if (*end == ' ') {
        r.isKBytes = true;
    } else if (*end == '.') {
        double p = 0;
        if (sscanf(line, "%lf", &p) == 1) {
            r.hasPercent = true;
            r.percent = p;
        }
    }
    return r;
}

// ((done / 1024) * 100) / (total / 1024) in whole numbers; a total below one
// kilobyte is taken in bytes so that it cannot divide by zero. Wide
// arithmetic, since the figures come from a tool's output.
long long GrowisofsLine::bytePercent(long long done, long long total) {
    if (total <= 0) return 0;
    long long totalKB = total / 1024;
    __int128 p = totalKB > 0 ? (static_cast<__int128>(done / 1024) * 100) / totalKB
                             : static_cast<__int128>(done) * 100 / total;
    if (p > LLONG_MAX) return LLONG_MAX;
    if (p < LLONG_MIN) return LLONG_MIN;
    return static_cast<long long>(p);
}

DidazedezLine DidazedezLine::parse(const char* line) {
    DidazedezLine r;
    int mb = 0, files = 0;
    if (*line != '\0' && strstr(line + 1, " MB total") != nullptr) {
        r.kind = kTotal;
        char* end = nullptr;
        long long n = strtoll(line, &end, 10);
        if (end != line && n >= -kLargestCount && n <= kLargestCount) {
            r.hasTotal = true;
            r.totalMB = n;
        }
    } else if (sscanf(line, "%d MB, %d", &mb, &files) == 2) {
        r.kind = kProgress;
        r.mb = mb;
        r.files = files;
    } else if (startsWith(line, "error:")) {
        r.kind = kError;
    }
    return r;
}
