/*
 * Opens a TCP connection to the server, can put TLS on it, and moves lines and binary data over it
 * under time limits. The socket does not block: reads and writes are tried first and wait in poll
 * only when they cannot go on, up to a deadline fixed when the method starts. readLine, readExact
 * and readSome share one buffer, whose unread part lies between rpos_ and rend_, so lines and
 * binary data may follow each other without loss. startTls belongs after open and before the first
 * data that is to be encrypted. Failures are reported as exceptions.
 */
#include "net/Connection.h"

#include "protocol/Errors.h"
#include "session/Interrupt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace discloom {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the time left in the form poll wants. It is never negative, since poll takes a negative
// timeout as "wait forever"; a deadline that has passed gives 0, and a very distant one is cut to
// the largest int.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Takes the queued OpenSSL errors of this thread and joins them with "; ". The queue is emptied on
// purpose, because SSL_get_error also looks at it and an old entry would distort the next result.
// Returns an empty string when nothing is queued.
std::string sslErrors() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// Lets a unique_ptr free the address list on each way out of open(), exceptions included.
struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

bool isIpAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// Takes over fd, which the destructor closes. Non-blocking mode is set here as well because the
// read and write loops count on EAGAIN instead of a blocked call. The buffer starts at 16384 bytes
// and fill() enlarges it when needed.
Connection::Connection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)), buf_(16384) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// The socket is closed last because SSL_shutdown still writes to it. After abort() ssl_ is null
// and fd_ is -1, so only the context is left to free.
Connection::~Connection() {
    if (ssl_) {
        // Tell the server the session ends on purpose (one try, no waiting).
        if (fd_ >= 0 && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

// Tries the addresses of the host in turn and returns the first connection that succeeds, still
// without TLS. One deadline covers them together, and it starts before the name lookup, so a slow
// lookup leaves less time for connecting.
std::unique_ptr<Connection> Connection::open(const Endpoint& ep, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    std::string port = std::to_string(ep.port);
    int rc = getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &raw);
    if (rc != 0) throw ConnectionError("cannot find the server " + ep.host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

    // Holds the reason the latest address failed; it is reported only when the list is used up.
    std::string lastError = "no address";
    for (addrinfo* a = list.get(); a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // The object owns the socket from here on, so the continue and throw statements below also
        // close it.
        auto conn = std::make_unique<Connection>(fd, ep.display());
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on and
            // poll reports its end.
            if (errno != EINPROGRESS) {
                lastError = std::strerror(errno);
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            int n;
            // A signal breaks off poll. If interruptCount() shows a request to stop, the attempt
            // ends; otherwise the wait resumes with the time that is left.
            do {
                n = ::poll(&p, 1, remainingMs(deadline));
                if (n < 0 && errno == EINTR && interruptCount() > 0)
                    throw Interrupted("interrupted while connecting to " + ep.display());
            } while (n < 0 && errno == EINTR);
            // The deadline is shared, so there would be no time for the next address either.
            if (n == 0) throw ConnectionError("timed out connecting to " + ep.display());
            int err = 0;
            socklen_t len = sizeof err;
            // A writable socket only says that the attempt is over; SO_ERROR tells whether it
            // worked.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (n < 0 || err != 0) {
                lastError = std::strerror(n < 0 ? errno : err);
                continue;
            }
        }
        int one = 1;
        // Keepalive lets the system notice a dead peer during long silences, and TCP_NODELAY sends
        // short command lines at once instead of holding them back to be merged.
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return conn;
    }
    throw ConnectionError("cannot connect to " + ep.display() + ": " + lastError);
}

// Waits until the socket is ready or has an error, which the caller's next read or write then
// reports. Running out of time throws; what is the middle of that message, as in "timed out
// sending to" and the peer. A signal only resumes the wait with the remaining time.
void Connection::waitFor(short events, Millis timeout, const char* what) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{fd_, events, 0};
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) return;
        if (n == 0) throw ConnectionError(std::string("timed out ") + what + " " + peer_);
        if (errno != EINTR) throw ConnectionError(std::string("poll failed: ") + std::strerror(errno));
    }
}

