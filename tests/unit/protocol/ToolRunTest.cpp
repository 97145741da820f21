/*
 * Runs small system programs through ToolRun and checks what comes back. A run takes the text for
 * the program's standard input, a callback for its output lines, which may be null, and a time
 * limit in seconds. It returns the exit status, or a special value when there is none to report.
 * Large inputs and endless lines check that neither a stubborn program nor its output can block or
 * overload the caller.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "sys/ToolRun.h"

namespace {

TEST(ToolRun, InputGoesThroughThePipeAndOutputComesBackByLine) {
    std::string dir = prototest::scratchDir();
    std::vector<std::string> lines;
    // The program sees its arguments as separate words (no shell splits them)
    // and the secret only on its standard input.
    ToolRun run({"/bin/sh", "-c", "printf '%s|' \"$@\"; echo; cat; echo tail-without-newline | tr -d '\\n'", "sh",
                 "two words", "-s"});
    int status = run.run(
        "line one\nline two\n", [&](const char* l) { lines.push_back(l); }, 20);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "two words|-s|");
    EXPECT_EQ(lines[1], "line one");
    EXPECT_EQ(lines[2], "line two");
    EXPECT_EQ(lines[3], "tail-without-newline");
    prototest::removeTree(dir);
}

TEST(ToolRun, ExitStatusAndFailuresAreReported) {
    EXPECT_EQ(ToolRun({"/bin/sh", "-c", "exit 3"}).run("", nullptr, 20), 3);
    // A program that cannot be started gives 128, while death by a signal and an empty argument
    // list give -1.
    EXPECT_EQ(ToolRun({"/nonexistent/program"}).run("x\n", nullptr, 20), 128);
    EXPECT_EQ(ToolRun({"/bin/sh", "-c", "kill -9 $$"}).run("", nullptr, 20), -1);
    EXPECT_EQ(ToolRun(std::vector<std::string>{}).run("", nullptr, 20), -1);
}

TEST(ToolRun, ProgramThatNeitherReadsNorEndsIsStopped) {
    // The input is larger than a pipe holds and nobody reads it.
    std::string big(1 << 20, 'x');
    EXPECT_EQ(ToolRun({"/bin/sleep", "60"}).run(big, nullptr, 1), -1);
}

TEST(ToolRun, ProgramThatExitsWithoutReadingDoesNotKillTheCaller) {
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the writing
    // process. The run must survive that and still report the program's own status.
    std::string big(1 << 20, 'x');
    EXPECT_EQ(ToolRun({"/bin/true"}).run(big, nullptr, 20), 0);
}

}  // namespace

namespace {

TEST(ToolRun, OutputWithoutLineEndsArrivesInBoundedPieces) {
    size_t longest = 0, total = 0;
    int status = ToolRun({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x"})
                     .run(
                         "",
                         [&](const char* l) {
                             size_t n = strlen(l);
                             longest = n > longest ? n : longest;
                             total += n;
                         },
                         20);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(total, 300000u);
    // A line longer than the limit is handed over in pieces, each at most 69632 bytes. The total
    // above shows that nothing is lost between them.
    EXPECT_LE(longest, 65536u + 4096u);
}

}  // namespace
