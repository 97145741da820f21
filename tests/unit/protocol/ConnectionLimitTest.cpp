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

}  // namespace
