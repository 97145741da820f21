// A file response on the wire: head and file bytes exactly, whatever the
// size and the kind of descriptor, and the write limit on a stalled peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/PrintWriter.h"
#include "web/HTTPResponse.h"

namespace {

// Returns the path of a new file; removing it is up to the caller.
std::string scratchFile(const std::string& content) {
    char name[] = "/tmp/burnerd-send-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    size_t done = 0;
    // write may take fewer bytes than offered, so it is repeated from where it stopped.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
    return name;
}

// Bytes that show a shifted, lost or repeated piece at once.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    // The product alone repeats after 256 bytes. Adding the number of the 4096-byte block sets
    // neighbouring blocks apart: byte 0 is 0 and byte 4096 is 1. The whole pattern repeats only
    // after 1 MiB.
    for (size_t i = 0; i < size; i++) s[i] = (char)((i * 7919 + i / 4096) & 0xFF);
    return s;
}

// What send writes, read on the far end of a socket pair or a pipe by a
// second thread while it is written.
std::string sent(HTTPResponse& r, bool overSocket) {
    int fds[2];
    if (overSocket)
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    else
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string text;
    // Without a concurrent reader a response larger than the pipe or socket buffer would block
    // send for want of space.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    });
    {
        // The inner block ends the writer's life before the descriptor is closed.
        PrintWriter out(fds[1]);
        r.send(&out);
    }
    // This close is what gives the reader its end of file; joining first would wait forever.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return text;
}

}  // namespace

TEST(HTTPResponseSend, FileBytesFollowTheHeadExactly) {
    // Covers an empty file, a single byte, both neighbours of 65536 and a size that needs several
    // pieces and ends on an odd one.
    const size_t sizes[] = {0, 1, 3968, 65535, 65536, 65537, 300001};
    for (size_t size : sizes) {
        for (bool overSocket : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (overSocket ? " socket" : " pipe"));
            std::string content = pattern(size);
            std::string path = scratchFile(content);
            HTTPResponse r;
            // A time of 0 sets no condition, so the answer is a full 200 and not a 304.
            r.setFile(path.c_str(), 0);
            std::string text = sent(r, overSocket);
            unlink(path.c_str());
            size_t end = text.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos);
            std::string head = text.substr(0, end + 4);
            EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
            EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
            // Compared as a truth value on purpose: EXPECT_EQ would print the binary contents on a
            // mismatch.
            EXPECT_TRUE(text.substr(end + 4) == content) << "body differs from the file";
            EXPECT_EQ(r.bytesSent, (long long)size);
        }
    }
}

TEST(HTTPResponseSend, BodyAndHeadOfAnErrorPageStayTogether) {
    std::unique_ptr<HTTPResponse> r(HTTPResponse::notFound());
    std::string text = sent(*r, true);
    // errorPage hands out a String the caller has to delete, hence the unique_ptr.
    std::unique_ptr<String> page(r->errorPage());
    EXPECT_EQ(text, "HTTP/1.0 404 Not Found\r\nServer: Burnerd/2.7.3\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(page->length()) + "\r\nContent-Type: text/html\r\n\r\n" + page->str());
    // bytesSent counts the body alone, without the head.
    EXPECT_EQ(r->bytesSent, page->length());
}

TEST(HTTPResponseSend, PeerThatTakesNothingEndsTheSendWithTimeout) {
    std::string path = scratchFile(pattern(8 << 20));  // far more than the socket buffers hold
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The limit is static and holds for later writers too, so it is set back below, after the
    // catch. The far end stays open but unread: the buffers fill up and the write stalls, where a
    // closed peer would give a different error.
    PrintWriter::setTimeoutMillis(200);
    HTTPResponse r;
    r.setFile(path.c_str(), 0);
    std::string message;
    try {
        PrintWriter out(fds[1]);
        r.send(&out);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        message = e->getMessage();
    }
    // WRITE_TIMEOUT is in seconds, the setter takes milliseconds.
    PrintWriter::setTimeoutMillis(PrintWriter::WRITE_TIMEOUT * 1000);
    close(fds[0]);
    close(fds[1]);
    unlink(path.c_str());
    EXPECT_EQ(message, "timeout");
}

// The refusal comes from setFile, before any head is written, so a caller can still answer with an
// error page. The file member must stay null after it.
TEST(HTTPResponseSend, DirectoryCannotBeSent) {
    char dir[] = "/tmp/burnerd-send-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    HTTPResponse r;
    std::string message;
    try {
        r.setFile(dir, 0);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        message = e->getMessage();
    }
    rmdir(dir);
    EXPECT_EQ(message, std::string("Cannot open ") + dir);
    EXPECT_EQ(r.file, nullptr);
}

// The modification time is checked before the file is opened. stat needs no read permission on the
// file itself, so an equal time gives 304 although the content cannot be read. With a time one
// second older the file has to be opened, and that fails.
TEST(HTTPResponseSend, UnreadableButUnchangedFileIsNotModified) {
    // Permission bits do not stop root from reading, so the second half could not fail as
    // expected.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    std::string path = scratchFile("secret");
    chmod(path.c_str(), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    HTTPResponse unchanged;
    unchanged.setFile(path.c_str(), st.st_mtime);
    EXPECT_EQ(unchanged.status, 304);
    HTTPResponse changed;
    std::string message;
    try {
        changed.setFile(path.c_str(), st.st_mtime - 1);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        message = e->getMessage();
    }
    unlink(path.c_str());
    EXPECT_EQ(message, "Cannot open " + path);
}
