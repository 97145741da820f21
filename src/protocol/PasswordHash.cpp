/*
 * Hashes passwords with crypt and checks a typed password against a stored one. The stored text
 * picks the path in matches: a leading '$' means the whole string goes back to crypt as its
 * setting, eleven characters mean the old form made with legacySalt, and the rest is refused.
 * cryptWith turns each failure into an empty string, and both paths reject an empty hash before
 * they compare.
 */
#include "protocol/PasswordHash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "config/Config.h"
#include "foundation/Exception.h"

namespace {

const char* kDefaultLegacySalt = "q7";

// Differences are gathered in diff over the shorter length instead of stopping at the first one,
// so the time taken does not tell how many leading characters agree.
bool constantTimeEquals(const char* a, const char* b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    unsigned char diff = la == lb ? 0 : 1;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct CryptData {
    struct crypt_data data;
};

// crypt_r with a heap work area (it is 32 KB); "*"-style failures give "".
std::string cryptWith(const char* password, const char* setting) {
    auto work = std::make_unique<CryptData>();
    std::memset(&work->data, 0, sizeof work->data);
    const char* r = crypt_r(password, setting, &work->data);
    std::string result;
    if (r != nullptr && r[0] != '*') result = r;
    // The work area still holds data derived from the password. The compiler may not drop
    // explicit_bzero, as it could a memset just before the memory is freed.
    explicit_bzero(&work->data, sizeof work->data);
    return result;
}

}  // namespace

namespace PasswordHash {

std::string make(const char* password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null prefix picks the system's preferred method; null random bytes make
    // the library draw them from the system's secure source.
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr)
        throw new Exception("Cannot make a password salt.");
    std::string hash = cryptWith(password ? password : "", setting);
    if (hash.empty()) throw new Exception("Cannot hash the password.");
    return hash;
}

std::string legacy(const char* password, const char* salt) {
    std::string full = cryptWith(password ? password : "", salt);
    // Traditional crypt gives 13 characters, the salt's two first; cutting those leaves the 11
    // that matches tests for.
    if (full.size() < 2) return std::string();
    return full.substr(2);
}

bool matches(const char* password, const char* stored) {
    if (password == nullptr || stored == nullptr || stored[0] == '\0') return false;
    if (stored[0] == '$') {
        std::string again = cryptWith(password, stored);
        return !again.empty() && constantTimeEquals(again.c_str(), stored);
    }
    if (std::strlen(stored) == 11) {
        std::string old = legacy(password, legacySalt().c_str());
        return !old.empty() && constantTimeEquals(old.c_str(), stored);
    }
    return false;
}

std::string legacySalt() {
    if (theConfig == nullptr) return kDefaultLegacySalt;
    try {
        String* v = theConfig->getActiveValue("accountSalt");
        if (v != nullptr && v->length() >= 2) return std::string(v->c_str()).substr(0, 2);
    } catch (Exception* e) {
        delete e;  // the item is optional
    }
    return kDefaultLegacySalt;
}

void wipe(char* text) {
    if (text) explicit_bzero(text, std::strlen(text));
}

void wipe(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace PasswordHash
