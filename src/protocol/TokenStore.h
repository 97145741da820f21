#pragma once
// The API tokens users make for themselves: one line per token in a file
// of the log directory, holding only the token's SHA-256, never the token.
// The file has no state in memory; every operation reads it anew under the
// store's lock, and every change replaces it whole (mode 0600).
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

class TokenStore {
public:
    struct Entry {
        std::string user;
        std::string name;
        long long created = 0;
    };
    // Every token starts with this, so a token is told from a name at sight.
    static constexpr const char* kPrefix = "brn_";
    static constexpr size_t kMaxNameLength = 64;
    static constexpr size_t kMaxPerUser = 100;

    explicit TokenStore(std::string path);

    // A new token NAME of user, made at now; returns the token, which exists
    // in the clear only in what the caller does with it. Throws "invalid
    // token name", "token NAME already exists", "too many tokens".
    std::string create(const std::string& user, const std::string& name, time_t now);
    // The tokens of user, oldest first.
    std::vector<Entry> list(const std::string& user);
    // Throws "no token NAME" when user has none of that name, "invalid
    // token name" for a name no token can have.
    void revoke(const std::string& user, const std::string& name);
    // The user whose token this is; false when it is nobody's.
    bool find(const std::string& token, std::string& user);

    const std::string& getPath() const { return path; }

    // The hex SHA-256 of a token, the form the file keeps.
    static std::string hash(const std::string& token);
    // Letters, digits, ".", "_" and "-", at most kMaxNameLength, not
    // starting with kPrefix.
    static bool validName(const std::string& name);
    // The process-wide store: "api-tokens" in the configuration's logDir.
    static TokenStore current();

private:
    struct Record {
        std::string hash;
        long long created = 0;
        std::string name;
        std::string user;
    };
    std::vector<Record> readLocked();
    void writeLocked(const std::vector<Record>& records);

    std::string path;
    // One lock for every instance: all of them stand for the same file.
    static std::mutex lock;
};
