#include "protocol/SSLSocket.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

int SSLSocket::handshakeSeconds = 30;
int SSLSocket::writeSeconds = 60;

namespace {

std::mutex contextLock;
SSL_CTX* context = nullptr;

// The plain socket's descriptor is a protected member of another object;
// a pointer to member taken through a derived class reaches it.
struct FdAccess : Socket {
    static int& fdOf(Socket* s) {
        int Socket::*member = &FdAccess::fd;
        return s->*member;
    }
};

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the descriptor; false on timeout. timeoutMs < 0 waits without limit.
bool waitFor(int fd, short events, long long timeoutMs) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The internal credentials: one PEM text, a certificate block followed by a
// private-key block. The split is at the first "-\n-" (end of the one, start
// of the other).
void loadInternalCredentials(SSL_CTX* ctx, const std::string& text) {
    size_t at = text.find("-\n-");
    if (at == std::string::npos || at == 0) return;
    std::string cert = text.substr(0, at + 1);
    std::string key = text.substr(at + 2);
    std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())));
    if (certBio) {
        std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        if (x) SSL_CTX_use_certificate(ctx, x.get());
    }
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    if (keyBio) {
        std::unique_ptr<EVP_PKEY, KeyFree> k(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        if (k) SSL_CTX_use_PrivateKey(ctx, k.get());
    }
    OPENSSL_cleanse(key.data(), key.size());
}

std::string readFile(const std::string& path) {
    std::string text;
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "re"), fclose);
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    OPENSSL_cleanse(buf, sizeof buf);
    return text;
}

// The process's one context, made by the first SSL session; later sessions
// reuse it whatever certificate file they name.
SSL_CTX* sharedContext(const char* certFile) {
    std::lock_guard<std::mutex> guard(contextLock);
    if (context != nullptr) return context;
    OPENSSL_init_ssl(0, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw new Exception("SSL_CTX_new failed");
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A client that drops the connection without a close notification ends
    // the session like one that closes cleanly.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (certFile != nullptr && certFile[0] != '\0') {
        SSL_CTX_use_certificate_chain_file(ctx, certFile);
        SSL_CTX_use_PrivateKey_file(ctx, certFile, SSL_FILETYPE_PEM);
    } else {
        std::string text = readFile(SSLSocket::internalCredentialsFile());
        loadInternalCredentials(ctx, text);
        OPENSSL_cleanse(text.data(), text.size());
    }
    // Failures to load leave the context without credentials; every handshake
    // then fails and says so.
    ERR_clear_error();
    context = ctx;
    return context;
}

}  // namespace

std::string SSLSocket::internalCredentialsFile() {
    if (theConfig != nullptr) {
        try {
            String* v = theConfig->getActiveValue("SSLCredentialsFile");
            if (v != nullptr && !v->isEmpty()) return v->str();
        } catch (Exception* e) {
            delete e;  // the item is optional
        }
    }
    std::string dir = theConfig != nullptr ? theConfig->configDir.str() : std::string("/etc/Burnerd");
    if (dir.empty()) dir = "/etc/Burnerd";
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/ssl-internal.pem";
}

SSLSocket::SSLSocket(Socket* plain, const char* certFile) : Socket(), ssl(nullptr) {
    // From here on this object owns the descriptor: it is closed exactly once,
    // by this object's base part, and the plain socket skips its close.
    fd = plain->getFd();
    FdAccess::fdOf(plain) = -1;
    if (fd < 0) throw new Exception("SSL_set_fd failed");
    getPeerName();

    SSL_CTX* ctx = sharedContext(certFile);
    ssl = SSL_new(ctx);
    if (ssl == nullptr) throw new Exception("SSL_new failed");
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        throw new Exception("SSL_set_fd failed");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    long long deadline = nowMs() + handshakeSeconds * 1000LL;
    for (;;) {
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1) break;
        int e = SSL_get_error(ssl, r);
        long long left = deadline - nowMs();
        bool again = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left > 0 &&
                     waitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left);
        if (!again) {
            ERR_clear_error();
            SSL_free(ssl);
            ssl = nullptr;
            throw new Exception("SSL_accept failed (%d, %d)", r, e);
        }
    }
    rawIn = new SSLInputStream(fd, this);
}

SSLSocket::~SSLSocket() {
    // No close notification is sent; the base part then closes the
    // connection gently through the descriptor.
    if (ssl != nullptr) {
        std::lock_guard<std::mutex> guard(ioLock);
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

bool SSLSocket::hasPendingData() {
    std::lock_guard<std::mutex> guard(ioLock);
    return ssl != nullptr && SSL_pending(ssl) > 0;
}

int SSLSocket::readSome(char* into, int count) {
    if (count <= 0) return 0;
    for (;;) {
        int r, e;
        {
            std::lock_guard<std::mutex> guard(ioLock);
            ERR_clear_error();
            r = SSL_read(ssl, into, count);
            e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            ERR_clear_error();
        }
        if (r > 0) return r;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // Wait outside the lock, so that writers are not held up by a client
            // that sends nothing.
            waitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 1000);
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN || r == 0)
            throw new ConnectionEndedException(String::tmp->append("SSL connection error ")->append(e));
        if (e == SSL_ERROR_SYSCALL) return r;
        throw new Exception("SSL_read error %d", e);
    }
}

int SSLSocket::readNow(char* into, int count) {
    if (count <= 0) return 0;
    std::lock_guard<std::mutex> guard(ioLock);
    if (ssl == nullptr) return -1;
    ERR_clear_error();
    int r = SSL_read(ssl, into, count);
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    ERR_clear_error();
    if (r > 0) return r;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    return -1;
}

int SSLSocket::write(const void* bytes, int count) {
    const char* p = static_cast<const char*>(bytes);
    int written = 0;
    long long deadline = nowMs() + writeSeconds * 1000LL;
    while (written < count) {
        int r, e;
        {
            std::lock_guard<std::mutex> guard(ioLock);
            if (ssl == nullptr) return written;
            ERR_clear_error();
            r = SSL_write(ssl, p + written, count - written);
            e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            ERR_clear_error();
        }
        if (r > 0) {
            written += r;
            continue;
        }
        long long left = deadline - nowMs();
        if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) && left > 0) {
            waitFor(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, left < 1000 ? left : 1000);
            continue;
        }
        return written;
    }
    return written;
}

SSLInputStream::SSLInputStream(int fd, SSLSocket* o) : InputStream(fd, 16384), owner(o) {}

int SSLInputStream::fill() {
    if (readPos >= endPos) readPos = endPos = 0;
    if (endPos >= capacity) return 0;
    int n = owner->readSome(buffer + endPos, capacity - endPos);
    if (n > 0) endPos += n;
    return n;
}
