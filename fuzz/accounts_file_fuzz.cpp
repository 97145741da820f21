// The accounts file ("id:hash:mail" lines). The first input line names the
// account that is looked up, changed and removed; the rest is the file.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "FuzzSupport.h"
#include "foundation/Exception.h"
#include "protocol/Accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzzsupport::quietLog(), true);
    (void)once;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::string id = input.substr(0, nl);
    id = id.substr(0, id.find('\0'));
    std::string file = nl == std::string::npos ? std::string() : input.substr(nl + 1);

    static const std::string path = fuzzsupport::scratchDir() + "/accounts";
    fuzzsupport::writeFile(path, file);
    Accounts accounts(path.c_str());

    char hash[64], mail[64];
    int found = accounts.getByID(id.c_str(), hash, mail, (int)sizeof hash);
    if (found == 0) {
        if (hash[sizeof hash - 1] != '\0' && strnlen(hash, sizeof hash) == sizeof hash) __builtin_trap();
        // Only the cheap traditional form: the cost of a "$" method comes
        // from the file itself, which the administrator writes.
        if (hash[0] != '$') {
            try {
                (void)accounts.checkPassword(id.c_str(), "fuzz");
            } catch (Exception* raw) {
                ExceptionPtr e(raw);
            }
        }
    }
    // Each change on its own: one that is refused (an ID already in use)
    // must not keep the others from running.
    auto attempt = [](const std::function<void()>& change) {
        try {
            change();
            return true;
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            return false;
        }
    };
    attempt([&] { accounts.setPassword(id.c_str(), "xyHash"); });
    attempt([&] { accounts.add((id + "+").c_str(), "ab01234567890", "a@b"); });
    bool removed = attempt([&] { accounts.remove(id.c_str()); });
    // A removed account stays removed (an ID that clean() does not change).
    if (removed && Accounts::clean(id.c_str()) == id && !id.empty() &&
        accounts.getByID(id.c_str(), hash, mail, (int)sizeof hash) == 0)
        __builtin_trap();
    return 0;
}
