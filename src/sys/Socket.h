#pragma once

#include <netinet/in.h>

#include <atomic>
#include <vector>

#include "foundation/String.h"

class InputStream;
class MarkableInputStream;

// One accepted connection with its two buffered readers: the HTTP side reads
// requests through `in` (it can step back), the command protocol through `rawIn`.
class Socket {
public:
    explicit Socket(int fd);  // takes the descriptor
    // An accepted descriptor with the peer address accept reported.
    Socket(int fd, const struct sockaddr_in& peer);
    Socket();           // unconnected (fd -1, no readers); base of SSLSocket
    virtual ~Socket();  // gentle close: shut down sending, drain, close
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Writes until all bytes are out; returns the number written (less on error).
    virtual int write(const void* bytes, int count);

    // The 4096-byte reader with mark and reset, and the plain 16384-byte
    // reader; an unconnected socket has neither unless its subclass sets them.
    MarkableInputStream* getInputStream();
    InputStream* getRawInputStream();
    int getFd() const { return fd; }
    // The peer's dotted IPv4 address, or "unknown" when the system cannot tell.
    String* getPeerName();

    // Seconds of silence after which the gentle close stops draining, and
    // the longest it drains in all.
    static int drainSeconds;
    static int drainLimitSeconds;

    // Connections accepted by a ServerSocket whose Socket still holds its
    // descriptor (the listener's cap on open connections counts these).
    static int openConnections();
    // Set by the accept loop on a connection beyond the cap: it is answered
    // with a refusal and closed without the long drain.
    // cap: the number of open connections allowed, for the refusal's text.
    void setRefused(int cap) {
        refused = true;
        refusedCap = cap;
    }
    bool isRefused() const { return refused; }
    int getRefusedCap() const { return refusedCap; }

protected:
    int fd;
    MarkableInputStream* in;
    InputStream* rawIn;
    String peerName;
    bool peerKnown = false;        // peerName holds the address the system gave
    bool readersOnDemand = false;  // in and rawIn are made when first asked for
    bool peerGiven = false;        // peerAddress came with the connection
    struct sockaddr_in peerAddress = {};
    bool counted = false;  // one of openConnections()
    bool refused = false;
    int refusedCap = 0;

    friend class ServerSocket;
    static std::atomic<int> openCount;
};

// The listening socket on the daemon's port.
class ServerSocket {
public:
    // Binds on all local addresses, retrying once a second up to `attempts` times.
    explicit ServerSocket(int port, int attempts = 600);
    ~ServerSocket() = default;  // the descriptor lives until the process ends
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    // Next connection (close-on-exec); throws "accept() failed on port N".
    Socket* accept();
    // Waits for the next connection, then takes every connection the kernel
    // already holds (up to max) without waiting again, so a burst of clients
    // is taken in at the pace it arrives. Throws like accept when not even
    // one could be taken.
    void acceptWaiting(std::vector<Socket*>& taken, int max);
    // The backlog the socket listens with: the system's maximum.
    int getBacklog() const { return backlog; }
    static int systemBacklog();
    int getPort() const { return port; }
    int getFd() const { return fd; }

private:
    // One accept4 without waiting: the new Socket, or null with errno set.
    Socket* takeOne();

    int port;
    int fd;
    int backlog = 0;
};
