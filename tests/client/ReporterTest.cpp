/*
 * Checks what the client shows its user. Raw server lines are parsed, interpreted as job events
 * and handed to a reporter, whose output lands in memory streams and is compared with the expected
 * JSON or counted as plain text. The same parsing feeds the questions raised when a disc is
 * refused, where the status code and the wording decide which command would accept it.
 */
#include "protocol/JobEvent.h"
#include "protocol/ServerLine.h"
#include "session/JobRunner.h"
#include "ui/Json.h"
#include "ui/Reporter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace discloom;

// Bytes that are not valid UTF-8 become U+FFFD, one for each byte, so the cut sequence E2 82
// yields two. Valid multi-byte text passes through unescaped.
TEST(Json, EscapesEverythingThatWouldBreakALine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"quote \" and \\", "\"quote \\\" and \\\\\""},
        {"line\nbreak\r\t", "\"line\\nbreak\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        {"bad \xE9 byte", "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out);
    EXPECT_EQ(JsonObject().add("a", 1).add("b", true).add("c", "x").add("d", 0.5).str(),
              "{\"a\":1,\"b\":true,\"c\":\"x\",\"d\":0.5}");
}

namespace {

// Captures what a reporter writes.
struct Capture {
    char* buf = nullptr;
    std::size_t size = 0;
    // Must stay declared after buf and size: it is initialised with their addresses, and if it
    // came first their own initialisers would run later and wipe what open_memstream had stored.
    std::FILE* f = open_memstream(&buf, &size);
    ~Capture() {
        // The stream uses the buffer until it is closed, so closing comes before the free that
        // open_memstream leaves to its caller.
        if (f) std::fclose(f);
        std::free(buf);
    }
    std::string text() {
        // buf and size are brought up to date by a flush or close; without this the copy could
        // miss text.
        std::fflush(f);
        return std::string(buf, size);
    }
};

}  // namespace

TEST(Reporter, JsonEventsAreOneObjectPerLine) {
    Capture out, err;
    {
        Reporter r(OutputMode::Json, false, out.f, err.f);
        r.job(interpretLine(parseServerLine("W2 HINT percentDone 12.5")));
        r.job(interpretLine(parseServerLine("HINT rank 3")));
        r.job(interpretLine(parseServerLine("CDRECORD not shown without --verbose")));
        // The text of a 903 line is the key itself, so the event must carry a fixed phrase in its
        // place.
        r.job(interpretLine(parseServerLine("903 secretkey")));
        r.result(true, "cdrecord success");
    }
    std::string t = out.text();
    EXPECT_EQ(t,
              "{\"event\":\"job\",\"writer\":2,\"kind\":\"progress\",\"percent\":12.5}\n"
              "{\"event\":\"job\",\"kind\":\"rank\",\"ahead\":3}\n"
              "{\"event\":\"job\",\"kind\":\"status\",\"code\":903,\"text\":\"disc carries a key\"}\n"
              "{\"event\":\"done\",\"ok\":true,\"text\":\"cdrecord success\"}\n");
    EXPECT_EQ(t.find("secretkey"), std::string::npos);
}

TEST(Reporter, PlainLinesShowStepsAndTenPercentSteps) {
    Capture out, err;
    {
        Reporter r(OutputMode::Plain, false, out.f, err.f);
        r.job(interpretLine(parseServerLine("HINT cdrecord started")));
        // 21 reports go in, 0 to 100 by fives, and the eleven multiples of ten come out.
        for (int p = 0; p <= 100; p += 5)
            r.job(interpretLine(parseServerLine("HINT percentDone " + std::to_string(p))));
    }
    std::string t = out.text();
    int lines = 0;
    for (char c : t) lines += c == '\n';
    EXPECT_EQ(lines, 1 + 11);  // the step and 0%, 10%, ... 100%
    EXPECT_NE(t.find("writing 50%"), std::string::npos);
}

TEST(MediumQuestions, EachRefusalHasItsAnswer) {
    struct Case {
        const char* line;
        const char* answer;  // nullptr: no question
        bool key;
    } cases[] = {
        {"900 not empty -> eject", "setAcceptNonEmptyCD", false},
        {"901 CD-R", nullptr, false},
        {"901 DVD+R expected, CD-R found -> eject", "setAcceptMedium", false},
        {"902 medium is blank -> eject", "setAcceptEmptyCD", false},
        {"903 key", nullptr, false},
        {"904 no user ID -> eject", "setAcceptWithoutUserID", false},
        {"905 invalid user ID \"k\" -> eject", "setAcceptKey2", true},
        {"401 failed", nullptr, false},
    };
    for (const auto& c : cases) {
        // The code alone does not settle it: a 901 that just names a medium raises no question,
        // while one with expected and found media does.
        auto q = questionFor(interpretLine(parseServerLine(c.line)));
        if (!c.answer) {
            EXPECT_FALSE(q) << c.line;
            continue;
        }
        // Fatal on purpose, because q is dereferenced below.
        ASSERT_TRUE(q) << c.line;
        EXPECT_EQ(q->acceptCommand, c.answer);
        EXPECT_EQ(q->needsKey, c.key);
    }
    auto q = questionFor(interpretLine(parseServerLine("901 DVD+R expected, CD-R found -> eject")));
    EXPECT_NE(q->question.find("CD-R"), std::string::npos);
    EXPECT_NE(q->question.find("DVD+R"), std::string::npos);
}
