// The history a command session leaves: the sessions line with its mail,
// row and CDinfos line, the connects line, and the saved unknown lines.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "StatusTestSupport.h"
#include "burn/BurnJob.h"
#include "burn/History.h"
#include "foundation/Exception.h"
#include "protocol/ServerPro.h"

using namespace statustest;

namespace {

// A session that is not run: the test thread plays its burn job.
struct TestSession {
    // One end of a socket pair goes to the Socket, the other is kept as the client's end. The
    // server holds a plain pointer to the socket, so the socket has to outlive it. The peer name
    // is set by hand, as a local pair has no network address to take it from.
    TestSession() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        peer = fds[0];
        socket = std::make_unique<Socket>(fds[1]);
        server = std::make_unique<ServerPro>(socket.get());
        server->peerName.set("10.1.2.3");
    }
    ~TestSession() {
        // The job goes before the session that made it, and the session before its socket. Ending
        // the session is also what writes its connects line.
        current.reset();
        server.reset();
        // The client end goes first, so that the socket's close need not
        // wait for it.
        ::close(peer);
        socket.reset();
    }
    // A burn job of the session as it is now, with the burn's start time.
    BurnJob& job() {
        // A test must set user, options and times before calling this, as a job shows the session
        // as it was when made. The next call replaces the job, so the returned reference is good
        // only until then.
        current = server->newJob();
        current->burnStartTime = burnStartTime;
        return *current;
    }
    int peer;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<ServerPro> server;
    std::unique_ptr<BurnJob> current;
    time_t burnStartTime = 0;
};

// Replaces one of the session's texts with a copy that the session will own and free.
void setText(char*& field, const char* text) {
    // The session frees its texts with delete[] unless they are the shared
    // "unknown" text.
    if (field != Server::unknownText) delete[] field;
    field = new char[strlen(text) + 1];
    strcpy(field, text);
}

// Takes a writer for the calling thread, which matters because a job looks for the writer of its
// own thread. The job started 65 seconds ago, so its duration reads 00:01:05 or slightly more.
// With 1000 free and 400 remaining, 600 sectors of 2048 bytes give 1228800 bytes written.
WriterSlot& writeWith(int index, Server* owner, int free, int remaining) {
    WriterSlot& slot = WriterTable::entry(index);
    slot.takeForCaller(owner, "someone@10.1.2.3");
    slot.state = WriterSlot::kWriting;
    slot.jobStart = time(nullptr) - 65;
    slot.medium.blocksTotal = 359849;
    slot.medium.blocksFree = free;
    slot.medium.blocksRemaining = remaining;
    slot.medium.sectorSize = 2048;
    slot.medium.writeSpeed = 8;
    return slot;
}

// Only text ended by a line feed counts as a line: "a\nb" gives just "a". A record without its end
// thus shows up as a missing one.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Gives full paths in the order of the directory, which is not sorted. A missing directory counts
// as no files.
std::vector<std::string> lineStrFiles(const std::string& logDir) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir((logDir + "/lineStr").c_str()), closedir);
    if (!d) return out;
    while (struct dirent* e = readdir(d.get()))
        if (e->d_name[0] != '.') out.push_back(logDir + "/lineStr/" + e->d_name);
    return out;
}

