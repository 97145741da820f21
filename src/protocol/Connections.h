#pragma once
// Process-wide count of command connections. The same mutex decides when a
// pending configuration reload may run: only while no client is connected.
#include <mutex>
#include <string>

namespace Connections {

// The client-count mutex; Config::requestReload takes it to read connected().
std::mutex& mutex();

// Number of connected clients; call with mutex() held.
int connectedLocked();

// Number of connected clients (takes the mutex); read by the status page.
int connected();

// Under the mutex: one more client; returns its connection number (0 first).
int admit();

// Under the mutex: one client less; returns the clients still connected.
int leave();

// Command connections per client address: one more or one less from
// address, and how many are connected from it now.
void join(const std::string& address);
void part(const std::string& address);
int fromAddress(const std::string& address);

}  // namespace Connections
