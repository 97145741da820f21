/*
 * Keeps API tokens as text lines in one file and answers whose token a given string is. Creating
 * and revoking each read the whole file, change the records in memory and write them all back,
 * while listing and looking up only read. Each of these holds the shared lock from the read to its
 * last use of the records, so changes within the process cannot overwrite each other. Errors are
 * thrown as pointers to Exception, which the catching code has to delete.
 */
#include "protocol/TokenStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "config/Config.h"
#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"
#include "protocol/PasswordHash.h"

std::mutex TokenStore::lock;

namespace {

// In hex these are 64 digits, so a token with its four-character prefix is 68 characters long.
constexpr size_t kTokenBytes = 32;

std::string hex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Replaces whatever Exception the generator throws with one general message; the caught object is
// freed here because it was thrown by pointer.
void randomBytes(unsigned char* bytes, size_t count) {
    try {
        Config::randomBytes(bytes, count);
    } catch (Exception* raw) {
        delete raw;
        throw new Exception("Cannot make a token.");
    }
}

// A line break inside a user name would split its record in two. Bytes from 128 up pass, so UTF-8
// names are accepted.
bool hasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

// "HASH CREATED NAME USER": the user last, since an account name may hold
// blanks. False for a line that is none of these.
bool parseLine(const std::string& line, std::string& hash, long long& created, std::string& name, std::string& user) {
    size_t a = line.find(' ');
    // A SHA-256 digest is 64 hex digits, so the first blank must be at index 64; a line without
    // blanks fails here too.
    if (a != 64) return false;
    size_t b = line.find(' ', a + 1);
    if (b == std::string::npos) return false;
    size_t c = line.find(' ', b + 1);
    if (c == std::string::npos || c + 1 >= line.size()) return false;
    hash = line.substr(0, a);
    for (char ch : hash)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    std::string when = line.substr(a + 1, b - a - 1);
    // At most 18 digits always fit a long long, so stoll cannot throw for overflow; a sign is
    // refused as a non-digit.
    if (when.empty() || when.size() > 18 || when.find_first_not_of("0123456789") != std::string::npos) return false;
    created = std::stoll(when);
    name = line.substr(b + 1, c - b - 1);
    user = line.substr(c + 1);
    return TokenStore::validName(name);
}

}  // namespace

TokenStore::TokenStore(std::string p) : path(std::move(p)) {}

std::string TokenStore::hash(const std::string& token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw new Exception("SHA-256 digest not available");
    return hex(digest, len);
}

bool TokenStore::validName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    // A name starting like a token is refused, so a pasted token cannot become a name.
    if (name.compare(0, strlen(kPrefix), kPrefix) == 0) return false;
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

TokenStore TokenStore::current() {
    if (theConfig == nullptr) throw new Exception("no configuration");
    // Trailing slashes are dropped, but a lone "/" is kept.
    std::string dir = theConfig->getActiveValue("logDir")->str();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return TokenStore(dir + "/api-tokens");
}

// The caller must hold the lock. Lines that do not parse are left out, so the next write drops
// them from the file. A record counts only when its newline has been read.
std::vector<TokenStore::Record> TokenStore::readLocked() {
    std::vector<Record> records;
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "re"), fclose);
    if (!f) {
        // No file yet: nobody has a token.
        if (errno == ENOENT) return records;
        throw new Exception("Cannot open %s.", path.c_str());
    }
    std::string line;
    int c;
    while ((c = fgetc(f.get())) != EOF) {
        if (c != '\n') {
            // A line longer than any record is no record; keep it bounded.
            if (line.size() < 4096) line += static_cast<char>(c);
            continue;
        }
        Record r;
        if (parseLine(line, r.hash, r.created, r.name, r.user)) records.push_back(std::move(r));
        line.clear();
    }
    // fgetc returns EOF for a read error as well. Without this check a partial list would pass as
    // complete, and create or revoke would write it back, losing the remaining tokens.
    if (ferror(f.get())) throw new Exception("Cannot read %s.", path.c_str());
    return records;
}

void TokenStore::writeLocked(const std::vector<Record>& records) {
    std::string text;
    for (const Record& r : records)
        text += r.hash + " " + std::to_string(r.created) + " " + r.name + " " + r.user + "\n";
    AtomicFile::Options options;
    options.mode = 0600;
    options.forceMode = true;
    std::string error;
    if (!AtomicFile::write(path, text, options, &error))
        throw new Exception("Cannot write %s: %s", path.c_str(), error.c_str());
}

std::string TokenStore::create(const std::string& user, const std::string& name, time_t now) {
    if (!validName(name)) throw new Exception("invalid token name");
    if (user.empty() || hasControl(user)) throw new Exception("Not logged in.");
    // Held until the write is done, so two simultaneous calls cannot both pass the name and count
    // checks.
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Record> records = readLocked();
    size_t own = 0;
    for (const Record& r : records) {
        if (r.user != user) continue;
        if (r.name == name) throw new Exception("token %s already exists", name.c_str());
        own++;
    }
    // With 99 tokens the user gets one more; with 100 the call is refused. Other users' tokens do
    // not count.
    if (own >= kMaxPerUser) throw new Exception("too many tokens");
    unsigned char bytes[kTokenBytes];
    randomBytes(bytes, sizeof bytes);
    std::string token = kPrefix + hex(bytes, sizeof bytes);
    // Unlike a plain memset before the end of a buffer's use, explicit_bzero is not optimized
    // away.
    explicit_bzero(bytes, sizeof bytes);
    Record r;
    r.hash = hash(token);
    r.created = static_cast<long long>(now);
    r.name = name;
    r.user = user;
    // New records go to the end, which is what makes list return the oldest first.
    records.push_back(std::move(r));
    try {
        writeLocked(records);
    } catch (...) {
        // The caller never receives this token, so its text is wiped before the exception goes on.
        PasswordHash::wipe(token);
        throw;
    }
    return token;
}

std::vector<TokenStore::Entry> TokenStore::list(const std::string& user) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Entry> out;
    for (const Record& r : readLocked())
        if (r.user == user) out.push_back({r.user, r.name, r.created});
    return out;
}

void TokenStore::revoke(const std::string& user, const std::string& name) {
    // Not echoed: what has no name's shape may be a token typed by mistake,
    // and the error text is logged.
    if (!validName(name)) throw new Exception("invalid token name");
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Record> records = readLocked();
    // An unchanged size means nothing matched; the call then throws and leaves the file as it was.
    size_t before = records.size();
    std::erase_if(records, [&](const Record& r) { return r.user == user && r.name == name; });
    if (records.size() == before) throw new Exception(String::tmp->append("no token ")->append(name.c_str()));
    writeLocked(records);
}

bool TokenStore::find(const std::string& token, std::string& user) {
    // Only what has a token's shape is looked for: a stray header costs no
    // reading of the file.
    if (token.size() != strlen(kPrefix) + 2 * kTokenBytes || token.compare(0, strlen(kPrefix), kPrefix) != 0)
        return false;
    std::string wanted = hash(token);
    std::lock_guard<std::mutex> guard(lock);
    // The loop does not stop at a match, and user is set only by the first one; without a match it
    // keeps its old value. parseLine admits only 64-digit hashes, so comparing wanted.size() bytes
    // stays inside each record's hash.
    bool found = false;
    for (const Record& r : readLocked())
        // The same time for every record, whatever its first differing byte.
        if (CRYPTO_memcmp(r.hash.data(), wanted.data(), wanted.size()) == 0 && !found) {
            user = r.user;
            found = true;
        }
    return found;
}
