/*
 * Sends job events as signed JSON POSTs to the configured URLs. The registry's listener calls
 * onEvent() on the job's thread, where queue() builds and signs one body and appends a copy to the
 * queue of each receiver. Every receiver has its own thread in run(), which takes deliveries in
 * order and passes them to deliverWebhook() for the attempts and the pauses between them. The
 * mutex lock_ guards the queues, the refused list and the stop flag, and wake_ wakes both idle
 * senders and those pausing before a retry. stop() must run before the object goes away, and the
 * destructor sees to that.
 */
#include "web/Webhooks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "web/ApiJobs.h"

#include <nlohmann/json.hpp>

using Clock = std::chrono::steady_clock;

// Computes the HMAC-SHA256 of the exact body bytes, so a receiver has to check it before parsing
// or reformatting the JSON. The result is "sha256=" and 64 lower-case digits, 71 characters in
// all; a failed computation gives an empty string.
std::string webhookSignature(const std::string& secret, const std::string& body) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length))
        return "";
    static const char* kHex = "0123456789abcdef";
    std::string out = "sha256=";
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

namespace {

// The host is held without the brackets of a v6 address, the port as decimal text, and the path
// from its first slash on, query included.
struct Url {
    bool tls = false;
    std::string host, port, path;
};

// http://HOST[:PORT][/PATH] or https://...; HOST may be [v6 address].
bool parseUrl(const std::string& text, Url& url) {
    std::string rest;
    // The scheme is matched in lower case only. The output may be partly filled when the result is
    // false, so callers use it only after true.
    if (text.rfind("http://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("https://", 0) == 0) {
        url.tls = true;
        rest = text.substr(8);
    } else {
        return false;
    }
    // Host and path are copied unescaped into the request text, where a space or line break would
    // change its lines.
    for (unsigned char c : text)
        if (c <= 32 || c >= 127) return false;
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    url.path = slash == std::string::npos ? "/" : rest.substr(slash);
    // Credentials in the URL would end up in the log lines that name it.
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string port = url.tls ? "443" : "80";
    if (authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        url.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            // After the closing bracket only a port may follow: "[::1]:8080" gives host "::1" and
            // port "8080", while "[::1]x" is refused.
            if (after[0] != ':') return false;
            port = after.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    // At most five characters, all digits, keep the value at or below 99999, so stoi cannot
    // overflow before the range check.
    if (url.host.empty() || port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    int n = std::stoi(port);
    if (n < 1 || n > 65535) return false;
    url.port = port;
    return true;
}

// Milliseconds left, never negative: poll() takes a negative timeout as "wait forever", which
// would defeat the deadline.
int remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for the descriptor; false when the time is up.
bool waitFd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, remaining(deadline));
        // True also when only an error or hangup is reported; the caller's next operation on the
        // descriptor then brings the failure to light.
        if (n > 0) return true;
        if (n == 0) return false;
        // A signal only interrupts the wait; the next round computes the time left anew, so
        // signals do not extend the deadline.
        if (errno != EINTR) return false;
    }
}

// The addresses of a host within the time limit (a name server that does
// not answer must not hold the sender beyond it).
addrinfo* resolve(const Url& url, Clock::time_point deadline, std::string& error) {
    // On the heap: a lookup that can no longer be cancelled when the time
    // is up still writes its result here later, so it is left to do so.
    struct Lookup {
        // The request holds bare pointers to these strings and to the hints, so they have to live
        // in the same heap block as the request itself.
        std::string host, port;
        addrinfo hints{};
        gaicb request{};
    };
    auto* lookup = new Lookup{url.host, url.port};
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->port.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[1] = {&lookup->request};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
        delete lookup;
        error = std::string("cannot look up ") + url.host + ": " + gai_strerror(rc);
        return nullptr;
    }
    const gaicb* wait[1] = {&lookup->request};
    for (;;) {
        // The state is read again after each wait, since gai_suspend() can also return because of
        // a signal or its timeout.
        rc = gai_error(&lookup->request);
        if (rc != EAI_INPROGRESS) break;
        int left = remaining(deadline);
        if (left == 0) {
            error = "timed out looking up " + url.host;
            // Only a cancelled request is certain not to be written to any more, so only then is
            // its memory freed here.
            if (gai_cancel(&lookup->request) == EAI_CANCELED) delete lookup;
            // else: still running; its memory stays with it (see above).
            return nullptr;
        }
        // For example, 1500 ms left become 1 second and 500000000 nanoseconds.
        timespec ts{left / 1000, (left % 1000) * 1000000L};
        gai_suspend(wait, 1, &ts);
    }
    // The address list is an allocation of its own and outlives the lookup; on success the caller
    // releases it with freeaddrinfo().
    addrinfo* result = lookup->request.ar_result;
    delete lookup;
    if (rc != 0) {
        if (result) freeaddrinfo(result);
        error = std::string("cannot look up ") + url.host + ": " + gai_strerror(rc);
        return nullptr;
    }
    return result;
}

