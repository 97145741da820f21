#pragma once
// The accounts file: one line per account, "id:hash:mail". The file has no
// state in memory; every operation reads it anew under the accounts lock.
#include <mutex>
#include <string>

class Accounts {
public:
    explicit Accounts(const char* path);

    // 0 when found; hashOut and mailOut (size bytes each, size >= 20) get
    // fields 2 and 3 (cut to size-1 characters).
    int getByID(const char* id, char* hashOut, char* mailOut, int size);

    void add(const char* id, const char* hash, const char* mail);
    // Checks a plain password against the stored form; throws "Unknown user."
    // or "Invalid password.". Returns the stored hash.
    std::string checkPassword(const char* id, const char* password);
    void setPassword(const char* id, const char* hash);
    void remove(const char* id);

    const std::string& getPath() const { return path; }

    // The process-wide store. renew() makes a new one from the configuration
    // (start-up and after every reload); clear() drops it.
    static Accounts* get();
    static void renew();
    static void install(Accounts* accounts);
    static void clear();

    // ":" and line breaks become "_" so a record stays one line of three fields.
    static std::string clean(const char* text);

private:
    int getByIDLocked(const std::string& id, std::string& hash, std::string& mail);
    // Whether an account's sessions would have the same owner part as id's.
    bool sharesSessionsLocked(const std::string& id);
    void replaceRecord(const std::string& id, const std::string& newLine);

    std::string path;
    std::mutex lock;
};
