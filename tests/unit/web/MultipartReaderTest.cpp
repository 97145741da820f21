/*
 * Feeds multipart/form-data bodies to MultipartReader and checks what its sink receives. The
 * reader is built from a boundary, limits and a sink; feed() takes the body piece by piece and
 * finish() tells whether it was complete. On the way the sink gets begin, then data, then end or
 * abort for a part, and Keeper records these calls and checks their order. Most tests go through
 * inPieces(), which runs the same body at several piece sizes, so that results and error texts
 * cannot depend on how the bytes arrive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/MultipartReader.h"

namespace {

// Keeps a part only once it has ended, as the page's receiver does.
struct Keeper : MultipartReader::Sink {
    struct Kept {
        MultipartReader::Part part;
        std::string bytes;
    };
    std::vector<Kept> kept;
    // The part being received. begin() overwrites it, and after an abort its bytes stay here
    // without reaching kept.
    Kept open;
    // True from begin() until end() or abort(). The checks in begin() and data() fail if parts
    // overlap or bytes come outside a part; a test that finds it still true has a part that was
    // left hanging.
    bool inPart = false;
    int aborted = 0;
    bool begin(const MultipartReader::Part& p) override {
        EXPECT_FALSE(inPart);
        open = {p, ""};
        inPart = true;
        return true;
    }
    bool data(const char* b, size_t n) override {
        EXPECT_TRUE(inPart);
        open.bytes.append(b, n);
        return true;
    }
    bool end() override {
        // This is the one place that fills kept, so an aborted part can never show up there.
        kept.push_back(open);
        inPart = false;
        return true;
    }
    void abort() override {
        aborted++;
        inPart = false;
    }
};

// The boundary as the Content-Type header names it. In the body a delimiter is two more dashes and
// this text, and the closing one has another two dashes after it.
const std::string B = "----WebKitFormBoundaryx7Q";

// Builds one part with its delimiter in front. The last CR LF belongs to the next delimiter and
// not to the content, so the caller must append another part or the closing delimiter. An empty
// type leaves the Content-Type header out.
std::string part(const std::string& disposition, const std::string& body, const std::string& type = "") {
    std::string s = "--" + B + "\r\nContent-Disposition: form-data; " + disposition + "\r\n";
    if (!type.empty()) s += "Content-Type: " + type + "\r\n";
    return s + "\r\n" + body + "\r\n";
}

// The body fed in pieces of every size from 1 byte up, so that delimiters
// and header blocks cross the pieces' edges.
template <typename Check>
void inPieces(const std::string& body, const MultipartReader::Limits& limits, Check check) {
    // The last size is larger than the body, which therefore arrives in a single call. A 10-byte
    // body in pieces of 3 arrives as 3, 3, 3 and 1, the minimum below trimming the last piece.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), body.size() + 1}) {
        Keeper k;
        MultipartReader r(B, limits, k);
        bool ok = true;
        for (size_t at = 0; at < body.size() && ok; at += piece)
            ok = r.feed(body.data() + at, std::min(piece, body.size() - at));
        // finish() is asked only if every feed succeeded. It reports a body that stopped too
        // early, which feed() cannot know while more may come.
        if (ok) ok = r.finish();
        check(ok, r, k, piece);
    }
}

TEST(MultipartReader, BoundaryOfTheContentType) {
    // The media type and the word "boundary" match in either case, while the boundary itself is
    // taken as written. A quoted value may hold blanks inside but not at its end. The long row has
    // 71 characters, one more than the 70 that MIME allows.
    struct Case {
        const char* type;
        bool ok;
        const char* boundary;
    } cases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundaryx7Q", true, "----WebKitFormBoundaryx7Q"},
        {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b'c\"", true, "a b'c"},
        {"multipart/form-data", false, ""},
        {"application/x-www-form-urlencoded; boundary=x", false, ""},
        {"multipart/form-data; boundary=", false, ""},
        {"multipart/form-data; boundary=\"ends in blank \"", false, ""},
        {"multipart/form-data; boundary=has;semicolon", false, ""},
        {"multipart/form-data; boundary=\"quote\\\"inside\"", false, ""},
        {"multipart/form-data; boundary=\"unclosed", false, ""},
        {"multipart/form-data; boundary=12345678901234567890123456789012345678901234567890123456789012345678901", false,
         ""},
    };
    for (const Case& c : cases) {
        std::string b;
        EXPECT_EQ(MultipartReader::boundaryOf(c.type, b), c.ok) << c.type;
        // What b holds after a failure is left open, so it is compared only on success.
        if (c.ok) {
            EXPECT_EQ(b, c.boundary) << c.type;
        }
    }
}

TEST(MultipartReader, FieldsAndFilesWithTheirBytes) {
    // Bytes that begin the delimiter without being it, a NUL and a byte above 127.
    std::string binary = "\r\n--" + B.substr(0, 10) + std::string(1, '\0') + "\xff\r\n-";
    // The text before the first delimiter and after the closing one must not appear in any part.
    std::string body = "preamble text\r\n" + part("name=\"user\"", "carla") +
                       part("name=\"files\"; filename=\"Caf\xc3\xa9 100% a b.txt\"", binary, "text/plain") +
                       part("name=\"files\"; filename=\"\"", "", "application/octet-stream") +
                       part("name=\"medium\"", "CD-R") + "--" + B + "--\r\nepilogue";
    inPieces(body, {}, [&](bool ok, MultipartReader& r, Keeper& k, size_t piece) {
        // An ASSERT leaves just this lambda, so the remaining piece sizes still run.
        ASSERT_TRUE(ok) << r.error() << " piece " << piece;
        ASSERT_EQ(k.kept.size(), 4u);
        EXPECT_EQ(r.parts(), 4u);
        EXPECT_EQ(k.kept[0].part.name, "user");
        // The filename parameter makes a part a file, even when its value is empty, as the third
        // part shows.
        EXPECT_FALSE(k.kept[0].part.file);
        EXPECT_EQ(k.kept[0].bytes, "carla");
        // The name comes back byte for byte: UTF-8, the percent sign and the blanks are not
        // decoded or changed.
        EXPECT_EQ(k.kept[1].part.filename, "Caf\xc3\xa9 100% a b.txt");
        EXPECT_TRUE(k.kept[1].part.file);
        EXPECT_EQ(k.kept[1].part.contentType, "text/plain");
        // This content ends in CR LF and one dash, and the real delimiter follows at once. The
        // reader must hand on the bytes of a match that failed and start matching again at the
        // next CR; otherwise it loses content or misses the delimiter.
        EXPECT_EQ(k.kept[1].bytes, binary);
        // An empty file input: a file part without a name and without bytes.
        EXPECT_TRUE(k.kept[2].part.file);
        EXPECT_EQ(k.kept[2].part.filename, "");
        EXPECT_EQ(k.kept[2].bytes, "");
        EXPECT_EQ(k.kept[3].bytes, "CD-R");
        EXPECT_EQ(k.aborted, 0);
    });
}

TEST(MultipartReader, CutOffOrMalformedBodiesKeepNoPartialPart) {
    // The tail after the content is CR LF, two dashes, 25 characters of boundary, two dashes, CR
    // LF. Cutting 4 bytes leaves the delimiter whole, so the part has ended and is kept although
    // the body fails. Cutting 10 also takes 6 characters of the boundary, so the part never ends.
    std::string whole = part("name=\"a\"; filename=\"a.bin\"", std::string(5000, 'x')) + "--" + B + "--\r\n";
    struct Case {
        const char* what;
        std::string body;
        size_t keptBefore;  // whole parts before the fault
        const char* error;
    } cases[] = {
        {"cut in the file", whole.substr(0, 3000), 0, "body cut off"},
        {"cut before the closing dashes", whole.substr(0, whole.size() - 4), 1, "body cut off"},
        {"cut in the delimiter", whole.substr(0, whole.size() - 10), 0, "body cut off"},
        {"empty body", "", 0, "body cut off"},
        {"no boundary at all", std::string(3000, 'p'), 0, "no boundary"},
        {"no disposition", "--" + B + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + B + "--", 0,
         "part without Content-Disposition"},
        {"not form-data", "--" + B + "\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--" + B + "--", 0,
         "Content-Disposition is not form-data"},
        {"no name", part("filename=\"a\"", "x") + "--" + B + "--", 0, "part without a name"},
        {"folded header", "--" + B + "\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nx\r\n--" + B + "--", 0,
         "folded header line"},
        {"garbage after the delimiter", "--" + B + "xx\r\n", 0, "malformed delimiter line"},
        {"unclosed quote", part("name=\"a", "x") + "--" + B + "--", 0, "Content-Disposition is not form-data"},
        {"second part bad", part("name=\"a\"", "1") + part("nam", "2") + "--" + B + "--", 1,
         "Content-Disposition is not form-data"},
    };
    for (const Case& c : cases) {
        inPieces(c.body, {}, [&](bool ok, MultipartReader& r, Keeper& k, size_t piece) {
            EXPECT_FALSE(ok) << c.what << " piece " << piece;
            EXPECT_EQ(r.error(), c.error) << c.what << " piece " << piece;
            // A fault does not take back parts that ended before it, so a receiver that wants all
            // or nothing has to wait for finish().
            EXPECT_EQ(k.kept.size(), c.keptBefore) << c.what;
            EXPECT_FALSE(k.inPart) << c.what << ": a begun part was neither ended nor aborted";
        });
    }
}

TEST(MultipartReader, LimitsOfCountsSizesAndNames) {
    // The limits are inclusive: names of 20, a file of 100 bytes, a field of 10 and two parts
    // pass, and one more of any of them fails.
    MultipartReader::Limits small;
    small.maxParts = 2;
    small.maxHeaderBytes = 200;
    small.maxNameLength = 20;
    // A part with a filename is measured against this limit, one without against the smaller field
    // limit.
    small.maxFileBytes = 100;
    small.maxFieldBytes = 10;
    std::string end = "--" + B + "--\r\n";
    struct Case {
        const char* what;
        std::string body;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"at every limit",
         part("name=\"f\"; filename=\"" + std::string(20, 'n') + "\"", std::string(100, 'x')) +
             part("name=\"v\"", std::string(10, 'y')) + end,
         nullptr},
        {"one part too many", part("name=\"a\"", "1") + part("name=\"b\"", "2") + part("name=\"c\"", "3") + end,
         "too many parts"},
        {"file one byte too large", part("name=\"f\"; filename=\"a\"", std::string(101, 'x')) + end, "file too large"},
        {"field one byte too large", part("name=\"v\"", std::string(11, 'y')) + end, "field too large"},
        {"file name too long", part("name=\"f\"; filename=\"" + std::string(21, 'n') + "\"", "x") + end,
         "name too long"},
        {"field name too long", part("name=\"" + std::string(21, 'n') + "\"", "x") + end, "name too long"},
        {"header block too long",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(300, 'p') +
             "\r\n\r\nx\r\n" + end,
         "part header too long"},
        {"header block never ends", "--" + B + "\r\nContent-Disposition: form-data; name=\"a\"" + std::string(300, ' '),
         "part header too long"},
        {"NUL in a file name", part("name=\"f\"; filename=\"a" + std::string(1, '\0') + "b\"", "x") + end,
         "NUL in a name"},
    };
    for (const Case& c : cases) {
        inPieces(c.body, small, [&](bool ok, MultipartReader& r, Keeper& k, size_t piece) {
            if (!c.error) {
                EXPECT_TRUE(ok) << c.what << ": " << r.error();
                EXPECT_EQ(k.kept.size(), 2u) << c.what;
                // The accepted row must not run into the failure checks below.
                return;
            }
            EXPECT_FALSE(ok) << c.what << " piece " << piece;
            // The header block that never ends gives "part header too long" and not "body cut
            // off", so the limit takes effect while the header is still arriving.
            EXPECT_EQ(r.error(), c.error) << c.what << " piece " << piece;
            EXPECT_FALSE(k.inPart) << c.what;
            // Whatever part the limit stopped was not kept.
            for (const auto& kept : k.kept) EXPECT_LE(kept.bytes.size(), 10u) << c.what;
        });
    }
}

TEST(MultipartReader, ASinkRefusingAPartStopsTheBody) {
    struct Refuser : Keeper {
        bool data(const char* b, size_t n) override {
            // The bytes are stored before the answer is given, so the call that brings the total
            // to 50 or more is refused, however the reader splits the 500.
            Keeper::data(b, n);
            return open.bytes.size() < 50;  // a store that is full after 50 bytes
        }
    } k;
    MultipartReader r(B, {}, k);
    std::string body = part("name=\"f\"; filename=\"a\"", std::string(500, 'x')) + "--" + B + "--";
    EXPECT_FALSE(r.feed(body.data(), body.size()));
    EXPECT_EQ(r.error(), "part refused");
    // The refused part had begun, so the sink must hear of its end exactly once, through abort.
    EXPECT_EQ(k.aborted, 1);
    EXPECT_TRUE(k.kept.empty());
    // finish() has to stay false, or a caller that overlooked the failed feed would take the body
    // as complete.
    EXPECT_FALSE(r.finish());
    // Nothing more is taken after a refusal.
    EXPECT_FALSE(r.feed("x", 1));
}

}  // namespace