// Returns a connected, non-blocking descriptor that the caller must close, or -1 with the reason
// of the last address tried.
int connectTo(const Url& url, Clock::time_point deadline, std::string& error) {
    addrinfo* found = resolve(url, deadline, error);
    if (!found) return -1;
    int fd = -1;
    error = "no address";
    // The addresses are tried one after another against the same deadline, so one that never
    // answers can use up the time of those after it. Success leaves by break with the descriptor
    // open; a failed attempt closes it and sets -1 so that the loop goes on.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = strerror(errno);
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS && waitFd(fd, POLLOUT, deadline)) {
            int err = 0;
            socklen_t len = sizeof err;
            // A writable socket only says that the connection attempt has ended; SO_ERROR tells
            // whether it succeeded.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) break;
            error = strerror(err);
        } else {
            error = errno == EINPROGRESS ? "timed out connecting" : strerror(errno);
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// Reports the oldest queued error and empties the rest of the thread's OpenSSL queue, so that
// leftovers are not taken for the cause of a later failure.
std::string sslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "TLS failed";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The connection of one POST, plain or TLS.
struct Link {
    // Owned by the link from the moment it is set: the destructor closes it on each way out of
    // post(). SSL_set_fd() does not take it over, so SSL_free() leaves it open.
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Link() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }

    bool handshake(const Url& url, Clock::time_point deadline, std::string& error) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx || SSL_CTX_set_default_verify_paths(ctx) != 1) {
            error = sslError();
            return false;
        }
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // With SSL_VERIFY_PEER a certificate that fails the check ends the handshake, so no part
        // of the request is sent to that server.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            error = sslError();
            return false;
        }
        unsigned char ip[sizeof(in6_addr)];
        // An address is compared with the IP entries of the certificate and a name with its host
        // names, so the two need different calls. Both have to be set before SSL_connect().
        bool numeric = inet_pton(AF_INET, url.host.c_str(), ip) == 1 || inet_pton(AF_INET6, url.host.c_str(), ip) == 1;
        if (numeric ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1
                    : SSL_set1_host(ssl, url.host.c_str()) != 1) {
            error = "cannot check the certificate of " + url.host;
            return false;
        }
        // The server name extension carries host names only, so it is left out for a numeric
        // address.
        if (!numeric) SSL_set_tlsext_host_name(ssl, url.host.c_str());
        for (;;) {
            int r = SSL_connect(ssl);
            if (r == 1) return true;
            int e = SSL_get_error(ssl, r);
            // On the non-blocking socket SSL_connect() stops whenever it needs the network; the
            // error code says which direction to wait for before calling it again.
            if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                waitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                continue;
            // The verify result is consulted for the message because it names the certificate
            // problem more exactly than the general handshake error.
            long verify = SSL_get_verify_result(ssl);
            error = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? "timed out in the TLS handshake"
                    : verify != X509_V_OK
                        ? std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify)
                        : "TLS handshake failed: " + sslError();
            return false;
        }
    }

    bool send(const std::string& data, Clock::time_point deadline, std::string& error) {
        size_t done = 0;
        while (done < data.size()) {
            if (ssl) {
                size_t n = 0;
                // When OpenSSL asks for a retry, the same data must be offered again. That holds
                // here because done moves only after a success. TLS may also need to read in order
                // to write, hence the wait in either direction.
                int r = SSL_write_ex(ssl, data.data() + done, data.size() - done, &n);
                if (r == 1) {
                    done += n;
                    continue;
                }
                int e = SSL_get_error(ssl, r);
                if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                    waitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                    continue;
                error = "sending failed";
                return false;
            }
            // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise
            // SIGPIPE would by default end the whole process.
            ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(fd, POLLOUT, deadline)) continue;
            error = n < 0 && errno != EAGAIN ? std::string("sending failed: ") + strerror(errno) : "timed out sending";
            return false;
        }
        return true;
    }

    // Some bytes of the answer; 0 at its end, -1 on a failure or the time limit.
    long receive(char* buf, size_t size, Clock::time_point deadline) {
        for (;;) {
            if (ssl) {
                size_t n = 0;
                int r = SSL_read_ex(ssl, buf, size, &n);
                if (r == 1) return static_cast<long>(n);
                int e = SSL_get_error(ssl, r);
                // This is the orderly end announced by the peer's close message. A TLS connection
                // cut off without one counts as a failure and gives -1.
                if (e == SSL_ERROR_ZERO_RETURN) return 0;
                if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                    waitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                    continue;
                return -1;
            }
            ssize_t n = recv(fd, buf, size, 0);
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(fd, POLLIN, deadline)) continue;
            return -1;
        }
    }
};

}  // namespace

