/*
 * Runs the client's session code against a server played by the test itself, over a connected
 * socket pair in the same thread. A test first writes the server's whole side of the talk, then
 * calls the client, which finds its replies waiting, and at the end reads what the client sent.
 * Temporary directories hold the files to upload and the images that come back. The parsers for
 * endpoints and options, the upload plan and the transfer count are checked without a connection.
 */
#include "cli/Options.h"
#include "net/Connection.h"
#include "net/Endpoint.h"
#include "protocol/Errors.h"
#include "session/ImageDownload.h"
#include "session/JobRunner.h"
#include "session/ProtocolClient.h"
#include "session/UploadPlan.h"
#include "session/Uploader.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace discloom;
namespace fs = std::filesystem;

namespace {

// A connected pair: the client side as a Connection, the other end as a
// raw descriptor that the test plays the server on.
struct Pair {
    std::unique_ptr<Connection> client;
    int server = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        // The Connection is given this descriptor, and the destructor below closes just the
        // server's end.
        client = std::make_unique<Connection>(sv[0], "test");
        server = sv[1];
    }
    ~Pair() {
        if (server >= 0) ::close(server);
    }
    // Called before the client runs, so the text has to fit in the socket buffer: nobody reads it
    // yet, and a larger write would block the test for good.
    void say(const std::string& s) { ASSERT_EQ(::write(server, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void say(const void* data, std::size_t n) { ASSERT_EQ(::write(server, data, n), static_cast<ssize_t>(n)); }
    // Takes what the client has sent so far and removes it from the socket, so a second call
    // returns just what came later. It does not wait: an empty queue or a closed client both end
    // the loop.
    std::string heard() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(server, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/discloom-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    void file(const std::string& rel, const std::string& content) {
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel, std::ios::binary) << content;
    }
};

Reporter quietReporter() {
    // Opened once and shared by the reporters of the tests; it stays open until the process ends.
    static std::FILE* sink = std::fopen("/dev/null", "w");
    return Reporter(OutputMode::Plain, false, sink, sink);
}

}  // namespace

// Without a port 12411 is used. Brackets separate an IPv6 address from its port, and a bare
// address with several colons, such as ::1, is taken as a host as a whole.
TEST(Endpoint, ParsesHostAndPort) {
    struct Case {
        const char* in;
        const char* host;
        int port;
    } cases[] = {{"burner", "burner", 12411}, {"burner:8080", "burner", 8080}, {"10.0.0.1:1", "10.0.0.1", 1},
                 {"[::1]:99", "::1", 99},     {"[fe80::1]", "fe80::1", 12411}, {"::1", "::1", 12411}};
    for (const auto& c : cases) {
        Endpoint e = parseEndpoint(c.in);
        EXPECT_EQ(e.host, c.host) << c.in;
        EXPECT_EQ(e.port, c.port) << c.in;
    }
    // Ports run from 1 to 65535, so the values just outside are refused, as are trailing letters,
    // an unclosed bracket and an empty host.
    for (const char* bad : {"", "host:", "host:0", "host:65536", "host:12ab", "[::1", "[]:5", ":80", "a b"})
        EXPECT_THROW(parseEndpoint(bad), UsageError) << bad;
}

TEST(Options, ParsesCommandsAndRefusesMisuse) {
    // Options may stand before the command, after it and between arguments, with their value as
    // the next word or after an equals sign. What is left over goes to args in order.
    Options o = parseOptions({"--server", "h:1", "burn", "--copies", "2", "dir/", "--medium=DVD+R DL", "x"});
    EXPECT_EQ(o.command, "burn");
    EXPECT_EQ(o.server, "h:1");
    EXPECT_EQ(*o.copies, 2);
    EXPECT_EQ(o.medium, "DVD+R DL");
    EXPECT_EQ(o.args, (std::vector<std::string>{"dir/", "x"}));
    // After "--" a leading dash no longer marks an option.
    EXPECT_EQ(parseOptions({"image", "--", "-odd-name"}).args, std::vector<std::string>{"-odd-name"});

    // Some of these are wrong in themselves, like a count of 0 or a missing value. Others are
    // wrong in their combination: --copies is good for burn but not for blank, and --insecure is
    // refused without --ssl or next to --ca.
    const std::vector<std::vector<std::string>> bad = {
        {"burn", "--password", "x"}, {"burn", "--copies", "0"},
        {"burn", "--copies"},        {"frobnicate"},
        {"blank", "--copies", "2"},  {"burn", "--bogus"},
        {"writers", "--insecure"},   {"burn", "--ssl", "--ca", "f", "--insecure"},
        {"burn", "--verify=yes"},    {"burn", "--speed", "4x"}};
    for (const auto& b : bad) EXPECT_THROW(parseOptions(b), UsageError) << b[0] << " " << (b.size() > 1 ? b[1] : "");
}

TEST(UploadPlan, WalksTreesWithModesAndNames) {
    TempDir t;
    t.file("src/a.txt", "hello");
    t.file("src/sub dir/b\xC3\xA9.bin", std::string(3000, 'x'));
    t.file("top.txt", "1");
    fs::create_directories(t.path / "src/empty");
    ::chmod((t.path / "src/a.txt").c_str(), 0600);
    // A link from inside src back to src would make the walk endless if it were followed blindly.
    fs::create_symlink(t.path / "src", t.path / "src/loop");
    std::vector<std::string> warnings;
    auto warn = [&](const std::string& w) { warnings.push_back(w); };

    UploadPlan p = planUpload({(t.path / "src").string(), (t.path / "top.txt").string()}, warn);
    std::vector<std::string> names;
    for (const auto& e : p.entries) names.push_back((e.kind == UploadEntry::Kind::Directory ? "d " : "f ") + e.remote);
    // Files come before the directory that holds them.
    EXPECT_EQ(names, (std::vector<std::string>{"f src/a.txt", "d src/empty", "f src/sub dir/b\xC3\xA9.bin",
                                               "d src/sub dir", "d src", "f top.txt"}));
    // Directories add nothing to the bytes or to the file count.
    EXPECT_EQ(p.totalBytes, 5 + 3000 + 1);
    EXPECT_EQ(p.files, 3);
    // The mode is taken from the file on disk, here the 0600 set above.
    EXPECT_EQ(p.entries[0].mode, 0600u);
    EXPECT_EQ(warnings.size(), 1u);  // the loop back into src

    // A trailing slash puts the contents at the root.
    UploadPlan q = planUpload({(t.path / "src").string() + "/"}, warn);
    // The same file was src/a.txt without the slash.
    EXPECT_EQ(q.entries.front().remote, "a.txt");

    // Two items with one name on the disc are refused.
    t.file("other/top.txt", "2");
    // Both paths end in top.txt, and that last part becomes the name at the root.
    EXPECT_THROW(planUpload({(t.path / "top.txt").string(), (t.path / "other/top.txt").string()}, warn), UsageError);
    // A path that does not exist is a LocalError, unlike the name clash, which is a UsageError.
    EXPECT_THROW(planUpload({(t.path / "missing").string()}, warn), LocalError);
}

TEST(TransferBudget, CountsLikeTheServer) {
    // Pieces of 16384 bytes, each partial piece rounding up to whole KB.
    struct Case {
        // A file is cut into chunks and each chunk into pieces. 16385 bytes are one full piece of
        // 16 KB and one byte that counts as 1 KB, so 17 * 1024 = 17408. With a chunk of 1000, a
        // file of 1500 bytes is 1000 + 500, each rounded up to 1 KB, so 2048.
        long long size, chunk, counted;
    } cases[] = {{0, 1 << 20, 0},         {1, 1 << 20, 1024},          {1024, 1 << 20, 1024},
                 {16385, 1 << 20, 17408}, {1 << 20, 1 << 20, 1 << 20}, {(1 << 20) + 1, 1 << 20, (1 << 20) + 1024},
                 {1500, 1000, 2048}};
    for (const auto& c : cases)
        EXPECT_EQ(TransferBudget::countedBytes(c.size, c.chunk), c.counted) << c.size << "/" << c.chunk;

    TransferBudget b(1);  // 1 MB = 1024 KB
    // Asking whether a size fits uses up nothing; add does that.
    EXPECT_TRUE(b.fits(1 << 20));
    b.add(1000);
    // 1000 bytes count as 1 KB, leaving 1023 KB. This size is slightly more than 1023 KB and
    // rounds up to 1024, while the next one is exactly 1023 and fits.
    EXPECT_FALSE(b.fits((1 << 20) - 1000));  // the first piece already counts a whole KB
    EXPECT_TRUE(b.fits((1 << 20) - 1024));
    // A budget made without a limit accepts even 1 TB.
    EXPECT_TRUE(TransferBudget().fits(1LL << 40));
}

TEST(Uploader, SendsFilesAndClosesTheConnectionWhenDataIsRefused) {
    TempDir t;
    t.file("d/f.txt", "abc");
    UploadPlan plan = planUpload({(t.path / "d").string()}, [](const std::string&) {});
    Pair pair;
    ProtocolClient proto(*pair.client, std::chrono::seconds(5));
    Reporter rep = quietReporter();
    Uploader up(proto, rep, -1);
    // One reply for the file and one for the directory that follows it in the plan.
    pair.say("OK file stored\nOK directory created\n");
    up.upload(plan);
    std::string sent = pair.heard();
    auto mtime = std::to_string(plan.entries[0].mtime);
    // The cut runs to the line end plus three more characters, which are the file's data. The size
    // in the command, 3, is what tells the server where the data stops.
    EXPECT_EQ(sent.substr(0, sent.find('\n') + 4), "putFile d/f.txt 3 644 " + mtime + "\nabc");
    EXPECT_NE(sent.find("abcmkdir d "), std::string::npos);  // no line end after the data

    // Refused data: the connection is ended at once.
    Pair p2;
    ProtocolClient proto2(*p2.client, std::chrono::seconds(5));
    Uploader up2(proto2, rep, -1);
    p2.say("ERR session too big\n");
    EXPECT_THROW(up2.upload(plan), ServerError);
    char c;
    // Empties the socket first, so that the recv below sees the end of the stream and not leftover
    // data. That recv blocks, so a client that kept its connection open would hang the test here.
    p2.heard();
    EXPECT_LE(::recv(p2.server, &c, 1, 0), 0);
}

TEST(Uploader, RefusesAnUploadOverTheServersLimitBeforeSending) {
    TempDir t;
    t.file("big", std::string(2 * 1024 * 1024, 'z'));
    UploadPlan plan = planUpload({(t.path / "big").string()}, [](const std::string&) {});
    Pair pair;
    ProtocolClient proto(*pair.client, std::chrono::seconds(5));
    Reporter rep = quietReporter();
    Uploader up(proto, rep, 1);
    // 2 MB do not fit a limit of 1 MB. The same file exactly fills the limit of 2 used below,
    // which must pass.
    EXPECT_THROW(up.checkLimit(0, plan), UsageError);
    EXPECT_EQ(pair.heard(), "");
    Uploader up2(proto, rep, 2);
    EXPECT_NO_THROW(up2.checkLimit(0, plan));
}

TEST(ProtocolClient, GreetingAndReplies) {
    Pair pair;
    ProtocolClient proto(*pair.client, std::chrono::seconds(5));
    pair.say("INFO Burnerd Pro 2.7.3\nHINT anonymousUse\nHINT maxCopies 4\nINFO Welcome!\nOK connected\n");
    // The first INFO line names the server and later ones are kept as its greeting, while hints go
    // into the capabilities. The closing OK ends the exchange.
    Capabilities caps = proto.greet(TlsOptions{}, "localhost");
    EXPECT_EQ(pair.heard(), "BrnP\n");
    EXPECT_EQ(caps.serverName, "Burnerd Pro 2.7.3");
    EXPECT_EQ(caps.greeting, std::vector<std::string>{"Welcome!"});
    EXPECT_EQ(caps.maxCopies, 4);
    // A stray refusal of the empty line after the token is skipped once.
    pair.say("ERR empty command\nOK \n");
    // The stray ERR is passed over and the OK behind it answers this command.
    EXPECT_EQ(proto.expectOk("setProtocol 6"), "");
    pair.say("HINT 1 SIM\nHINT 2 Other drive\nERR no writers today\n");
    std::vector<std::string> hints;
    // Lines before the final reply go to the callback. Unlike expectOk, call returns a refusal as
    // a Reply with ok false and does not throw.
    Reply r = proto.call("listWriters", [&](const ServerLine& l) { hints.push_back(l.text); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "no writers today");
    EXPECT_EQ(hints.size(), 2u);
    // Only the very first reply may be skipped.
    pair.say("ERR empty command\n");
    EXPECT_THROW(proto.expectOk("noop"), ServerError);
}

TEST(ProtocolClient, RefusalsAndSilenceAreReported) {
    {
        Pair pair;
        ProtocolClient proto(*pair.client, std::chrono::seconds(5));
        pair.say("INFO Burnerd Pro 2.7.3\nERR 10 users (the maximum) are already connected\n");
        try {
            proto.greet(TlsOptions{}, "h");
            FAIL();
        } catch (const ServerError& e) {
            // The server's own words reach the user, without the ERR keyword.
            EXPECT_STREQ(e.what(), "10 users (the maximum) are already connected");
        }
    }
    {
        Pair pair;
        // A short limit, because this case has to wait it out: the greeting never gets its OK.
        ProtocolClient proto(*pair.client, std::chrono::milliseconds(300));
        pair.say("INFO Burnerd Pro 2.7.3\n");
        EXPECT_THROW(proto.greet(TlsOptions{}, "h"), ConnectionError);
    }
    {
        Pair pair;
        ProtocolClient proto(*pair.client, std::chrono::seconds(5));
        pair.say("BrnP 1.0 ok\n");
        EXPECT_THROW(proto.greet(TlsOptions{}, "h"), ProtocolError);
    }
    {
        // A server without TLS is not used in the clear when TLS was asked for.
        Pair pair;
        ProtocolClient proto(*pair.client, std::chrono::seconds(5));
        pair.say("SSL: not available\nINFO Burnerd Pro 2.7.3\nOK connected\n");
        TlsOptions tls;
        tls.enabled = true;
        EXPECT_THROW(proto.greet(tls, "h"), ConnectionError);
        // BrnPS is the token that asks for TLS. Nothing may follow it once the server has
        // declined.
        EXPECT_EQ(pair.heard(), "BrnPS\n");
    }
    {
        Pair pair;
        ProtocolClient proto(*pair.client, std::chrono::seconds(5));
        ::shutdown(pair.server, SHUT_WR);
        // The server's end of stream before any greeting counts as a lost connection, like the
        // silence above.
        EXPECT_THROW(proto.greet(TlsOptions{}, "h"), ConnectionError);
    }
}

TEST(JobRunner, AnswersMediumQuestionsForTheRightWriter) {
    Pair pair;
    ProtocolClient proto(*pair.client, std::chrono::seconds(5));
    Reporter rep = quietReporter();
    Terminal term;
    JobSettings s;
    s.assumeYes = true;
    s.key = "k1";
    JobRunner runner(proto, rep, term, s);
    // Four of these lines are questions. "W2 901 CD-R" just names the medium and must get no
    // answer, and W1 fails after its key was sent while W2 finishes.
    pair.say(
        "HINT writer reserved\n"
        "900 not empty -> eject\n"
        "W2 901 CD-R\n"
        "W2 901 DVD+R expected, CD-R found -> eject\n"
        "W1 905 invalid user ID \"zz\" -> eject\n"
        "W1 401 Hardware error. Try again!\n"
        "W2 101 cdrecord success (copy 1)\n"
        "OK cdrecord success\n");
    JobResult r = runner.run("burnSession");
    // Success follows the final OK, even though one copy failed; callers have to look at
    // failedCopies as well.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "cdrecord success");
    EXPECT_EQ(r.failedCopies, 1);
    EXPECT_EQ(r.copiesDone, 1);
    // An answer carries the W prefix of its question, and none where the question had none. The
    // key from the settings is added to setAcceptKey2 alone.
    EXPECT_EQ(pair.heard(), "burnSession\nsetAcceptNonEmptyCD\nW2 setAcceptMedium\nW1 setAcceptKey2 k1\n");
}

TEST(JobRunner, WithoutAnAnswerNothingIsAccepted) {
    Pair pair;
    ProtocolClient proto(*pair.client, std::chrono::seconds(5));
    Reporter rep = quietReporter();
    Terminal term;
    // Default settings hold neither a general yes nor a key.
    JobRunner runner(proto, rep, term, JobSettings{});
    pair.say("900 not empty -> eject\n904 no user ID -> eject\nERR reservation timeout\n");
    JobResult r = runner.run("blank fast");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "reservation timeout");
    // Both questions stay unanswered: the command itself is all that was sent, and the job ends
    // when the server gives up.
    EXPECT_EQ(pair.heard(), "blank fast\n");
}

TEST(JobRunner, SilenceBeyondTheLimitEndsTheWait) {
    Pair pair;
    ProtocolClient proto(*pair.client, std::chrono::seconds(5));
    Reporter rep = quietReporter();
    Terminal term;
    JobSettings s;
    // Much shorter than the 5 seconds given to the client, so it is this limit that ends the wait
    // after the last line.
    s.idleTimeout = std::chrono::milliseconds(300);
    JobRunner runner(proto, rep, term, s);
    pair.say("HINT writer reserved\n");
    EXPECT_THROW(runner.run("burnSession"), ConnectionError);
}

TEST(ImageDownload, WritesSectorsAndFillsPlaceholders) {
    TempDir t;
    std::string big(5000, 'q');
    t.file("big.bin", big);
    UploadEntry e;
    e.local = (t.path / "big.bin").string();
    e.remote = "big.bin";
    e.size = 5000;
    Pair pair;
    ProtocolClient proto(*pair.client, std::chrono::seconds(5));
    Reporter rep = quietReporter();
    Terminal term;
    std::string out = (t.path / "out.iso").string();
    {
        ImageDownload dl(*pair.client, out, std::chrono::seconds(5));
        // Maps the marker name to the local file whose content replaces it, so that data need not
        // come back from the server.
        dl.setPlaceholders({{"f1", e}});
        JobRunner runner(proto, rep, term, JobSettings{});
        // The runner reads lines and the download reads raw sector bytes from the same connection.
        // The hook must take the 2048 bytes of a sector before the runner reads on, or they would
        // be parsed as server lines.
        runner.setHook([&](const JobEvent& ev) { dl.onEvent(ev); });
        std::string s1(2048, 'A'), s5(2048, 'B');
        // Sector 1, then the marker in sector 2 standing for 3 sectors (2..4), then sector 5.
        pair.say("HINT making image\n701 sector 1\n" + s1 + "702 5000 f1\nHINT percentDone 50\n701 sector 5\n" + s5 +
                 "OK cdrecord success\n");
        JobResult r = runner.run("createImage");
        ASSERT_TRUE(r.ok);
        // Called after the job has succeeded; the test below shows that a download without it
        // leaves no file.
        dl.commit();
    }
    std::ifstream in(out, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One sector, three for the placeholder and one more. Sector 1 lies at offset 0 of the file.
    ASSERT_EQ(data.size(), 5u * 2048);
    EXPECT_EQ(data.substr(0, 2048), std::string(2048, 'A'));
    EXPECT_EQ(data.substr(2048, 5000), big);
    // 5000 bytes need three sectors of 2048, or 6144, and the remaining 1144 are filled with
    // zeros.
    EXPECT_EQ(data.substr(2048 + 5000, 3 * 2048 - 5000), std::string(3 * 2048 - 5000, '\0'));
    EXPECT_EQ(data.substr(4 * 2048), std::string(2048, 'B'));
}

TEST(ImageDownload, OutOfOrderSectorsAndUnknownMarkersFail) {
    TempDir t;
    std::string out = (t.path / "x.iso").string();
    // The first stream starts at sector 2 where 1 is due, and the second names a marker that was
    // never registered.
    for (const std::string& stream :
         {std::string("701 sector 2\n") + std::string(2048, 'x'), std::string("702 9000 f9\n")}) {
        Pair pair;
        ProtocolClient proto(*pair.client, std::chrono::seconds(5));
        Reporter rep = quietReporter();
        Terminal term;
        // Destroyed at the end of each round without a commit, and that has to remove its partial
        // file.
        ImageDownload dl(*pair.client, out, std::chrono::seconds(5));
        JobRunner runner(proto, rep, term, JobSettings{});
        runner.setHook([&](const JobEvent& ev) { dl.onEvent(ev); });
        pair.say(stream);
        // The error is raised while the hook handles the event and must come out through run
        // unchanged.
        EXPECT_THROW(runner.run("createImage"), ProtocolError);
    }
    // Nothing half-written is left behind.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".part"));
}