// "pid", at least four digits, ".", at least three digits.
bool savedName(const std::string& name) {
    size_t dot = name.find('.');
    // The dot stands at 7 or later, after "pid" and four digits. In "pid0001.001" it is at 7 and
    // 11 - 7 - 1 = 3 digits follow. The check for a missing dot comes first, as the arithmetic
    // after it needs a real position.
    if (name.rfind("pid", 0) != 0 || dot == std::string::npos || dot < 7 || name.size() - dot - 1 < 3) return false;
    for (size_t i = 3; i < name.size(); i++)
        if (i != dot && !isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

TEST(LogSession, WritesSessionsRowAndCDinfos) {
    Scratch s({{"askForProjectInfo", "on"}});
    TestSession c;
    setText(c.server->user, "alice");
    // The login name and the client's own name differ on purpose: the sessions line must show the
    // first, the row the second together with the peer name.
    setText(c.server->clientUser, "Alice A");
    c.server->options.projectFrom.set("Ann Smith");
    c.server->options.projectTo.set("Bob");
    c.server->options.projectLabel.set("Holiday");
    c.server->options.projectContents.set("photos");
    c.burnStartTime = time(nullptr) - 10;
    // Both times are fixed relative to each other, so the first duration is exactly 125 seconds,
    // 00:02:05, however slowly the test runs.
    c.server->sessionStartTime = c.burnStartTime - 125;
    writeWith(0, c.server.get(), 1000, 400);

    c.job().logSession("S", String::tmp->append("OK"));

    std::vector<std::string> sessions = lines(readFile(s.logDir() + "/sessions"));
    ASSERT_EQ(sessions.size(), 1u);
    std::vector<std::string> t = words(sessions[0]);
    ASSERT_EQ(t.size(), 12u) << sessions[0];
    EXPECT_EQ(t[2], "alice");
    EXPECT_EQ(t[3], "00:02:05");
    // This duration runs up to the present moment, so only hours and minutes are compared.
    EXPECT_EQ(t[4].substr(0, 6), "00:01:");
    EXPECT_EQ(t[5], "1228800");
    EXPECT_EQ(t[6], "S");
    EXPECT_EQ(t[7], "OK");
    EXPECT_EQ(t[8], "Ann_Smith");

    auto rows = History::ring().newest(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("Alice A&#64;10.1.2.3"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(">1 MB<"), std::string::npos);
    EXPECT_NE(rows[0].find(">" + t[0] + "</td>"), std::string::npos);
    EXPECT_NE(rows[0].find("> " + t[1] + "</td>"), std::string::npos);
    EXPECT_EQ(History::ring().sessionsSinceStart.load(), 1);

    EXPECT_EQ(readFile(s.logDir() + "/CDinfos"), "-2     -1   -1        unknown  R 359849   1000    400  8 OK\n");
}

TEST(LogSession, EachWorkerDescribesItsOwnWriter) {
    Scratch s;
    TestSession c;
    setText(c.server->user, "bob");
    // Another worker of the same connection holds writer 0 with another disc.
    std::thread other([&] { writeWith(0, c.server.get(), 5000, 0); });
    other.join();
    // Taken by the test thread itself, so this is the writer its job must describe. Writer 0 would
    // give 5000 * 2048 = 10240000 bytes instead of 1228800.
    writeWith(1, c.server.get(), 1000, 400);

    c.job().logSession("S", String::tmp->append("OK"));
    std::vector<std::string> t = words(readFile(s.logDir() + "/sessions"));
    ASSERT_GE(t.size(), 8u);
    EXPECT_EQ(t[5], "1228800");
    EXPECT_NE(readFile(s.logDir() + "/CDinfos").find("   1000    400"), std::string::npos);
}

TEST(LogSession, WithoutWriterThrowsAndWritesNothing) {
    Scratch s;
    TestSession c;
    // The writer belongs to the right session but was taken by another thread, which is not enough
    // for a job of this thread.
    std::thread other([&] { writeWith(0, c.server.get(), 1000, 400); });
    other.join();
    String result("OK");
    try {
        c.job().logSession("S", &result);
        FAIL() << "no exception";
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        EXPECT_STREQ(e->getMessage(), "Internal error: Has no writer");
    }
    struct stat st;
    // The writer is looked up before anything is written, so not even an empty sessions file is
    // left.
    EXPECT_NE(stat((s.logDir() + "/sessions").c_str(), &st), 0);
    EXPECT_EQ(History::ring().used(), 0);
}

TEST(LogSession, ErrorMailGoesToTheMailProgramWithoutAShell) {
    Scratch s;
    std::string bin = s.dir() + "/bin";
    mkdir(bin.c_str(), 0700);
    // Stands in for the mail program: it writes its arguments, one a line, and its standard input
    // to two files beside itself. Both files are overwritten by each call, so they show the last
    // mail only.
    writeFile(bin + "/mail",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\ncat > \"$0.text\"\n", 0700);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // The directory is put in front of the old path, which stays because the script needs cat.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    TestSession c;
    setText(c.server->user, "carol");
    writeWith(0, c.server.get(), 1000, 1000);

    // No address: no mail.
    c.job().logSession("A", String::tmp->append("fails"));
    EXPECT_EQ(readFile(bin + "/mail.args"), "");

    theConfig->eMailOnError.set("ops@example.org");
    // The error text holds a shell command that would create the file "owned". The text must
    // arrive as it is and the file must not appear.
    c.job().logSession("AD", String::tmp->append("Write error; $(touch ")->append(bin)->append("/owned)"));
    // Success (the word compared ignoring case) sends none.
    c.job().logSession("S", String::tmp->append("ok"));
    c.job().logSession("S", String::tmp->append("OK"));
    setenv("PATH", oldPath.c_str(), 1);
    theConfig->eMailOnError.clear();

    // Exactly three arguments, with the text on standard input. As later mails would have
    // overwritten the files, finding the failed job here also shows that the two successes sent
    // none.
    EXPECT_EQ(readFile(bin + "/mail.args"), "-s\nCD-Writer-Error\nops@example.org\n");
    std::string text = readFile(bin + "/mail.text");
    EXPECT_NE(text.find(" carol AD Write error; $(touch "), std::string::npos) << text;
    EXPECT_EQ(count(text, "\n"), 1);
    struct stat st;
    EXPECT_NE(stat((bin + "/owned").c_str(), &st), 0);
    EXPECT_EQ(lines(readFile(s.logDir() + "/sessions")).size(), 4u);
    // Four jobs are in the file but only one counts as successful: unlike the mail, the ring
    // compares the case, so "ok" is not "OK".
    EXPECT_EQ(History::ring().sessionsSinceStart.load(), 1);
}

// When the history cannot be written, logSession neither throws nor adds a row, so the ring shows
// no job that the file lacks.
TEST(LogSession, UnwritableLogDirWritesNothing) {
    Scratch s({{"logDir", "/nonexistent-burnerd-dir"}});
    TestSession c;
    writeWith(0, c.server.get(), 1000, 400);
    c.job().logSession("S", String::tmp->append("OK"));
    EXPECT_EQ(History::ring().used(), 0);
    EXPECT_EQ(History::ring().sessionsSinceStart.load(), 0);
}

TEST(LogConnection, LineWrittenWhenTheSessionEnds) {
    Scratch s;
    {
        TestSession c;
        setText(c.server->user, "dave");
        c.server->transferredBytes = 4321;
    }
    std::vector<std::string> got = lines(readFile(s.logDir() + "/connects"));
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> t = words(got[0]);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[2], "dave");
    EXPECT_EQ(t[4], "4321");
    // Date and time with their blanks take 18 characters; then come the name padded to 20 and one
    // blank.
    EXPECT_EQ(got[0].substr(18, 21), "dave                 ");
}

TEST(SaveLine, WritesOnlyTheLineItself) {
    Scratch s;
    char buffer[1024];
    // Builds a buffer as a session leaves it after a long command and then a shorter one. The new
    // text and its terminator cover 13 bytes, so "erysecretpassword" still stands behind them.
    // saveLine is given the whole buffer size and must stop at the terminator.
    memset(buffer, 'Z', sizeof buffer);
    const char earlier[] = "login alice verysecretpassword";
    memcpy(buffer, earlier, sizeof earlier);
    const char now[] = "frobnicate x";
    memcpy(buffer, now, sizeof now);
    buffer[sizeof buffer - 1] = '\0';

    std::string path = History::saveLine(s.logDir(), buffer, sizeof buffer);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(readFile(path), "frobnicate x\n");
    std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(savedName(name)) << name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Group and others get no access, as a mistyped line may hold private text.
    EXPECT_EQ(st.st_mode & 077, 0u);

    // A second line gets the next number.
    std::string second = History::saveLine(s.logDir(), "other", 6);
    EXPECT_NE(second, path);
    EXPECT_EQ(readFile(second), "other\n");
}

TEST(SaveLine, PasswordLinesNeverReachAFile) {
    Scratch s;
    // The command word is recognised in any case and after leading blanks. The empty result means
    // that no file was made.
    for (const char* line : {"login alice secret", "LOGIN alice secret", "changePassword secret", "  changepassword s"})
        EXPECT_EQ(History::saveLine(s.logDir(), line, strlen(line) + 1), "") << line;
    EXPECT_TRUE(lineStrFiles(s.logDir()).empty());
}

TEST(SaveLine, UnknownCommandOfASessionKeepsNoEarlierBytes) {
    Scratch s;
    prototest::ClientLink link([](Socket* so) -> Server* { return new ServerPro(so); });
    link.greeting();
    // Fills the session's line with 300 characters first, so that leftovers would show behind the
    // short unknown command.
    EXPECT_EQ(link.command("noop " + std::string(300, 'Q')).substr(0, 2), "OK");
    EXPECT_EQ(link.command("bogus"), "ERR unknown command");
    link.send("quit");
    link.reply();
    link.finish();
    // The files are counted after finish(), when the session has nothing more to write.
    std::vector<std::string> files = lineStrFiles(s.logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(files[0]), "bogus\n");
}

TEST(SaveLine, CappedPerConnectionAndInTotalOldestFirst) {
    Scratch s({{"maxLineStrPerClient", "3"}, {"maxLineStrFiles", "5"}});
    // Four files of an earlier run, the first one the oldest.
    std::string dir = s.logDir() + "/lineStr";
    mkdir(dir.c_str(), 0700);
    for (int i = 1; i <= 4; i++) {
        std::string path = dir + "/pid0001.00" + std::to_string(i);
        prototest::writeFile(path, "old" + std::to_string(i) + "\n");
        // Sets explicit times one second apart, since files written this quickly could otherwise
        // share a time and leave open which is the oldest.
        struct timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    // Compares contents as a set, because the directory's order is open and the names of new files
    // depend on the process.
    auto contents = [&] {
        std::set<std::string> out;
        for (const std::string& f : lineStrFiles(s.logDir())) out.insert(readFile(f));
        return out;
    };
    auto session = [](const std::vector<std::string>& lines) {
        prototest::ClientLink link([](Socket* so) -> Server* { return new ServerPro(so); });
        link.greeting();
        // The reply stays the same past the limit; only the saving stops.
        for (const std::string& l : lines) EXPECT_EQ(link.command(l), "ERR unknown command") << l;
        link.send("quit");
        link.reply();
        link.finish();
    };
    std::vector<std::string> flood;
    for (int i = 1; i <= 50; i++) flood.push_back("bogus" + std::to_string(i));
    session(flood);
    // Only the connection's first three, and the two oldest gave way.
    EXPECT_EQ(contents(), (std::set<std::string>{"old3\n", "old4\n", "bogus1\n", "bogus2\n", "bogus3\n"}));
    // A new connection has its own allowance, so both lines are saved. That makes 5 + 2 = 7 files,
    // two over the total of 5, and old3 and old4 go as the oldest.
    session({"extra1", "extra2"});
    EXPECT_EQ(contents(), (std::set<std::string>{"bogus1\n", "bogus2\n", "bogus3\n", "extra1\n", "extra2\n"}));
}