std::vector<std::string> webhookTargets(const std::string& value, std::vector<std::string>* refused) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < value.size()) {
        size_t start = value.find_first_not_of(" \t", pos);
        if (start == std::string::npos) break;
        size_t end = value.find_first_of(" \t", start);
        std::string one = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        pos = end == std::string::npos ? value.size() : end;
        Url url;
        if (parseUrl(one, url)) {
            bool seen = false;
            for (const auto& o : out) seen = seen || o == one;
            if (!seen) out.push_back(one);
        } else if (refused) {
            refused->push_back(one);
        }
    }
    return out;
}

bool HttpWebhookPoster::post(const std::string& target, const std::string& body, const std::string& signature,
                             int timeoutMs, std::string& error) {
    Url url;
    if (!parseUrl(target, url)) {
        error = "not an http:// or https:// URL";
        return false;
    }
    // One deadline covers lookup, connecting, handshake, sending and the answer; time spent in one
    // step is missing from the next.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Link link;
    link.fd = connectTo(url, deadline, error);
    if (link.fd < 0) return false;
    if (url.tls && !link.handshake(url, deadline, error)) return false;
    // Only a v6 address can still contain a colon after parsing. Its brackets were removed for the
    // lookup and have to return in the Host header, as in "[::1]:8080".
    bool v6 = url.host.find(':') != std::string::npos;
    std::string request =
        "POST " + url.path + " HTTP/1.0\r\nHost: " + (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port +
        "\r\nUser-Agent: Burnerd/" BURNERD_VERSION "\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nX-Burnerd-Signature: " + signature + "\r\n\r\n" + body;
    if (!link.send(request, deadline, error)) return false;
    // Only the status line matters.
    std::string answer;
    char buf[512];
    // Reading stops at the first line end, or once 1024 bytes have come without one, so an endless
    // answer cannot fill memory.
    while (answer.find('\n') == std::string::npos && answer.size() < 1024) {
        long n = link.receive(buf, sizeof buf, deadline);
        if (n < 0) {
            error = remaining(deadline) == 0 ? "no answer within " + std::to_string(timeoutMs / 1000) + " s"
                                             : "the answer failed";
            return false;
        }
        if (n == 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    // In "HTTP/1.1 200" the minor version is at index 7, the space at 8 and the status at 9 to 11,
    // which makes 12 characters the shortest usable answer.
    if (answer.size() < 12 || answer.compare(0, 7, "HTTP/1.") != 0 || answer[8] != ' ') {
        error = answer.empty() ? "closed without an answer" : "no HTTP answer";
        return false;
    }
    std::string status = answer.substr(9, 3);
    // Redirects are not followed: a 302 counts as a failed attempt just like a 404 or 500.
    if (status[0] != '2') {
        error = "answered " + status;
        return false;
    }
    return true;
}

bool deliverWebhook(WebhookPoster& poster, const std::string& url, const std::string& body,
                    const std::string& signature, const WebhookSchedule& schedule,
                    const std::function<bool(int ms)>& wait, std::string& lastError, int& attempts) {
    attempts = 0;
    // Each pause allows one more attempt. With pauses of 1000 and 5000 ms there are up to three
    // posts: waits follow the first and second, and the third failure finds i = 2 and gives up.
    // The kind of failure makes no difference, and a wait that returns false ends the attempts
    // early.
    for (size_t i = 0;; ++i) {
        ++attempts;
        lastError.clear();
        if (poster.post(url, body, signature, schedule.timeoutMs, lastError)) return true;
        if (i >= schedule.backoffMs.size() || !wait(schedule.backoffMs[i])) return false;
    }
}

Webhooks::Webhooks(std::function<Settings()> settings, std::unique_ptr<WebhookPoster> poster, WebhookSchedule schedule)
    : settings_(std::move(settings)), poster_(std::move(poster)), schedule_(std::move(schedule)) {}

Webhooks::~Webhooks() { stop(); }

void Webhooks::attach(JobRegistry& registry) {
    registry_ = &registry;
    // The listener captures this object, so it must stay alive until stop() has removed the
    // listener by the kept id.
    listener_ = registry.addListener([this](const JobRecord& job, const JobEvent& event) { onEvent(job, event); });
}

void Webhooks::onEvent(const JobRecord& job, const JobEvent& event) {
    // State changes and ends only: progress steps and lines would flood
    // the receivers.
    if (event.type != "state" && event.type != "end") return;
    // Called on the thread of the job: nothing may come back to it.
    try {
        // Both handlers are needed: the program's own errors are thrown as Exception pointers,
        // while library code throws std::exception objects.
        queue(job, event);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        processLog()->log(2, (std::string("webhooks: ") + e->getMessage()).c_str());
    } catch (const std::exception& e) {
        processLog()->log(2, (std::string("webhooks: ") + e.what()).c_str());
    }
}

void Webhooks::queue(const JobRecord& job, const JobEvent& event) {
    // Settings are fetched for each event, so a changed URL list or secret applies from the next
    // event on; deliveries already queued keep their signature.
    Settings now = settings_();
    std::vector<std::string> refused;
    std::vector<std::string> urls = webhookTargets(now.urls, &refused);
    if (urls.empty() && refused.empty()) return;
    Delivery d;
    nlohmann::json whole{{"job", ApiJobs::jobJson(job)}, {"event", ApiJobs::eventJson(event)}};
    // Without an event name of its own (as in the stream), the type says
    // whether it is a state change or the end.
    whole["event"]["type"] = event.type;
    // Invalid UTF-8, which a job's texts may contain, is replaced instead of making dump() throw
    // and losing the event. The signature below covers precisely this text.
    d.body = whole.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    d.signature = webhookSignature(now.secret, d.body);
    d.what = job.id + " " + (event.type == "end" ? "end" : event.state);

    std::vector<std::string> logLines;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Checked under the lock: once stop() has set the flag no receiver can be added, which
        // lets stop() walk the map without holding the lock.
        if (stopping_) return;
        for (const auto& r : refused) {
            bool logged = false;
            for (const auto& l : refusedLogged_) logged = logged || l == r;
            // Each refused text is logged once, not with every event. After 64 different ones
            // further texts are passed over silently, which bounds the list.
            if (!logged && refusedLogged_.size() < 64) {
                refusedLogged_.push_back(r);
                // The text may hold a password (user:pw@host) or any byte.
                std::string shown = r.find('@') != std::string::npos ? std::string("(one with an @)") : r;
                for (char& c : shown)
                    if ((unsigned char)c < 32 || (unsigned char)c >= 127) c = '?';
                logLines.push_back("webhook target \"" + shown + "\" ignored: not an http:// or https:// URL");
            }
        }
        for (const auto& url : urls) {
            auto it = receivers_.find(url);
            if (it == receivers_.end()) {
                // Receivers stay in the map after their URL leaves the settings, so earlier URLs
                // count toward this limit too.
                if (receivers_.size() >= kMaxReceivers) {
                    logLines.push_back("webhook " + url + ": more than " + std::to_string(kMaxReceivers) +
                                       " receivers, not sent");
                    continue;
                }
                auto r = std::make_unique<Receiver>();
                r->url = url;
                Receiver* raw = r.get();
                try {
                    // The new thread blocks on lock_ until this function releases it, and by then
                    // the receiver is in the map with its first delivery. The raw pointer stays
                    // valid because moving the unique_ptr does not move the Receiver. If no thread
                    // can be started, nothing is stored and the next event tries again.
                    raw->thread = std::thread([this, raw] { run(raw); });
                } catch (const std::system_error& e) {
                    logLines.push_back("webhook " + url + ": no sender thread (" + e.what() + "), not sent");
                    continue;
                }
                it = receivers_.emplace(url, std::move(r)).first;
            }
            Receiver& r = *it->second;
            // A full queue loses its oldest event, so a slow receiver still gets the latest
            // states.
            if (r.queue.size() >= kQueueLimit) {
                logLines.push_back("webhook " + url + ": queue full, dropped the event " + r.queue.front().what);
                r.queue.pop_front();
            }
            r.queue.push_back(d);
        }
    }
    // Senders and retry pauses share this condition variable, so waking just one could reach a
    // thread that has nothing to do.
    wake_.notify_all();
    // Logged after the lock is released, so that writing the log does not hold up the senders.
    for (const auto& l : logLines) processLog()->log(2, l.c_str());
}

bool Webhooks::waitMs(int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate looks at the stop flag alone, so a wake-up for a new event does not shorten a
    // retry pause, while stop() ends it at once.
    wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_; });
    return !stopping_;
}

