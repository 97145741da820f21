/*
 * Turns single lines of tool output into plain readings by prefix and substring tests. The two
 * parse functions look at one line alone and return a fresh record, so the order of calls does not
 * matter to them. MediaInfoLines::take instead gathers over the lines of one run: it needs them in
 * printed order and a new object for each disc, because a track's start address is combined with
 * the free blocks told after it, and blank is not cleared again.
 */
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

// Reading stops at the first character that is no digit, so a unit is not applied: "Free Blocks:
// 2295104*2KB" gives 2295104.
long long MediaInfoLines::blocksAfter(const char* line, const char* label) {
    const char* at = strstr(line, label);
    if (at == nullptr) return -1;
    at += strlen(label);
    while (*at == ' ' || *at == '\t') ++at;
    if (*at < '0' || *at > '9') return -1;
    long long n = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        // Tested before the multiplication: n is at most 2^40 here, so n * 10 + 9 stays well
        // inside a long long however many digits follow.
        if (n > (1LL << 40)) return -1;
        n = n * 10 + (*at - '0');
    }
    // The last digit was added after the loop's own test, so the result needs one more.
    return n > (1LL << 40) ? -1 : n;
}

void MediaInfoLines::take(const char* text) {
    auto has = [text](const char* s) { return strstr(text, s) != nullptr; };
    if (has("non-DVD media mounted")) {
        type = "CD-R";
    } else if (has("Mounted Media:")) {
        // "DVD-R" is also part of "DVD-RAM" and "DVD-RW", so it has to be tried after them. A
        // medium that matches no test leaves type as it was.
        if (has("1Ah, DVD+RW"))
            type = "DVD+RW";
        else if (has("1Bh, DVD+R"))
            type = "DVD+R";
        else if (has("2Bh, DVD+R D"))
            type = "DVD+R_DL";
        else if (has("DVD-RAM"))
            type = "DVD-RAM";
        else if (has("DVD-RW"))
            type = "DVD-RW";
        else if (has("DVD-R"))
            type = "DVD-R";
        // Blu-ray: every BD-R (one to four layers) has one profile; the
        // layers show only in the capacity.
        else if (has("41h, BD-R") || has("42h, BD-R"))
            type = "BD-R";
        else if (has("43h, BD-RE"))
            type = "BD-RE";
    } else if (has("Disc status:")) {
        if (has("blank")) blank = true;
    } else if (has("Track State:")) {
        // A blank track after the first does not make the disc blank.
        if (++trackStates == 1 && has("blank")) blank = true;
    } else if (has("Track Start Address:")) {
        trackStart = blocksAfter(text, "Track Start Address:");
    } else if (has("Free Blocks:")) {
        long long n = blocksAfter(text, "Free Blocks:");
        if (n >= 0) {
            freeBlocks = n;
            // A start that could not be read (-1) counts as 0. A start of 1000 with 500 free
            // blocks gives 1500; a later track replaces both figures.
            freeEnd = (trackStart > 0 ? trackStart : 0) + n;
        }
    } else if (has("unformatted:")) {
        long long n = blocksAfter(text, "unformatted:");
        if (n > 0) unformatted = n;
    }
}

GrowisofsLine GrowisofsLine::parse(const char* line) {
    GrowisofsLine r;
    // The order of the tests matters: this message also begins with ":-( " and would otherwise
    // come out as a plain isError. The same holds for the aborting line below.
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
    // No return here: the same line may still yield a next address, bytes or a number.
    r.leadOut = strstr(line, "writing lead-out") != nullptr || strstr(line, "closing session") != nullptr;
    if (const char* c = strstr(line, " -C ")) {
        int start = 0, next = 0;
        if (sscanf(c, " -C %d,%d", &start, &next) == 2 && next >= 0 && next <= INT_MAX / 2) {
            r.hasNextWritable = true;
            r.nextWritable = next;
        }
    }
    long long done = 0, total = 0;
    // Has to come before strtol, which would read "1048576/4194304" as the bare number 1048576. A
    // total of zero or below falls through to it.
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
        // For " 12.34% done" strtol stopped at the '.' with 12, so the line is read again as
        // 12.34.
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
    // Both sides are rounded down to kilobytes first: 5000000 of 10000000 bytes is 4882 * 100 /
    // 9765, which gives 49.
    __int128 p =
        totalKB > 0 ? (static_cast<__int128>(done / 1024) * 100) / totalKB : static_cast<__int128>(done) * 100 / total;
    // Only a total below 100 bytes can take p past these limits.
    if (p > LLONG_MAX) return LLONG_MAX;
    if (p < LLONG_MIN) return LLONG_MIN;
    return static_cast<long long>(p);
}

DidazedezLine DidazedezLine::parse(const char* line) {
    DidazedezLine r;
    int mb = 0, files = 0;
    // The test for an empty line keeps line + 1 inside the string. A total line without a usable
    // figure is still kTotal, with hasTotal false.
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
