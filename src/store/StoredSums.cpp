#include "store/StoredSums.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace StoredSums {

namespace {

constexpr size_t kReadPiece = 1 << 20;
constexpr size_t kBackgroundPiece = 256 * 1024;
constexpr size_t kMaxQueued = 4096;
constexpr int kBackgroundNice = 10;

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* p, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};

    explicit Identity(const struct stat& st)
        : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct KeyHash {
    size_t operator()(const std::pair<dev_t, ino_t>& k) const {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.first) * 1000003ULL ^
                                               static_cast<unsigned long long>(k.second));
    }
};

struct Kept {
    Identity id;
    std::array<unsigned char, 32> digest;  // raw: a sixth of a hex string's room
    unsigned long long serial;
};

// Lives until the process ends: the background thread may still run while
// static objects are destroyed at exit.
struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::string> queue;
    bool busy = false;
    bool started = false;
    // Set at exit, before OpenSSL frees what a digest needs: the thread
    // leaves its file and hashes nothing more.
    std::atomic<bool> stopping{false};
    pid_t owner = 0;      // the process whose thread it is
    bool hooked = false;  // stopAtExit registered
    std::unordered_map<std::pair<dev_t, ino_t>, Kept, KeyHash> kept;
    std::deque<std::pair<std::pair<dev_t, ino_t>, unsigned long long>> order;  // oldest first
    unsigned long long serial = 0;
};

State& state() {
    static State* s = new State;
    return *s;
}

void keep(State& s, const Identity& id, const std::array<unsigned char, 32>& digest) {
    std::pair<dev_t, ino_t> key{id.dev, id.ino};
    unsigned long long serial = ++s.serial;
    s.kept.insert_or_assign(key, Kept{id, digest, serial});
    s.order.emplace_back(key, serial);
    while (s.order.size() > kMaxKept) {
        auto [oldKey, oldSerial] = s.order.front();
        s.order.pop_front();
        auto it = s.kept.find(oldKey);
        // A key hashed again since has a newer serial and stays.
        if (it != s.kept.end() && it->second.serial == oldSerial) s.kept.erase(it);
    }
}

// The SHA-256 of what fd reads to its end, through buffer.
bool digestOf(int fd, char* buffer, size_t size, std::array<unsigned char, 32>& out,
              const std::atomic<bool>* stop = nullptr) {
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    for (;;) {
        if (stop != nullptr && stop->load()) return false;
        ssize_t n = read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n)) != 1) return false;
    }
    unsigned len = 0;
    return EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

long long nanos(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

void hashOne(State& s, const std::string& path, char* buffer, size_t size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat before;
    if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        close(fd);
        return;
    }
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        long long wait = nanos(before.st_ctim) + kSettleNanos - nanos(now);
        if (wait <= 0) break;
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
    std::array<unsigned char, 32> digest;
    bool hashed = !s.stopping.load() && digestOf(fd, buffer, size, digest, &s.stopping);
    struct stat after;
    bool same = fstat(fd, &after) == 0 && Identity(before) == Identity(after);
    close(fd);
    if (!hashed || !same) return;
    std::lock_guard<std::mutex> guard(s.lock);
    keep(s, Identity(before), digest);
}

void run() {
    // Behind the uploads and burns that share the machine.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kBackgroundNice);
    State& s = state();
    // One buffer for the thread's life, so that hashing leaves no churn in
    // the daemon's memory.
    std::unique_ptr<char[]> buffer(new char[kBackgroundPiece]);
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        s.wake.wait(guard, [&] { return !s.queue.empty() || s.stopping.load(); });
        if (s.stopping.load()) return;
        std::string path = std::move(s.queue.front());
        s.queue.pop_front();
        s.busy = true;
        guard.unlock();
        try {
            hashOne(s, path, buffer.get(), kBackgroundPiece);
        } catch (const std::exception&) {
            // Out of memory for a sum: the burn hashes the file itself.
        }
        guard.lock();
        s.busy = false;
        s.idle.notify_all();
    }
}

// Runs at exit before OpenSSL's own clean-up, which was registered first:
// a digest running into that clean-up crashes the process.
void stopAtExit() {
    State& s = state();
    if (getpid() != s.owner) return;  // a forked child: the thread is not its
    std::unique_lock<std::mutex> guard(s.lock);
    s.stopping = true;
    s.wake.notify_all();
    s.idle.wait_for(guard, std::chrono::seconds(5), [&] { return !s.busy; });
}

}  // namespace

std::string hashDescriptor(int fd) {
    std::unique_ptr<char[]> buffer(new char[kReadPiece]);
    std::array<unsigned char, 32> digest;
    if (!digestOf(fd, buffer.get(), kReadPiece, digest)) return "";
    return hex(digest.data(), static_cast<unsigned>(digest.size()));
}

void submit(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.queue.size() >= kMaxQueued) return;
    if (s.stopping.load()) return;
    if (!s.started) {
        // OpenSSL registers its clean-up at exit when a digest first starts
        // it (OPENSSL_init_crypto with no options does nothing); ours,
        // registered after it, runs before it.
        if (!s.hooked) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            if (EVP_Digest("", 0, digest, &len, EVP_sha256(), nullptr) != 1 || std::atexit(stopAtExit) != 0) return;
            s.hooked = true;
            s.owner = getpid();
        }
        try {
            std::thread(run).detach();
        } catch (const std::exception&) {
            return;  // no thread: the burns hash the files themselves
        }
        s.started = true;
    }
    s.queue.push_back(path);
    s.wake.notify_one();
}

std::string lookup(const struct stat& st) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.kept.find({st.st_dev, st.st_ino});
    if (it == s.kept.end() || !(it->second.id == Identity(st))) return "";
    return hex(it->second.digest.data(), static_cast<unsigned>(it->second.digest.size()));
}

bool drain(int ms) {
    State& s = state();
    std::unique_lock<std::mutex> guard(s.lock);
    return s.idle.wait_for(guard, std::chrono::milliseconds(ms), [&] { return s.queue.empty() && !s.busy; });
}

}  // namespace StoredSums
