/*
 * Keeps the client total, the running connection number and the counts per address under one
 * mutex. admit() and leave() change the total, join() and part() an address's count; neither pair
 * touches the other's figures, so a caller balances each pair itself.
 */
#include "protocol/Connections.h"

#include <map>

namespace {
std::mutex countLock;
int clients = 0;
int counter = 0;
// Only addresses with a connection are kept.
std::map<std::string, int>& perAddress() {
    static auto* m = new std::map<std::string, int>();  // outlives the exit handlers
    return *m;
}
}  // namespace

namespace Connections {

std::mutex& mutex() { return countLock; }

// std::mutex is not recursive, so a holder of mutex() must use this and not connected(), which
// would lock it again.
int connectedLocked() { return clients; }

int connected() {
    std::lock_guard<std::mutex> guard(countLock);
    return clients;
}

int admit() {
    std::lock_guard<std::mutex> guard(countLock);
    clients++;
    // leave() does not lower counter, so a departed client's number is not handed out again.
    return counter++;
}

int leave() {
    std::lock_guard<std::mutex> guard(countLock);
    if (clients > 0) clients--;
    return clients;
}

void join(const std::string& address) {
    std::lock_guard<std::mutex> guard(countLock);
    perAddress()[address]++;
}

void part(const std::string& address) {
    std::lock_guard<std::mutex> guard(countLock);
    auto it = perAddress().find(address);
    if (it != perAddress().end() && --it->second <= 0) perAddress().erase(it);
}

int fromAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(countLock);
    auto it = perAddress().find(address);
    return it == perAddress().end() ? 0 : it->second;
}

}  // namespace Connections
