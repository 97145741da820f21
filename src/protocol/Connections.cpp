#include "protocol/Connections.h"

namespace {
std::mutex countLock;
int clients = 0;
int counter = 0;
}  // namespace

namespace Connections {

std::mutex& mutex() { return countLock; }

int connectedLocked() { return clients; }

int connected() {
  std::lock_guard<std::mutex> guard(countLock);
  return clients;
}

int admit() {
  std::lock_guard<std::mutex> guard(countLock);
  clients++;
  return counter++;
}

int leave() {
  std::lock_guard<std::mutex> guard(countLock);
  if (clients > 0) clients--;
  return clients;
}

}  // namespace Connections
