// The session commands over a socket pair: without a store, and the digest
// lines of a linked file from a thread that owns no writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../protocol/ProtocolTestSupport.h"
#include "protocol/ServerPro.h"
#include "store/Store.h"

namespace {

// Gives each test its own spool, export and projects directories and a configuration that points
// at them.
class SessionCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = prototest::scratchDir();
        for (const char* d : {"/spool", "/export", "/projects"}) mkdir((root + d).c_str(), 0700);
        config = std::make_unique<prototest::ScratchConfig>(std::map<std::string, std::string>{
            {"spoolDir", root + "/spool"}, {"exportDir", root + "/export"}, {"projectsDir", root + "/projects"}});
    }
    // The store goes first, while the configuration and directories still exist.
    void TearDown() override {
        Store::clear();
        config.reset();
        prototest::removeTree(root);
    }
    // Each link gets a ServerPro of its own at the far end. The greeting is read here, so the next
    // reply belongs to the caller's first command.
    std::unique_ptr<prototest::ClientLink> connect() {
        auto link = std::make_unique<prototest::ClientLink>([](Socket* s) { return new ServerPro(s); });
        EXPECT_EQ(link->greeting().back(), "OK connected");
        return link;
    }
    std::string root;
    std::unique_ptr<prototest::ScratchConfig> config;
};

TEST_F(SessionCommandsTest, WithoutAStoreSessionCommandsAreRefused) {
    Store::clear();
    auto c = connect();
    for (const char* command : {"newSession x", "openSession", "listSessions", "getSessionInfo x", "listProjects"})
        EXPECT_EQ(c->command(command), "ERR The spool store is not available (see the server configuration).")
            << command;
    // The upload announces 5 bytes, and "noop" with its newline is exactly 5 bytes, standing where
    // the file data belong. The commands that follow must still get their own replies.
    c->sendRaw("putFile a 5 644 0\nnoop\n");
    EXPECT_EQ(c->reply(), "ERR no open session");
    EXPECT_EQ(c->command("noop"), "OK ");
    EXPECT_EQ(c->command("quit"), "OK ");
}

// Both protocol numbers must give the same lines. The 3 bytes are reported as 1 KB, rounded up,
// and the name comes back with its %20 still encoded.
TEST_F(SessionCommandsTest, DigestLinesWithoutWriterPart) {
    Store::install(std::make_unique<Store>());
    prototest::writeFile(root + "/export/f", "abc");
    for (const char* protocol : {"5", "6"}) {
        auto c = connect();
        EXPECT_EQ(c->command(std::string("setProtocol ") + protocol), "OK ");
        EXPECT_EQ(c->command("newSession"), "OK ");
        c->send("linkFile f dir/f%20g md5");
        std::vector<std::string> lines = c->readReply();
        EXPECT_EQ(lines, (std::vector<std::string>{"711 1 KB", "710 900150983cd24fb0d6963f7d28e17f72  dir/f%20g",
                                                   "OK file linked"}))
            << protocol;
        EXPECT_EQ(c->command("quit"), "OK ");
        // Waiting for the end of the connection makes sure the server has finished with it before
        // the next round and before the sessions are counted.
        EXPECT_TRUE(c->atEnd());
    }
    // Both sessions were temporary: nothing is left in the spool.
    EXPECT_EQ(Store::get()->getSessionsTotal(), 0);
}

}  // namespace