// Performs the TLS handshake on the connected socket. host is the name or address the certificate
// must match. If this throws, ssl_ and ctx_ stay set and the destructor frees them.
void Connection::startTls(const TlsOptions& tls, const std::string& host, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw ConnectionError("cannot set up TLS: " + sslErrors());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (tls.insecure) {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        // A given file takes the place of the system's store and is not added to it.
        if (!tls.caFile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx_, tls.caFile.c_str(), nullptr) != 1)
                throw LocalError("cannot load the certificate file " + tls.caFile + ": " + sslErrors());
        } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
            throw LocalError("cannot load the system's certificate store: " + sslErrors());
        }
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) throw ConnectionError("cannot set up TLS: " + sslErrors());
    // SSL_VERIFY_PEER checks the certificate's chain but not whom it was issued to, so the
    // expected host is set separately, before the handshake. Addresses and names are matched
    // against different entries of a certificate and need different calls.
    if (!tls.insecure) {
        if (isIpAddress(host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1)
                throw ConnectionError("cannot check the certificate for " + host);
        } else if (SSL_set1_host(ssl_, host.c_str()) != 1) {
            throw ConnectionError("cannot check the certificate for " + host);
        }
    }
    // The server name extension carries host names only, so a literal address is not sent.
    if (!isIpAddress(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());

    for (;;) {
        int r = SSL_connect(ssl_);
        if (r == 1) break;
        int e = SSL_get_error(ssl_, r);
        // OpenSSL needs the socket to become readable or writable first; the same call is then
        // repeated and continues the handshake.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, Millis(remainingMs(deadline)),
                    "during the TLS handshake with");
            continue;
        }
        // Asked before the error queue because a refused certificate also shows up as a general
        // handshake failure, and this result gives the precise reason.
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK)
            throw ConnectionError(std::string("the server's certificate is not trusted: ") +
                                  X509_verify_cert_error_string(verify) +
                                  " (use --ca FILE with the server's certificate, or --insecure)");
        std::string detail = sslErrors();
        throw ConnectionError("TLS handshake with " + peer_ + " failed" + (detail.empty() ? "" : ": " + detail));
    }
}

std::string Connection::tlsDescription() const {
    if (!ssl_) return "plain";
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

// Sends the whole block or throws; one deadline covers all of it, however many partial writes it
// takes. After an exception part of the data may already be on its way.
void Connection::writeAll(const void* data, std::size_t size, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (ssl_) {
            std::size_t written = 0;
            int r = SSL_write_ex(ssl_, p, size, &written);
            if (r == 1) {
                p += written;
                size -= written;
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            // p and size stay as they are on this path, since OpenSSL expects an interrupted write
            // to be repeated with the same arguments. A write may also have to wait for incoming
            // data.
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, Millis(remainingMs(deadline)), "sending to");
                continue;
            }
            throw ConnectionError("sending to " + peer_ + " failed: " + sslErrors());
        }
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the program; this way it is an ordinary error.
        ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitFor(POLLOUT, Millis(remainingMs(deadline)), "sending to");
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        throw ConnectionError("sending to " + peer_ + " failed: " + std::strerror(errno));
    }
}

// The newline is joined to the line first so both go out in one write. A newline inside line would
// reach the server as two lines.
void Connection::writeLine(const std::string& line, Millis timeout) {
    std::string l = line + "\n";
    writeAll(l.data(), l.size(), timeout);
}

// Returns at least one byte, or 0 when the time is up; the end of the connection is an exception.
// Reading comes before polling because OpenSSL may already hold decrypted bytes that poll cannot
// see, and so that a timeout of 0 still fetches what has arrived.
std::size_t Connection::rawRead(char* buf, std::size_t size, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (ssl_) {
            std::size_t got = 0;
            int r = SSL_read_ex(ssl_, buf, size, &got);
            if (r == 1) return got;
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                int left = remainingMs(deadline);
                pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
                int n = ::poll(&p, 1, left);
                if (n == 0) return 0;
                if (n < 0 && errno != EINTR) throw ConnectionError(std::string("poll failed: ") + std::strerror(errno));
                continue;
            }
            // The server ended TLS in an orderly way. Only this and the plain end of stream below
            // set closed_; a broken connection leaves it false, which lets readSome tell the two
            // apart.
            if (e == SSL_ERROR_ZERO_RETURN) {
                closed_ = true;
                throw ConnectionError("the server closed the connection");
            }
            std::string detail = sslErrors();
            throw ConnectionError("the connection to the server ended" + (detail.empty() ? "" : ": " + detail));
        }
        ssize_t n = ::recv(fd_, buf, size, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            closed_ = true;
            throw ConnectionError("the server closed the connection");
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw ConnectionError("reading from " + peer_ + " failed: " + std::strerror(errno));
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r == 0) return 0;
        if (r < 0 && errno != EINTR) throw ConnectionError(std::string("poll failed: ") + std::strerror(errno));
    }
}

