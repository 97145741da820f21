#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "protocol/Connections.h"
#include "protocol/ServerPro.h"
#include "ProtocolTestSupport.h"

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
    ClientLink second(pro());
    EXPECT_EQ(second.server->connectionNumber, numberOfFirst + 1);
    EXPECT_EQ(Connections::connected(), 2);
    EXPECT_EQ(second.greeting().back(), "ERR 1 users (the maximum) are already connected");
    EXPECT_TRUE(second.atEnd());
  }
  EXPECT_EQ(Connections::connected(), 1);
  EXPECT_EQ(first.command("noop"), "OK ");
  EXPECT_EQ(first.command("quit"), "OK ");
}

TEST(ConnectionLimit, WaitingClientIsAdmittedWhenAPlaceFreesUp) {
  ScratchConfig config(Settings{{"maxOpenConnections", "1"}});
  auto first = std::make_unique<ClientLink>(pro());
  first->greeting();
  ClientLink second(pro());
  // The second client waits; the first leaves meanwhile.
  EXPECT_EQ(first->command("quit"), "OK ");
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
  ClientLink client(pro());
  client.greeting();
  Server* s = client.server.get();
  EXPECT_EQ(s->idleLimitSeconds(), 7);
  // Logged in (the hash is what login leaves): the long limit.
  char hash[] = "xyz";
  s->passwordHash = hash;
  EXPECT_EQ(s->idleLimitSeconds(), 600);
  theConfig->reloadPending = true;
  EXPECT_EQ(s->idleLimitSeconds(), 7);
  theConfig->reloadPending = false;
  s->passwordHash = Server::unknownText;
  EXPECT_EQ(client.command("quit"), "OK ");
}

}  // namespace

