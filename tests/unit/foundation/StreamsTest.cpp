/*
 * Runs the byte streams, the line reader and the writer against real pipes and compares exact
 * bytes, counts and error texts. Most reading tests put their input into a Pipe whose write end is
 * then closed, so the reader meets the data followed by the end; tests about waiting keep that end
 * open. Writer tests go the other way and read the result back with drain. Errors travel as thrown
 * heap pointers, which thrownMessage turns into plain text. Reader and writer share one thread
 * here, so the input has to fit into the pipe's kernel buffer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/LineReader.h"
#include "foundation/LittleEndianReader.h"
#include "foundation/MarkableInputStream.h"
#include "foundation/PrintWriter.h"
#include "foundation/StringBuffer.h"

namespace {

// A pipe whose write end already holds data (and is closed unless keepOpen).
struct Pipe {
    int r = -1, w = -1;
    // The data is written before anything reads, so input larger than the pipe's capacity would
    // block here for good. When pipe2 fails, both ends stay -1 and the destructor closes nothing.
    explicit Pipe(const std::string& data = "", bool keepOpen = false) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        r = fds[0];
        w = fds[1];
        put(data);
        if (!keepOpen) closeWrite();
    }
    void put(const std::string& data) {
        // A short write counts as a test failure, since later checks would then compare against
        // incomplete input.
        if (!data.empty() && ::write(w, data.data(), data.size()) != (ssize_t)data.size()) ADD_FAILURE();
    }
    void closeWrite() {
        if (w >= 0) ::close(w);
        // The -1 makes a second call harmless: the destructor calls this again, and by then the
        // number could belong to another descriptor.
        w = -1;
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        closeWrite();
    }
};

// Reads until read returns 0, which a pipe does only when every copy of its write end is closed.
// Callers must therefore close p.w and let their writers close or go out of scope first, or this
// blocks.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
}

template <class F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (Exception* raw) {
        // The exception arrives as an owned pointer. The message is copied into the returned
        // std::string before e deletes the exception.
        ExceptionPtr e(raw);
        return e->getMessage();
    }
    return "<no exception>";
}

// Stands for a stream whose transport fails (like an SSL connection).
class FailingStream : public InputStream {
public:
    FailingStream(const char* message, bool ended) : InputStream(-1, 16), message(message), ended(ended) {}
    // Never delivers a byte: ended selects only the exception type, while the text is the same for
    // both, so tests can show that the type alone decides.
    int fill() override {
        if (ended) throw new ConnectionEndedException(String::tmp->append(message));
        throw new Exception(String::tmp->append(message));
    }
    const char* message;
    bool ended;
};

}  // namespace

TEST(InputStream, ReadsBytesAsUnsignedAndEndsWithMinusOne) {
    // The literal is split because "\x00A" would be read as the single byte 0x0A. The length 3
    // keeps the zero byte, which would otherwise end the string.
    Pipe p(
        std::string("\xff\x00"
                    "A",
                    3));
    InputStream in(p.r, 2);  // small buffer: several fills
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), 0);
    EXPECT_EQ(in.read(), 'A');
    // The end is -1, which stays distinct from the byte 0xff only because that byte is returned as
    // 255.
    EXPECT_EQ(in.read(), -1);
}

TEST(InputStream, ArraysSkipLinesAndLittleEndianNumbers) {
    Pipe p(std::string("0123456789ab\r\nline2\nlast") + std::string("\x01\x02\x03\x84", 4));
    // With 8 bytes per fill the input splits into "01234567", "89ab\r\nli", "ne2\nlast" and the
    // four number bytes, so the lines below cross fill borders.
    InputStream in(p.r, 8);
    char buf[64];
    EXPECT_EQ(in.read(buf, 0, 3), 3);  // from the buffered bytes only
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(in.skip(4), 4);
    EXPECT_EQ(in.read(), '7');
    EXPECT_STREQ(in.readLine(buf, sizeof buf), "89ab\r");  // carriage return kept, line feed dropped
    // The cut line loses nothing: "e2" stays in the stream and comes back as the next line.
    EXPECT_STREQ(in.readLine(buf, 4), "lin");              // size-1 bytes at most
    EXPECT_STREQ(in.readLine(buf, sizeof buf), "e2");
    char last[5];
    EXPECT_EQ(in.read(last, 0, 4), 4);
    EXPECT_EQ(std::string(last, 4), "last");
    // The lowest byte comes first, so 01 02 03 84 gives 0x84030201. Its top bit is set, hence the
    // cast to a negative int32_t.
    EXPECT_EQ(in.readInt32(), (int32_t)0x84030201);
    EXPECT_EQ(in.readLine(buf, sizeof buf), nullptr);  // ended before the first byte
    // Array reads and skip report the end as 0, whereas the single-byte read uses -1.
    EXPECT_EQ(in.read(buf, 0, 4), 0);
    EXPECT_EQ(in.skip(10), 0);
}

TEST(InputStream, LargeReadsGoPastTheBufferWithoutLosingOrder) {
    std::string data;
    for (int i = 0; i < 100; ++i) data += static_cast<char>('a' + i % 26);
    Pipe p(data);
    InputStream in(p.r, 8);
    char buf[128];
    EXPECT_EQ(in.read(), 'a');          // fills the buffer with 8 bytes
    EXPECT_EQ(in.read(buf, 0, 50), 7);  // the buffered rest comes first
    EXPECT_EQ(std::string(buf, 7), data.substr(1, 7));
    // The offset 3 moves only the place in buf; the stream continues at byte 8, after 1 + 7 bytes.
    EXPECT_EQ(in.read(buf, 3, 50), 50);  // empty buffer: one read into buf
    EXPECT_EQ(std::string(buf + 3, 50), data.substr(8, 50));
    EXPECT_EQ(in.available(), 0);
    // The stream stands at 8 + 50 = 58. The fill takes bytes 58 to 65, four are handed out and
    // four remain available.
    EXPECT_EQ(in.read(buf, 0, 4), 4);  // smaller than the buffer: buffered again
    EXPECT_EQ(std::string(buf, 4), data.substr(58, 4));
    EXPECT_EQ(in.available(), 4);
    std::string rest;
    int n;
    while ((n = in.read(buf, 0, 64)) > 0) rest.append(buf, (size_t)n);
    EXPECT_EQ(rest, data.substr(62));
    EXPECT_EQ(in.read(buf, 0, 64), 0);  // the end, also for a direct read
    // A stream over memory never reads its (absent) descriptor.
    BufferInputStream mem("xyz", 3);
    EXPECT_EQ(mem.read(buf, 0, 64), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
}

TEST(InputStream, ShortNumberAndSkipAtTheEnd) {
    Pipe p("abc");
    InputStream in(p.r, 64);
    // Three bytes are too few for a 32-bit number, so the call throws instead of returning a
    // partial value.
    EXPECT_EQ(thrownMessage([&] { in.readInt32(); }), "Unexpected end of input stream");
    Pipe q("abcdef");
    InputStream in2(q.r, 4);
    // The skip goes on across fills, 4 + 2 bytes, and returns the count really skipped instead of
    // throwing.
    EXPECT_EQ(in2.skip(100), 6);
}

TEST(InputStream, SslConnectionFailureIsTheEndOtherFailuresPassOn) {
    FailingStream ssl("SSL connection error 5", true);
    // A ConnectionEndedException from fill is turned into the ordinary end, -1 here and nullptr
    // for readLine; a plain Exception reaches the caller.
    EXPECT_EQ(ssl.read(), -1);
    char buf[8];
    EXPECT_EQ(ssl.readLine(buf, sizeof buf), nullptr);
    FailingStream other("disk on fire", false);
    EXPECT_EQ(thrownMessage([&] { other.read(); }), "disk on fire");
    // The kind decides, not the words.
    FailingStream worded("SSL connection error 5", false);
    EXPECT_EQ(thrownMessage([&] { worded.read(); }), "SSL connection error 5");
}

TEST(BufferInputStream, RefillsTheWholeBufferOnceConsumed) {
    BufferInputStream in("ab", 2);
    EXPECT_EQ(in.read(), 'a');
    EXPECT_EQ(in.read(), 'b');
    // Both bytes are consumed, so the next read calls fill, which makes the same memory readable
    // again from its start. Such a stream does not end by itself.
    in.getBuffer()[0] = 'x';  // the owner rewrites the buffer
    in.getBuffer()[1] = 'y';
    EXPECT_EQ(in.read(), 'x');
    EXPECT_EQ(in.read(), 'y');
    BufferInputStream fresh(3);
    memcpy(fresh.getBuffer(), "\x04\x00\x00\x00", 3);
    EXPECT_EQ(fresh.read(), 4);  // starts empty, fill makes it readable
}

TEST(MarkableInputStream, MarkAndReset) {
    Pipe p("GET / HTTP/1.0\r\n");
    MarkableInputStream in(p.r, 4);  // tiny buffer: refills keep the marked bytes
    EXPECT_EQ(in.reset(), 0);        // no mark
    EXPECT_EQ(in.read(), 'G');
    // The mark stands after 'G' and allows 8 bytes. Reading six of them crosses the 4-byte buffer,
    // so a refill has to keep what follows the mark.
    in.mark(8);
    std::string seen;
    for (int i = 0; i < 6; i++) seen += (char)in.read();
    EXPECT_EQ(seen, "ET / H");
    EXPECT_EQ(in.reset(), 6);
    EXPECT_EQ(in.read(), 'E');  // back at the mark
    // The first reset left the mark in force, so it can be used again; the result counts the bytes
    // read since the mark.
    EXPECT_EQ(in.reset(), 1);
    std::string again;
    for (int i = 0; i < 9; i++) again += (char)in.read();
    EXPECT_EQ(again, "ET / HTTP");
    // Nine bytes exceed the limit of 8. The count is still returned although the position did not
    // move, so a nonzero result alone does not prove a rewind.
    EXPECT_EQ(in.reset(), 9);  // more than the limit: mark dropped, pos stays
    EXPECT_EQ(in.read(), '/');
    EXPECT_EQ(in.reset(), 0);
    std::string rest;
    for (int c; (c = in.read()) >= 0;) rest += (char)c;
    EXPECT_EQ(rest, "1.0\r\n");
}

TEST(MarkableInputStream, ByteFFIsNotTheEnd) {
    // Kept as a signed char, this byte would become -1 and look like the end.
    Pipe p("\xff");
    MarkableInputStream in(p.r, 4096);
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), -1);
}

TEST(LineReader, LinesFromToolOutput) {
    using V = std::vector<std::string>;
    // A backspace after text ends the line and then moves the write position back: "abc\b\bXY"
    // reports "abc", goes from 3 to 1 and yields "aXY". A line feed directly after a line end is
    // swallowed, but a second carriage return makes an empty line. Text without a line end is
    // delivered when the stream ends.
    struct Case {
        std::string input;
        V lines;
    } cases[] = {
        {"ab\r\n", {"ab"}},
        {"50%\b\b\b60%\n", {"50%", "60%"}},
        {"\n\nx\n", {"", "x"}},  // the second line feed belongs to the first end
        {"one\rtwo\r\rthree", {"one", "two", "", "three"}},
        {"abc\b\bXY\n", {"abc", "aXY"}},  // erased characters are overwritten
        {"\b\bok\n", {"", "ok"}},         // backspaces never go below 0
        {"a\r\n\r\nb\n", {"a", "", "b"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        Pipe p(c.input);
        LineReader reader(p.r);
        V got;
        // The limit of 20 lines stops the loop should the reader keep returning lines without end.
        for (char* line; got.size() < 20 && (line = reader.readLine(5)) != nullptr;) got.push_back(line);
        EXPECT_EQ(got, c.lines) << "input <" << c.input << ">";
    }
}

TEST(LineReader, FullAreaCountsAsALineAndHasLine) {
    std::string big(LineReader::AREA + 10, 'z');
    Pipe p(big + "\n", true);
    LineReader reader(p.r);
    // The pipe already has data, yet the answer is false: hasLine looks only at what the reader
    // holds and does not read.
    EXPECT_FALSE(reader.hasLine());
    char* first = reader.readLine(5);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(strlen(first), (size_t)LineReader::AREA);
    // The 10 characters beyond the area form the next line, so the cut drops none.
    EXPECT_EQ(std::string(reader.readLine(5)), std::string(10, 'z'));
    p.closeWrite();
    EXPECT_EQ(reader.readLine(5), nullptr);

    Pipe q("x\ny\npart", true);
    LineReader held(q.r);
    EXPECT_STREQ(held.readLine(5), "x");  // one read took everything written
    EXPECT_TRUE(held.hasLine());          // "y\n" is held: no wait needed
    EXPECT_STREQ(held.readLine(5), "y");
    EXPECT_FALSE(held.hasLine());  // "part" has no line end yet
}

TEST(LineReader, LongRedrawnLineIsCutAtTheArea) {
    // A progress line that keeps growing across backspaces stays within the area.
    std::string input;
    // One backspace takes back one character, so the line would grow to 3000, 5999 and 8998. The
    // input must outgrow AREA, or the final check could not hold.
    for (int i = 0; i < 3; i++) input += std::string(3000, 'p') + "\b";
    input += "\n";
    Pipe p(input);
    LineReader reader(p.r);
    size_t longest = 0;
    for (char* line; (line = reader.readLine(5)) != nullptr;) longest = std::max(longest, strlen(line));
    EXPECT_EQ(longest, (size_t)LineReader::AREA);
}

TEST(LineReader, SilentToolTimesOut) {
    Pipe p("partial", true);  // no line end, writer stays open
    LineReader reader(p.r);
    // The timeout keeps the partial text in the reader, so the bytes that arrive later complete
    // the same line.
    EXPECT_EQ(thrownMessage([&] { reader.readLine(1); }), "timeout");
    p.put(" done\n");
    EXPECT_STREQ(reader.readLine(1), "partial done");
}

TEST(PrintWriter, WritesAllTextsToItsOwnDuplicate) {
    Pipe p("", true);
    {
        PrintWriter out(p.w);
        EXPECT_NE(out.getFd(), p.w);
        // Close-on-exec keeps the duplicate out of programs started later, where it would hold the
        // pipe open.
        EXPECT_NE(fcntl(out.getFd(), F_GETFD) & FD_CLOEXEC, 0);
        out.print("text ");
        String s("string ");
        out.print(&s);
        StringBuffer b("buf\xff");
        out.print(&b);
        // Offset 2 and length 2 select "xy".
        out.write("--xy--", 2, 2);
        // Must be on the heap, because second deletes it.
        auto* first = new PrintWriter(p.w);
        PrintWriter second(first);  // takes over and deletes first
        second.print("!");
        out.close();
        out.close();  // closing twice is harmless
        out.print("dropped");
    }
    EXPECT_NE(fcntl(p.w, F_GETFD), -1);  // the caller's descriptor stays open
    p.closeWrite();
    EXPECT_EQ(drain(p.r), "text string buf\xffxy!");
}

TEST(PrintWriter, BorrowedDescriptorIsWrittenButNeitherCopiedNorClosed) {
    Pipe p("", true);
    // dup returns the lowest free number. If the borrowed writer took a descriptor, the second dup
    // would return a higher one than probe.
    int probe = dup(0);  // the lowest free number now
    ::close(probe);
    {
        PrintWriter out(p.w, PrintWriter::Borrowed{});
        EXPECT_EQ(out.getFd(), p.w);
        int next = dup(0);  // no descriptor was taken
        EXPECT_EQ(next, probe);
        ::close(next);
        out.print("one ");
        // Taking over a borrowed writer must keep it borrowed; otherwise closing moved would close
        // p.w.
        PrintWriter moved(new PrintWriter(p.w, PrintWriter::Borrowed{}));
        moved.print("two");
        moved.close();
        out.close();
    }
    EXPECT_NE(fcntl(p.w, F_GETFD), -1);  // still the owner's
    p.closeWrite();
    EXPECT_EQ(drain(p.r), "one two");
}

TEST(PrintWriter, BadDescriptorThrows) {
    std::string msg = thrownMessage([] { PrintWriter w(-1); });
    // rfind with position 0 tests only the prefix, leaving the text after "dup " open.
    EXPECT_EQ(msg.rfind("PrintWriter::PrintWriter: dup ", 0), 0u) << msg;
}

TEST(PrintWriter, StalledPeerTimesOut) {
    Pipe p("", true);
    // Without O_NONBLOCK the filling loop would block on the full pipe instead of ending with -1.
    // A duplicate shares this flag with the original.
    fcntl(p.w, F_SETFL, O_NONBLOCK);
    std::string fill(65536, 'f');
    while (::write(p.w, fill.data(), fill.size()) > 0) {
    }
    PrintWriter::setTimeoutMillis(300);
    PrintWriter out(p.w);
    EXPECT_EQ(thrownMessage([&] { out.print("more"); }), "timeout");
    // The timeout is static, so it is put back for the tests that follow; WRITE_TIMEOUT times 1000
    // gives milliseconds.
    PrintWriter::setTimeoutMillis(PrintWriter::WRITE_TIMEOUT * 1000);
}

TEST(PrintWriter, ClosedPeerEndsTheWriteQuietly) {
    struct sigaction ignore {
    }, old{};
    // By default SIGPIPE would end the whole test process. Ignored, it lets the write fail with an
    // error, which print swallows.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    Pipe p("", true);
    ::close(p.r);
    p.r = -1;
    PrintWriter out(p.w);
    EXPECT_EQ(thrownMessage([&] { out.print("nobody reads"); }), "<no exception>");
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(LittleEndianReader, ReadsNumbersAndReportsTheEnd) {
    std::string dir = testsupport::makeScratchDir();
    std::string path = dir + "/hdr.bin";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Low byte first, 44 ac 00 00 is 0xac44 = 44100 and fe ff is -2. The single byte left is too
    // short for the next number.
    fwrite("\x44\xac\x00\x00\xfe\xff\x07", 1, 7, f);
    fclose(f);
    LittleEndianReader r(path.c_str());
    EXPECT_TRUE(r.isOpen());
    EXPECT_EQ(r.readInt32(), 44100);
    EXPECT_EQ(r.readInt16(), -2);
    EXPECT_EQ(thrownMessage([&] { r.readInt32(); }), "Unexpected end of input stream");
    // A missing file does not throw in the constructor; isOpen tells, and a read then fails like
    // one at the end.
    LittleEndianReader missing((dir + "/none").c_str());
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(thrownMessage([&] { missing.readInt32(); }), "Unexpected end of input stream");
    testsupport::removeTree(dir);
}
