// Reading single lines of growisofs and Didazedez: the lines the write and
// verify loops act on, in the order of precedence they need, and figures
// too large for a disc that must not overflow the arithmetic.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "sys/ToolOutputLines.h"

namespace {

// A compact picture of a reading, so that a table can say what it expects.
std::string growisofsSays(const char* line) {
    GrowisofsLine g = GrowisofsLine::parse(line);
    std::string out;
    if (g.openFailed) out += "open-failed ";
    if (g.aborting) out += "aborting ";
    if (g.isError) out += "error[" + g.errorText + "] ";
    if (g.wantsZ) out += "wants-Z ";
    if (g.reloadingTray) out += "reloading ";
    if (g.leadOut) out += "lead-out ";
    if (g.hasNextWritable) out += "next=" + std::to_string(g.nextWritable) + " ";
    if (g.hasBytes) out += "bytes=" + std::to_string(g.bytesDone) + "/" + std::to_string(g.bytesTotal) + " ";
    if (g.hasNumber) out += "n=" + std::to_string(g.number) + " ";
    if (g.extentsWritten) out += "extents ";
    if (g.isKBytes) out += "blocks ";
    if (g.hasPercent) out += "percent=" + std::to_string(static_cast<int>(g.percent * 100)) + " ";
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

TEST(GrowisofsLineTest, EachKindOfLineAndItsPrecedence) {
    struct Case {
        const char* line;
        const char* says;
    } cases[] = {
        {":-( unable to open64(\"/dev/sr0\",O_RDONLY): No medium found", "open-failed"},
        {":-( /dev/sr0: media is not recognized as recordable DVD: 9, aborting...", "aborting"},
        {":-( write failed: Input/output error", "error[write failed: Input/output error]"},
        {":-[ WRITE@LBA=1c10h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error",
         "error[WRITE@LBA=1c10h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error]"},
        {"FATAL: Trying to write past end of disc", "error[Trying to write past end of disc]"},
        // An error line naming -Z is an error first, as growisofs's own
        // "-Z" hint comes without a face.
        {":-( previous session is not closed, you most likely want to use -Z option",
         "error[previous session is not closed, you most likely want to use -Z option]"},
        {"/dev/sr0: you most likely want to use -Z option", "wants-Z"},
        {"/dev/sr0: reloading tray", "reloading"},
        {"/dev/sr0: writing lead-out", "lead-out"},
        {"/dev/sr0: closing session", "lead-out"},
        {"Executing 'genisoimage -C 0,1048576 -M /dev/fd/3 -R /tmp/x | builtin_dd of=/dev/sr0'", "next=1048576"},
        {"  1015808/4700372992 ( 0.0%) @0x, remaining ??:?? RBU 100.0% UBU   0.0%", "bytes=1015808/4700372992"},
        {"0/0 ( 0.0%)", "n=0"},
        {"178432 extents written (348 MB)", "n=178432 extents blocks"},
        {"builtin_dd: 178432*2KB out @ average 2.1x1352KBps", ""},
        // Blu-ray: the same forms, with byte figures past 32 bits and the
        // BD speed unit.
        {" 12512657408/25025314816 (50.0%) @2.0x, remaining 10:00 RBU 100.0% UBU  99.8%",
         "bytes=12512657408/25025314816"},
        {"24438784 extents written (47732 MB)", "n=24438784 extents blocks"},
        {"builtin_dd: 24438784*2KB out @ average 2.0x4495KBps", ""},
        {" 45.60% done, estimate finish Mon Dec 21 01:02:03 2026", "n=45 percent=4560"},
        {"-3 blocks", "n=-3 blocks"},
        {"Total translation table size: 0", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(growisofsSays(c.line), c.says) << c.line;
}

TEST(GrowisofsLineTest, FiguresBeyondAnyDiscAreNotTaken) {
    // Larger than 2^40 blocks: not a count, and doubling it would overflow.
    EXPECT_EQ(growisofsSays("9223372036854775807 extents written"), "");
    EXPECT_EQ(growisofsSays("-9223372036854775807 blocks"), "");
    EXPECT_EQ(growisofsSays("genisoimage -C 0,-5 -M x"), "");
    // The byte percentage in wide arithmetic: a huge done of a tiny total
    // and a total of zero.
    EXPECT_EQ(GrowisofsLine::bytePercent(LLONG_MAX, 10), LLONG_MAX);
    EXPECT_EQ(GrowisofsLine::bytePercent(500, 0), 0);
    EXPECT_EQ(GrowisofsLine::bytePercent(1024 * 45, 1024 * 100), 45);
    EXPECT_EQ(GrowisofsLine::bytePercent(300, 600), 50);
}

TEST(DidazedezLineTest, TotalProgressAndErrors) {
    DidazedezLine total = DidazedezLine::parse("700 MB total");
    EXPECT_EQ(total.kind, DidazedezLine::kTotal);
    EXPECT_TRUE(total.hasTotal);
    EXPECT_EQ(total.totalMB, 700);
    // " MB total" must come after the first character.
    EXPECT_EQ(DidazedezLine::parse(" MB total").kind, DidazedezLine::kOther);
    DidazedezLine noFigure = DidazedezLine::parse("about MB total");
    EXPECT_EQ(noFigure.kind, DidazedezLine::kTotal);
    EXPECT_FALSE(noFigure.hasTotal);
    EXPECT_FALSE(DidazedezLine::parse("99999999999999999 MB total").hasTotal);

    DidazedezLine progress = DidazedezLine::parse("350 MB, 12 files");
    EXPECT_EQ(progress.kind, DidazedezLine::kProgress);
    EXPECT_EQ(progress.mb, 350);
    EXPECT_EQ(progress.files, 12);
    EXPECT_EQ(DidazedezLine::parse("error: /a.bin differs at byte 4096").kind, DidazedezLine::kError);
    EXPECT_EQ(DidazedezLine::parse("No medium found").kind, DidazedezLine::kOther);
}

TEST(MediaInfoLinesTest, BlockCountsAfterTheirLabels) {
    struct Case {
        const char* line;
        const char* label;
        long long blocks;
    };
    const Case cases[] = {
        {" Free Blocks:           2295104*2KB", "Free Blocks:", 2295104},
        {" unformatted: 48878592*2048=100103356416", "unformatted:", 48878592},
        {" unformatted:  2295104*2048=4700372992", "unformatted:", 2295104},
        {" Track Start Address:   1008*2KB", "Track Start Address:", 1008},
        {" Free Blocks:           *2KB", "Free Blocks:", -1},
        {" Free Blocks:           -5*2KB", "Free Blocks:", -1},
        {" Free Blocks:           1099511627777*2KB", "Free Blocks:", -1},  // above 2^40
        {" Free Blocks:           1099511627776*2KB", "Free Blocks:", 1099511627776LL},
        {" Track Size:            1000*2KB", "Free Blocks:", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(MediaInfoLines::blocksAfter(c.line, c.label), c.blocks) << c.line;
}
