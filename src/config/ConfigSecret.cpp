// The editor password's stored form and the randomness it is made from;
// which items are secrets.
#include <crypt.h>
#include <strings.h>
#include <sys/random.h>
#include <cerrno>
#include <cstring>

#include <memory>

#include "config/Config.h"
#include "foundation/Exception.h"

// Fills all count bytes of out or throws; there is no partial result for the caller to handle.
void Config::randomBytes(unsigned char* out, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = getrandom(out + got, count - got, 0);
        // A signal can interrupt the call before a byte arrives, so that try is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw new Exception("getrandom() failed: %s", strerror(errno));
        // getrandom may deliver less than asked: with count 32 and a first result of 20, the next
        // pass asks for 12 bytes at out + 20.
        got += (size_t)n;
    }
}

std::string Config::hashPassword(const char* plain) {
    unsigned char salt[32];
    randomBytes(salt, sizeof salt);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null prefix picks the strongest method the system's crypt offers.
    if (!crypt_gensalt_rn(nullptr, 0, (const char*)salt, (int)sizeof salt, setting, (int)sizeof setting))
        throw new Exception("crypt_gensalt failed");
    // crypt_data is a large structure, so it goes on the heap instead of the thread's stack, and
    // it is zeroed before its first use.
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_rn(plain, setting, data.get(), (int)sizeof(crypt_data));
    // crypt reports a failure as null or as a string starting with '*'; neither may be stored as a
    // hash.
    if (!h || h[0] == '*') throw new Exception("crypt failed");
    return std::string(h);
}

// Returns 1 for a match, 0 for a mismatch and -1 when stored is not a hash crypt can use. The
// stored hash doubles as the setting, because it carries its method and salt at the front.
int Config::verifyPassword(const char* plain, const char* stored) {
    if (stored[0] != '$') return -1;
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_rn(plain, stored, data.get(), (int)sizeof(crypt_data));
    if (!h || h[0] == '*') return -1;  // not a setting crypt understands: a plain password
    return equalSecrets(h, stored) ? 1 : 0;
}

bool Config::isSecretItem(const char* name) {
    return strcasecmp(name, "password") == 0 || strcasecmp(name, "webhookSecret") == 0;
}

bool Config::equalSecrets(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la > lb ? la : lb;
    // Different lengths already leave a bit set: "ab" and "abc" give 2 ^ 3 = 1. The loop then runs
    // to the longer length without stopping at the first difference.
    unsigned diff = (unsigned)(la ^ lb);
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = i < la ? (unsigned char)a[i] : 0;
        unsigned char cb = i < lb ? (unsigned char)b[i] : 0;
        diff |= (unsigned)(ca ^ cb);
    }
    return diff == 0;
}
