#pragma once
// What single output lines of growisofs (with the mkisofs it runs) and of
// Didazedez say. The write and verify loops act on these readings; keeping
// the reading apart lets it be tested and fuzzed without running a tool.
#include <string>

// One line of a growisofs run.
struct GrowisofsLine {
    bool openFailed = false;  // ":-( unable to open64(": the drive could not be opened
    bool aborting = false;    // ":-(" ... "aborting...": growisofs gives up at once
    bool wantsZ = false;      // the disc is blank but "-M" was asked for
    bool isError = false;     // ":-( ", ":-[ " or "FATAL: ": errorText is the message
    std::string errorText;
    bool reloadingTray = false;    // growisofs reloads the tray itself
    bool leadOut = false;          // "writing lead-out" or "closing session"
    bool hasNextWritable = false;  // a mkisofs command line with "-C start,next"
    int nextWritable = 0;
    bool hasBytes = false;  // "done/total" in bytes, total above zero
    long long bytesDone = 0, bytesTotal = 0;
    bool hasNumber = false;  // the line starts with a block count (at most 2^40 either way)...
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

// The lines of one dvd+rw-mediainfo run, taken one at a time: the medium's
// type, whether it is blank, and its size.
struct MediaInfoLines {
    const char* type = nullptr;  // the type the last "Mounted Media:" line named; "CD-R" for non-DVD media
    bool blank = false;          // "Disc status:" blank, or the first "Track State:" blank
    int trackStates = 0;
    long long trackStart = 0;   // of the track being described
    long long freeBlocks = -1;  // of the last track with room; -1 none seen
    long long freeEnd = 0;      // its start plus its free blocks
    long long unformatted = 0;  // "unformatted:" capacity, 0 none seen

    void take(const char* line);
    // The medium's size in blocks: the end of the room of the last open
    // track, else the unformatted capacity; 0 when neither was told.
    long long sizeBlocks() const { return freeBlocks >= 0 ? freeEnd : unformatted; }
    // The block count after label, as in " Free Blocks:  2295104*2KB" or
    // " unformatted: 12219392*2048=..."; -1 without the label, without a
    // number after it, or for a number above 2^40.
    static long long blocksAfter(const char* line, const char* label);
};

// One line of a Didazedez verification.
struct DidazedezLine {
    enum Kind { kOther, kTotal, kProgress, kError };
    Kind kind = kOther;
    bool hasTotal = false;  // with kTotal: the figure of "N MB total" (at most 2^40 either way)
    long long totalMB = 0;
    int mb = 0, files = 0;  // with kProgress: "N MB, M files"

    static DidazedezLine parse(const char* line);
};
