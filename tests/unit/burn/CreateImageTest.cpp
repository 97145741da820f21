// The image download (createImage): the sectors the client gets, between
// their status lines, are the image genisoimage writes for the same tree;
// file markers and the transfer limit; a failing image tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CdBurnTestSupport.h"

using cdburntest::CdRig;
using cdburntest::Client;
using cdburntest::shell;

namespace {

struct Download {
    std::string image;                // the sectors, in order
    std::vector<std::string> lines;   // every text line
    std::vector<long> sectorNumbers;  // the numbers of the 701 lines
};

Download parse(const std::string& stream) {
    Download d;
    size_t at = 0;
    while (at < stream.size()) {
        size_t nl = stream.find('\n', at);
        if (nl == std::string::npos) break;
        std::string line = stream.substr(at, nl - at);
        at = nl + 1;
        d.lines.push_back(line);
        if (line.rfind("701 sector ", 0) == 0) {
            d.sectorNumbers.push_back(std::stol(line.substr(11)));
            d.image += stream.substr(at, 2048);
            at += 2048;
        }
    }
    return d;
}

bool has(const std::vector<std::string>& lines, const std::string& l) {
    for (const std::string& x : lines)
        if (x == l) return true;
    return false;
}

// The dates of the volume descriptors are the only bytes that differ
// between two runs of genisoimage on the same tree.
std::string withoutVolumeDates(std::string image) {
    for (size_t sector = 16; (sector + 1) * 2048 <= image.size(); sector++) {
        size_t base = sector * 2048;
        if (static_cast<unsigned char>(image[base]) == 255) break;
        for (size_t i = 813; i < 881; i++) image[base + i] = '0';
    }
    return image;
}

time_t fixedStart() {
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace

TEST(CreateImageTest, ClientGetsWhatGenisoimageWrites) {
    CdRig rig;
    rig.file("a.txt", "alpha\n");
    rig.file("sub/dir/b.bin", std::string(70000, 'b'));
    rig.file("Grüße.txt", "latin-1 name\n");
    // Rock Ridge records access times, and the first read after a write
    // moves them: read the tree once so that both image runs see the same.
    (void)shell("find '" + rig.trackDir() + "' -type f -exec cat {} + >/dev/null; ls -laR '" + rig.trackDir() +
                "' >/dev/null");
    Client client;
    client.openSession(rig.sessionDir);
    ServerPro& s = *client.server;
    s.options.Joliet = 1;
    s.options.RockRidge = 1;
    s.options.HFS = 0;
    s.options.volumeID.set("TESTVOL");
    s.options.writeProtection.set("");
    s.options.acceptKey.set("");
    client.jobSetup = [](BurnJob& j) { j.burnStartTime = fixedStart(); };
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.createISOImage(); }), "done");
    Download d = parse(client.all());
    EXPECT_TRUE(has(d.lines, "HINT making image"));
    ASSERT_FALSE(d.lines.empty());
    EXPECT_EQ(d.lines.back(), "OK cdrecord success");
    ASSERT_FALSE(d.sectorNumbers.empty());
    for (size_t i = 0; i < d.sectorNumbers.size(); i++) EXPECT_EQ(d.sectorNumbers[i], static_cast<long>(i + 1));

    std::string expectedFile = rig.config.dir + "/expected.iso";
    int status = -1;
    shell("cd '" + rig.trackDir() +
              "' && genisoimage -disable-deep-relocation -joliet -follow-links "
              "-full-iso9660-filenames -rational-rock -input-charset iso8859-1 -volid TESTVOL "
              "-preparer 'Burnerd Pro 2.7.3' -publisher '20260102 03:04:05, User: unknown, Org: unknown' "
              "-o '" +
              expectedFile + "' .",
          &status);
    ASSERT_EQ(status, 0);
    std::string expected = prototest::readFile(expectedFile);
    ASSERT_EQ(d.image.size(), expected.size());
    EXPECT_TRUE(withoutVolumeDates(d.image) == withoutVolumeDates(expected));
}

// A scratch directory with one shell script in it, removed at the end.
struct FakeTool {
    explicit FakeTool(const std::string& body) : dir(prototest::scratchDir()), path(dir + "/mkisofs") {
        prototest::writeFile(path, "#!/bin/sh\n" + body, 0755);
    }
    ~FakeTool() { prototest::removeTree(dir); }
    std::string dir, path;
};

