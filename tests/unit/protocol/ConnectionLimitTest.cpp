/*
 * Runs real ServerPro sessions over socket pairs and checks when a client is turned away: over the
 * total limit, over one address's share, or after too long a silence. The limits must be in a
 * ScratchConfig before a ClientLink is built, because building the link starts the session in its
 * own thread at once. The counts read through Connections cover the whole process, so each test
 * has to end its own sessions to leave them at zero for the next. The last test runs no session
 * and asks only for the idle limit that applies.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ProtocolTestSupport.h"
#include "config/ConfigItem.h"
#include "protocol/Connections.h"
#include "protocol/ServerPro.h"

namespace {

using prototest::ClientLink;
using prototest::ScratchConfig;
using Settings = std::map<std::string, std::string>;

ClientLink::Factory pro() {
    return [](Socket* s) -> Server* { return new ServerPro(s); };
}

TEST(ConnectionLimit, ClientBeyondTheLimitIsRefusedAfterWaiting) {
    ScratchConfig config(Settings{{"maxOpenConnections", "1"}});
    ClientLink first(pro());
    EXPECT_EQ(first.greeting().back(), "OK connected");
    int numberOfFirst = first.server->connectionNumber;
    {
        // The inner scope matters: leaving it closes this client, joins its thread and deletes its
        // session, which is what brings the count back to 1 below.
        ClientLink second(pro());
        EXPECT_EQ(second.server->connectionNumber, numberOfFirst + 1);
        // The link's constructor returns once the session object exists, so a client that is still
        // waiting for a place, and will be refused, already counts.
        EXPECT_EQ(Connections::connected(), 2);
        EXPECT_EQ(second.greeting().back(), "ERR 1 users (the maximum) are already connected");
        // No quit was sent, so atEnd can join the thread only because the refused session returns
        // from its run by itself.
        EXPECT_TRUE(second.atEnd());
    }
    EXPECT_EQ(Connections::connected(), 1);
    EXPECT_EQ(first.command("noop"), "OK ");
    EXPECT_EQ(first.command("quit"), "OK ");
}

TEST(ConnectionLimit, WaitingClientIsAdmittedWhenAPlaceFreesUp) {
    ScratchConfig config(Settings{{"maxOpenConnections", "1"}});
    // Held by pointer so that this session can be destroyed in the middle of the test, while the
    // second one is alive.
    auto first = std::make_unique<ClientLink>(pro());
    first->greeting();
    ClientLink second(pro());
    // The second client waits; the first leaves meanwhile.
    EXPECT_EQ(first->command("quit"), "OK ");
    // Joins the first session's thread and deletes the session, so its place is given up before
    // the second greeting is read.
    first.reset();
    EXPECT_EQ(second.greeting().back(), "OK connected");
    EXPECT_EQ(second.command("quit"), "OK ");
}

TEST(ConnectionLimit, OneAddressGetsNoMoreThanItsShare) {
    ScratchConfig config(Settings{{"maxOpenConnections", "5"}, {"maxClientsPerAddress", "1"}});
    ClientLink first(pro());
    EXPECT_EQ(first.greeting().back(), "OK connected");
    {
        // Socket pairs have no internet peer: their address is "unknown".
        ClientLink second(pro());
        EXPECT_EQ(Connections::fromAddress("unknown"), 2);
        EXPECT_EQ(second.greeting().back(), "ERR 1 users (the maximum) are already connected from unknown");
        EXPECT_TRUE(second.atEnd());
    }
    EXPECT_EQ(Connections::fromAddress("unknown"), 1);
    EXPECT_EQ(first.command("quit"), "OK ");
}

TEST(IdleLimit, SilentClientIsToldAndDisconnected) {
    // Nothing at all, or half a line and then nothing: both are silence.
    for (const char* sent : {"", "noo"}) {
        // A new configuration for each pass gives each its own log file, so the message found
        // below cannot come from the pass before.
        ScratchConfig config(Settings{{"idleSecondsBeforeLogin", "1"}, {"idleSecondsAfterLogin", "600"}});
        ClientLink client(pro());
        EXPECT_EQ(client.greeting().back(), "OK connected");
        client.sendRaw(sent);
        EXPECT_EQ(client.readLine(), "INFO no command for 1 seconds: connection closed") << sent;
        EXPECT_TRUE(client.atEnd()) << sent;
        EXPECT_NE(config.logText().find("no command for 1 seconds: connection closed"), std::string::npos);
    }
}

TEST(IdleLimit, LimitByLoginAndPendingReload) {
    ScratchConfig config(Settings{{"idleSecondsBeforeLogin", "7"}, {"idleSecondsAfterLogin", "600"}});
    // A session that is not run: only its rule is asked.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto socket = std::make_unique<Socket>(fds[1]);
    auto s = std::make_unique<ServerPro>(socket.get());
    // The flag is set under the mutex of Connections, and the guard is released before
    // idleLimitSeconds is called.
    auto pending = [](bool on) {
        std::lock_guard<std::mutex> guard(Connections::mutex());
        theConfig->reloadPending = on;
    };
    char hash[] = "xyz";  // what a login leaves
    struct {
        bool loggedIn;
        bool reloadWaits;
        const char* before;
        const char* after;
        int limit;
    } cases[] = {
        {false, false, "7", "600", 7},  {true, false, "7", "600", 600},
        {true, true, "7", "600", 7},                                    // the reload must not wait behind it
        {false, true, "7", "600", 7},   {true, true, "0", "600", 600},  // no short limit to fall back on
        {true, false, "7", "0", 0},                                     // 0: no limit
        {false, false, "-5", "600", 0},
    };
    for (auto& k : cases) {
        // Writes both settings into the active configuration without loading it again; each item's
        // own type decides how the text is read.
        for (auto [name, text] : {std::pair{"idleSecondsBeforeLogin", k.before}, {"idleSecondsAfterLogin", k.after}}) {
            ConfigItem* item = theConfig->getItem(name);
            ConfigItem::setFromText(item->getType(), item->activeValue, text);
        }
        s->passwordHash = k.loggedIn ? hash : Server::unknownText;
        pending(k.reloadWaits);
        // For example, logged in with a reload waiting and 7/600 gives 7 instead of 600, but with
        // 0/600 it stays 600. A negative setting such as -5 gives 0, the same as no limit.
        EXPECT_EQ(s->idleLimitSeconds(), k.limit) << k.loggedIn << k.reloadWaits << " " << k.before << " " << k.after;
    }
    pending(false);
    s->passwordHash = Server::unknownText;
    // The session was built on the raw socket pointer, so it goes before the socket does.
    s.reset();
    ::close(fds[0]);
    socket.reset();
}

}  // namespace
