// The accounts file ("id:hash:mail" lines). The first input line names the
// account that is looked up, changed and removed; the rest is the file.
#include <cstdint>
#include <cstring>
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
    try {
        accounts.setPassword(id.c_str(), "xyHash");
        accounts.add((id + "+").c_str(), "ab01234567890", "a@b");
        accounts.remove(id.c_str());
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
    }
    // A removed account stays removed (an ID that clean() does not change).
    if (Accounts::clean(id.c_str()) == id && !id.empty() &&
        accounts.getByID(id.c_str(), hash, mail, (int)sizeof hash) == 0)
        __builtin_trap();
    return 0;
}