TEST(CreateImageTest, FileMarkersAreSkippedAndTheTransferLimitHolds) {
    // A marker for a file of 4097 bytes (two sectors follow it), then 513
    // sectors of data: one more than a limit of 1 MB allows.
    FakeTool tool(
        "echo ' 50.00% done, estimate finish' >&2\n"
        "{ printf '///... 4097 file *'; head -c 2030 /dev/zero; }\n"
        "head -c 4096 /dev/urandom\n"
        "head -c $((513 * 2048)) /dev/zero | tr '\\000' 'x'\n");
    CdRig rig(cdburntest::Settings{{"mkisofsInternalPath", tool.path}, {"transferLimitMB", "1"}});
    rig.file("a.txt", "x");
    Client client;
    client.openSession(rig.sessionDir);
    std::string outcome = client.run([](BurnJob& srv) { srv.createISOImage(); });
    EXPECT_EQ(outcome,
              "exception: The transfer of image files is currently limited by the owner of the server to 1 MB!");
    Download d = parse(client.all());
    EXPECT_TRUE(has(d.lines, "702 4097 file"));
    EXPECT_TRUE(has(d.lines, "HINT percentDone 50.000000"));
    ASSERT_EQ(d.sectorNumbers.size(), 512u);
    EXPECT_EQ(d.sectorNumbers.front(), 4) << "the marker and the two file sectors are counted, not sent";
    EXPECT_EQ(d.image, std::string(512 * 2048, 'x'));
    EXPECT_FALSE(has(d.lines, "OK cdrecord success"));
}

TEST(CreateImageTest, FailingImageToolIsNoImage) {
    FakeTool tool("echo 'genisoimage: Invalid node' >&2\nexit 1\n");
    CdRig rig(cdburntest::Settings{{"mkisofsInternalPath", tool.path}});
    rig.file("a.txt", "x");
    Client client;
    client.openSession(rig.sessionDir);
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.createISOImage(); }), "exception: can't make CD-image");
    Download d = parse(client.all());
    EXPECT_FALSE(has(d.lines, "OK cdrecord success"));
    EXPECT_TRUE(d.sectorNumbers.empty());
}

namespace {

// Sector k of the fake tools below: its number, padded with blanks.
std::string numberedSector(long k) {
    std::string s = "sector " + std::to_string(k);
    s.resize(2048, ' ');
    return s;
}

// A shell line that writes numbered sectors first..last.
std::string writeSectors(long first, long last) {
    return "k=" + std::to_string(first) + "; while [ $k -le " + std::to_string(last) +
           " ]; do printf '%-2048s' \"sector $k\"; k=$((k + 1)); done\n";
}

// What the client gets for sectors first..last sent with their own numbers.
std::string sentSectors(long first, long last) {
    std::string out;
    for (long k = first; k <= last; k++) out += "701 sector " + std::to_string(k) + "\n" + numberedSector(k);
    return out;
}

const char kHints[] = "HINT writer reserved\nHINT CD detected\nHINT making image\n";

}  // namespace

// The download goes out in batches of many sectors; sectors that arrive in
// pieces, a marker whose skipped sectors run past a batch, and the end of a
// batch change nothing in the stream.
TEST(CreateImageTest, BatchBoundariesLeaveTheStreamAsItIs) {
    // Sector 1 in two pieces with a pause between them (so one read ends in
    // the middle of a sector), a marker for 300000 bytes (146 sectors skipped,
    // more than one read holds), then 400 sectors over several reads.
    FakeTool tool(
        "printf '%-1000s' 'sector 1'; sleep 0.2; printf '%-1048s' ''\n"
        "printf '%-2048s' '///... 300000 bigfile *'\n" +
        writeSectors(3, 148) + writeSectors(149, 548));
    CdRig rig(cdburntest::Settings{{"mkisofsInternalPath", tool.path}});
    rig.file("a.txt", "x");
    Client client;
    client.openSession(rig.sessionDir);
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.createISOImage(); }), "done");
    std::string first = "701 sector 1\n" + numberedSector(1);
    EXPECT_TRUE(client.all() ==
                kHints + first + "702 300000 bigfile\n" + sentSectors(149, 548) + "OK cdrecord success\n");
}

TEST(CreateImageTest, TransferLimitCutsTheStreamWhereverTheBatchEnds) {
    // 1 MB allows 512 sectors; the tool offers more, in one go, after a
    // pause, or behind a marker sector that moves the limit into the middle
    // of a batch.
    const std::string limited =
        "exception: The transfer of image files is currently limited by the owner of the server to 1 MB!";
    struct Case {
        const char* name;
        std::string body;
        std::string stream;  // after the hints
        std::string outcome;
    };
    const Case cases[] = {
        {"all at once", writeSectors(1, 700), sentSectors(1, 512), limited},
        {"limit after a pause", writeSectors(1, 512) + "sleep 0.3\n" + writeSectors(513, 600), sentSectors(1, 512),
         limited},
        {"limit inside a batch", "printf '%-2048s' '///... 1 tiny *'\n" + writeSectors(2, 700),
         "702 1 tiny\n" + sentSectors(2, 513), limited},
        {"nothing after the limit", writeSectors(1, 512), sentSectors(1, 512) + "OK cdrecord success\n", "done"},
    };
    for (const Case& c : cases) {
        FakeTool tool(c.body);
        CdRig rig(cdburntest::Settings{{"mkisofsInternalPath", tool.path}, {"transferLimitMB", "1"}});
        rig.file("a.txt", "x");
        Client client;
        client.openSession(rig.sessionDir);
        EXPECT_EQ(client.run([](BurnJob& srv) { srv.createISOImage(); }), c.outcome) << c.name;
        EXPECT_TRUE(client.all() == kHints + c.stream) << c.name;
    }
}
