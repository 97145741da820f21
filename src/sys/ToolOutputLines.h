#pragma once
// What single output lines of growisofs (with the mkisofs it runs) and of
// Didazedez say. The write and verify loops act on these readings; keeping
// the reading apart lets it be tested and fuzzed without running a tool.
#include <string>

// One line of a growisofs run.
struct GrowisofsLine {
    bool openFailed = false;      // ":-( unable to open64(": the drive could not be opened
    bool aborting = false;        // ":-(" ... "aborting...": growisofs gives up at once
    bool wantsZ = false;          // the disc is blank but "-M" was asked for
    bool isError = false;         // ":-( ", ":-[ " or "FATAL: ": errorText is the message
    std::string errorText;
    bool reloadingTray = false;   // growisofs reloads the tray itself
    bool leadOut = false;         // "writing lead-out" or "closing session"
    bool hasNextWritable = false; // a mkisofs command line with "-C start,next"
    int nextWritable = 0;
    bool hasBytes = false;        // "done/total" in bytes, total above zero
    long long bytesDone = 0, bytesTotal = 0;
    bool hasNumber = false;       // the line starts with a block count (at most 2^40 either way)...
    long number = 0;
    bool extentsWritten = false;  // ... followed by " extents written"
    bool isKBytes = false;        // ... followed by a blank: a block count
    bool hasPercent = false;      // ... followed by '.': mkisofs's percentage
    double percent = 0;

    static GrowisofsLine parse(const char* line);
    // done of total bytes in whole percent (the figure the client sees);
    // 0 for a total of zero or below.
    static long long bytePercent(long long done, long long total);
};

// One line of a Didazedez verification.
struct DidazedezLine {
    enum Kind { kOther, kTotal, kProgress, kError };
    Kind kind = kOther;
    bool hasTotal = false;        // with kTotal: the figure of "N MB total" (at most 2^40 either way)
    long long totalMB = 0;
    int mb = 0, files = 0;        // with kProgress: "N MB, M files"

    static DidazedezLine parse(const char* line);
};
