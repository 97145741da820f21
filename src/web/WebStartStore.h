#pragma once

#include <ctime>
#include <mutex>
#include <string>

// Parameters of a page form or query kept for the ".jnlp" file that Java
// Web Start fetches right afterwards (from the same address).
class WebStartStore {
public:
    // Keeps one argument element holding the whole decoded form text.
    void storePost(const std::string& decoded, const std::string& peer);
    // Waits (1 s steps, at most about 10 s) while arguments younger than
    // 10 seconds are stored, then keeps one argument per "&"-separated field
    // of the query.
    void storeQuery(const std::string& query, const std::string& peer);
    // Inserts the stored arguments before the first "<argument>" of page
    // when they came from peer less than 120 seconds ago. True when inserted.
    bool insertInto(std::string& page, const std::string& peer);

    // Seams for tests.
    void setClock(time_t (*clock)());
    void setSleep(void (*sleeper)());
    std::string getArguments();

    static WebStartStore& instance();
    // The arguments as they may be logged: values of fields whose name
    // speaks of a password or secret are replaced by "***".
    static std::string maskSecrets(const std::string& arguments);

private:
    time_t now() const { return clock ? clock() : time(nullptr); }

    std::mutex mutex;
    std::string arguments;
    std::string peer;
    time_t stored = 0;
    time_t (*clock)() = nullptr;
    void (*sleeper)() = nullptr;
};
