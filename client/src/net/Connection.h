#pragma once
// One connection to the server: TCP with an optional TLS layer, buffered
// line and byte reading, and a time limit on every wait.
#include "net/Endpoint.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace discloom {

using Millis = std::chrono::milliseconds;

struct TlsOptions {
    bool enabled = false;
    std::string caFile;     // empty: the system's trust store
    bool insecure = false;  // no certificate check at all
};

class Connection {
public:
    // Connects within the time limit; throws ConnectionError.
    static std::unique_ptr<Connection> open(const Endpoint& ep, Millis timeout);
    // Wraps an already connected descriptor (tests use socket pairs).
    explicit Connection(int fd, std::string peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Performs the client side of the TLS handshake on this connection.
    void startTls(const TlsOptions& tls, const std::string& host, Millis timeout);
    bool isTls() const { return ssl_ != nullptr; }
    std::string tlsDescription() const;

    void writeAll(const void* data, std::size_t size, Millis timeout);
    void writeLine(const std::string& line, Millis timeout);  // appends '\n'

    // Reads one line (without its line end). Returns false when the time
    // limit passes first; partial data stays buffered. Throws
    // ConnectionError when the server closes the connection or a read fails.
    bool readLine(std::string& line, Millis timeout);
    // Reads exactly size bytes; throws on timeout or end of stream.
    void readExact(void* data, std::size_t size, Millis timeout);
    // Reads what is there, at most size bytes, waiting up to the time limit
    // for the first; 0 when the server closed the connection (an HTTP/1.0
    // answer without a length ends so). Throws on timeout or a failed read.
    std::size_t readSome(void* data, std::size_t size, Millis timeout);

    const std::string& peer() const { return peer_; }
    // Closes at once, dropping unsent data (used when the protocol is out of step).
    void abort();

    static constexpr std::size_t kMaxLineLength = 65536;

private:
    std::size_t fill(Millis timeout);  // 0 on timeout
    std::size_t rawRead(char* buf, std::size_t size, Millis timeout);
    void waitFor(short events, Millis timeout, const char* what);

    int fd_ = -1;
    std::string peer_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::vector<char> buf_;
    std::size_t rpos_ = 0, rend_ = 0;
    bool closed_ = false;  // the server ended the stream cleanly
};

}  // namespace discloom
