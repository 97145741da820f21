// The JSON options of a job submitted through the API: what is taken, the
// errors of what is not, and the option commands a session gets for them.
#include "web/ApiJobOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The commands come in a fixed order, whatever the order of the JSON fields. Values are
// percent-encoded so that a blank cannot split a command: "BD-R DL" becomes "BD-R%20DL". The
// accented letter U+00E9 is sent as the single byte E9, not as its two UTF-8 bytes, and the
// percent sign itself becomes %25.
TEST(ApiJobOptions, EveryFieldBecomesItsOptionCommand) {
    ApiJobOptions o;
    std::string code, text;
    ASSERT_TRUE(ApiJobOptions::parse(
        R"({"medium": "BD-R DL", "copies": 3, "verify": true, "writer": 2, "volume": "Caf\u00e9 100%",
            "close": true, "audio": false, "priority": 7})",
        o, code, text))
        << text;
    // The writer yields no command; the caller has to read it from the options.
    EXPECT_EQ(*o.writer, 2);
    std::vector<std::string> want = {"setJoliet",   "setRockRidge", "setMedium BD-R%20DL",
                                     "setCopies 3", "setVerify",    "setVolumeID Caf%E9%20100%25",
                                     "setCloseCD",  "setPriority 7"};
    EXPECT_EQ(o.commands(), want);
}

TEST(ApiJobOptions, DefaultsForAnEmptyBodyAndAnEmptyObject) {
    // An empty body, blanks alone and an empty object mean the same. A null writer counts as not
    // given.
    for (const char* body : {"", "  \n", "{}", R"({"writer": null})"}) {
        ApiJobOptions o;
        o.copies = 5;  // parse starts from the defaults, not from what was there
        std::string code, text;
        ASSERT_TRUE(ApiJobOptions::parse(body, o, code, text)) << body;
        EXPECT_FALSE(o.writer.has_value()) << body;
        // Joliet and Rock Ridge names, the disc closed: as discloom burns.
        EXPECT_EQ(o.commands(), (std::vector<std::string>{"setJoliet", "setRockRidge", "setCloseCD"})) << body;
    }
    // There is no command for leaving the disc open: "close": false just leaves setCloseCD out.
    ApiJobOptions open;
    std::string code, text;
    ASSERT_TRUE(ApiJobOptions::parse(R"({"close": false})", open, code, text));
    EXPECT_EQ(open.commands(), (std::vector<std::string>{"setJoliet", "setRockRidge"}));
}

// The two file system commands, present by default for data, are missing here, while the disc is
// still closed. No command says that the job is audio, so the flag itself is checked as well.
TEST(ApiJobOptions, AnAudioCDGetsNoFileSystemNames) {
    for (const char* medium : {"CD-R", "CD-RW"}) {
        ApiJobOptions o;
        std::string code, text;
        std::string body = std::string(R"({"audio": true, "copies": 2, "medium": ")") + medium + "\"}";
        ASSERT_TRUE(ApiJobOptions::parse(body, o, code, text)) << text;
        EXPECT_TRUE(o.audio);
        std::vector<std::string> want = {std::string("setMedium ") + medium, "setCopies 2", "setCloseCD"};
        EXPECT_EQ(o.commands(), want);
    }
}

TEST(ApiJobOptions, RefusedBodiesSayWhy) {
    // The code tells the stage at which a body fails. Text that does not parse is bad_json,
    // trailing comma included. A wrong JSON type is bad_type, which covers 2.0 for copies because
    // it is no integer. A right type outside the accepted values is bad_value, even for
    // 18446744073709551615, which would turn into -1 in a signed 64-bit number. Field names are
    // case-sensitive, so "Copies" is unknown.
    struct Case {
        const char* body;
        const char* code;
    } cases[] = {
        {"{", "bad_json"},
        {R"({"copies": 1,})", "bad_json"},
        {"\xff\xfe", "bad_json"},
        {"[]", "bad_type"},
        {"7", "bad_type"},
        {R"("text")", "bad_type"},
        {R"({"copies": "2"})", "bad_type"},
        {R"({"copies": 2.0})", "bad_type"},
        {R"({"copies": true})", "bad_type"},
        {R"({"verify": 1})", "bad_type"},
        {R"({"verify": null})", "bad_type"},
        {R"({"writer": "1"})", "bad_type"},
        {R"({"medium": 5})", "bad_type"},
        {R"({"volume": ["x"]})", "bad_type"},
        {R"({"priority": -1})", "bad_value"},
        {R"({"priority": 10})", "bad_value"},
        {R"({"copies": 0})", "bad_value"},
        {R"({"copies": 18446744073709551615})", "bad_value"},
        {R"({"writer": 0})", "bad_value"},
        {R"({"medium": ""})", "bad_value"},
        {R"({"medium": "CD-R\n"})", "bad_value"},
        {R"({"volume": "0123456789012345678901234567890123456789012345678901234567890123456789"})", "bad_value"},
        {R"({"audio": true, "medium": "DVD+R"})", "bad_value"},
        {R"({"audio": true, "medium": "CD-ROM"})", "bad_value"},
        {R"({"audio": true, "volume": "TUNES"})", "bad_value"},
        {R"({"audio": 1})", "bad_type"},
        {R"({"colour": "red"})", "unknown_field"},
        {R"({"copies": 1, "Copies": 1})", "unknown_field"},
    };
    for (const Case& c : cases) {
        // Fresh options for each body, so a value found afterwards can only come from the refused
        // one, such as the valid "copies" that stands before the unknown "Copies".
        ApiJobOptions o;
        std::string code, text;
        EXPECT_FALSE(ApiJobOptions::parse(c.body, o, code, text)) << c.body;
        EXPECT_EQ(code, c.code) << c.body;
        EXPECT_FALSE(text.empty()) << c.body;
        // Nothing of a refused body is kept.
        EXPECT_FALSE(o.copies.has_value() || o.medium.has_value() || o.priority.has_value()) << c.body;
    }
}

}  // namespace