// Adds what rawRead delivers behind the unread bytes and returns its count, 0 on a timeout. Unread
// data may move to the front, so positions in buf_ held by a caller are no longer valid
// afterwards.
std::size_t Connection::fill(Millis timeout) {
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    // No room is left at the end. With 16384 bytes and rpos_ at 16000, the 384 unread bytes move
    // to the front and 16000 become free; if nothing has been read yet, the buffer doubles.
    if (rend_ == buf_.size()) {
        if (rpos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + rpos_, rend_ - rpos_);
            rend_ -= rpos_;
            rpos_ = 0;
        } else {
            buf_.resize(buf_.size() * 2);
        }
    }
    std::size_t n = rawRead(buf_.data() + rend_, buf_.size() - rend_, timeout);
    rend_ += n;
    return n;
}

// Returns true with the next line, without its newline and a carriage return before it. On a
// timeout it returns false and the partial line stays in the buffer for the next call.
bool Connection::readLine(std::string& line, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    std::size_t scanned = rpos_;
    for (;;) {
        for (std::size_t i = scanned; i < rend_; ++i) {
            if (buf_[i] == '\n') {
                line.assign(buf_.data() + rpos_, i - rpos_);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                rpos_ = i + 1;
                return true;
            }
        }
        // Checked before reading more, so that a line without an end cannot make the buffer grow
        // without limit.
        if (rend_ - rpos_ > kMaxLineLength)
            throw ProtocolError("the server sent a line longer than " + std::to_string(kMaxLineLength) + " bytes");
        // Kept relative to rpos_ because fill() may move the data; the search then resumes at the
        // new bytes instead of starting over.
        std::size_t offset = rend_ - rpos_;
        int left = remainingMs(deadline);
        // With a timeout of 0 the remaining time is 0 from the start, yet one fill() is still made
        // to pick up waiting data.
        if (left == 0 && timeout.count() > 0) return false;
        if (fill(Millis(left)) == 0) return false;
        scanned = rpos_ + offset;
    }
}

// Fills data completely, first from the buffer and then from the socket. Bytes copied before an
// exception are gone from the buffer, so a block that timed out cannot be read again.
void Connection::readExact(void* data, std::size_t size, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    char* out = static_cast<char*>(data);
    while (size > 0) {
        if (rpos_ < rend_) {
            std::size_t n = std::min(size, rend_ - rpos_);
            std::memcpy(out, buf_.data() + rpos_, n);
            rpos_ += n;
            out += n;
            size -= n;
            continue;
        }
        if (fill(Millis(remainingMs(deadline))) == 0) throw ConnectionError("timed out waiting for data from " + peer_);
    }
}

// Returns what is at hand, up to size bytes, and waits only when the buffer is empty. For a size
// above zero, 0 means that the server closed the connection in an orderly way; timeouts and broken
// connections throw.
std::size_t Connection::readSome(void* data, std::size_t size, Millis timeout) {
    if (rpos_ == rend_) {
        if (closed_) return 0;
        try {
            if (fill(timeout) == 0) throw ConnectionError("timed out waiting for data from " + peer_);
        } catch (const ConnectionError&) {
            if (closed_) return 0;
            throw;
        }
    }
    std::size_t n = std::min(size, rend_ - rpos_);
    std::memcpy(data, buf_.data() + rpos_, n);
    rpos_ += n;
    return n;
}

// Ends the connection at once, without the TLS farewell the destructor sends. A linger time of 0
// makes close drop unsent data and reset the connection.
void Connection::abort() {
    if (fd_ < 0) return;
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ::close(fd_);
    // Marks the socket as closed, so that a second abort() returns early and the destructor does
    // not close a number the system may have reused.
    fd_ = -1;
}

}  // namespace discloom
