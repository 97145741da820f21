#pragma once
// A command session over SSL: wraps an accepted plain Socket, performs the
// server side of the handshake on its descriptor and then offers what a
// plain socket offers the command loop (getRawInputStream and write).
//
// One connection object is used by the command thread, which reads, and by
// every thread that sends message lines. Each library call on it runs under
// one lock, and the descriptor is non-blocking, so a reader waiting for the
// client never holds the lock: writers go on while the command thread waits.
#include <mutex>
#include <string>

#include "foundation/InputStream.h"
#include "sys/Socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class SSLSocket : public Socket {
public:
    // Takes plain's descriptor (plain then holds -1 and never closes it) and
    // performs the handshake. certFile names a PEM file with the certificate
    // (chain) and its key; an empty name means the internal credentials.
    // Throws an Exception on failure; the connection is then closed.
    SSLSocket(Socket* plain, const char* certFile);
    ~SSLSocket() override;

    int write(const void* bytes, int count) override;

    // Decrypted bytes that the library holds and the descriptor no longer shows.
    bool hasPendingData();

    // One read of decrypted bytes for SSLInputStream::fill.
    int readSome(char* into, int count);
    // The decrypted bytes there are now, without waiting: their count, 0 when
    // a whole record has not arrived yet, -1 at the end of the connection.
    int readNow(char* into, int count);

    // The file of the internal credentials: the configuration item
    // "SSLCredentialsFile" when it exists, else "ssl-internal.pem" in the
    // configuration directory.
    static std::string internalCredentialsFile();

    // Seconds the handshake may take, and each write may wait for the client.
    static int handshakeSeconds;
    static int writeSeconds;

private:
    SSL* ssl;
    std::mutex ioLock;
};

// The buffered reader of an SSLSocket: fill() reads decrypted bytes.
class SSLInputStream : public InputStream {
public:
    SSLInputStream(int fd, SSLSocket* owner);
    int fill() override;

private:
    SSLSocket* owner;
};