void Webhooks::run(Receiver* r) {
    for (;;) {
        Delivery d;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || !r->queue.empty(); });
            // Stopping comes before the queue: deliveries still waiting are given up, not sent.
            if (stopping_) return;
            // Taken out under the lock but sent without it, so a slow receiver holds up neither
            // the jobs nor the other receivers. Its own later events wait until all attempts for
            // this one are over.
            d = r->queue.front();
            r->queue.pop_front();
        }
        std::string error;
        int attempts = 0;
        bool ok = deliverWebhook(
            *poster_, r->url, d.body, d.signature, schedule_, [this](int ms) { return waitMs(ms); }, error, attempts);
        if (ok) {
            processLog()->log(4, ("webhook " + r->url + ": sent " + d.what).c_str());
        } else {
            std::string line = "webhook " + r->url + ": " + d.what + " not delivered after " +
                               std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts") +
                               (error.empty() ? "" : ": " + error);
            processLog()->log(2, line.c_str());
        }
    }
}

// The listener goes first so that the registry stops passing events here, then the flag is set and
// the sleepers are woken. A second call does no harm: the registry pointer is null and the threads
// are no longer joinable.
void Webhooks::stop() {
    if (registry_) {
        registry_->removeListener(listener_);
        registry_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the lock, since the senders need it to see the flag. A post already under way
    // is not interrupted, so this can wait until its time limit runs out.
    for (auto& [url, r] : receivers_)
        if (r->thread.joinable()) r->thread.join();
}

void Webhooks::startForDaemon() {
    // Lives as long as the process: the registry's listener points at it.
    static Webhooks* hooks = [] {
        // The static initialiser runs once, so further calls add no second listener. While there
        // is no configuration the URL list is empty and queue() returns before building anything.
        auto* w = new Webhooks(
            [] {
                Settings s;
                if (theConfig) {
                    s.urls = theConfig->getActiveValue("webhookURLs")->str();
                    s.secret = theConfig->getActiveValue("webhookSecret")->str();
                }
                return s;
            },
            std::make_unique<HttpWebhookPoster>());
        w->attach(JobRegistry::instance());
        return w;
    }();
    (void)hooks;
}
