#include "protocol/LoginCheck.h"

#include <pwd.h>

#include <cstring>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Accounts.h"
#include "protocol/LoginThrottle.h"
#include "protocol/PasswordHash.h"
#include "sys/ToolRun.h"

namespace {

// Each wait for the helper program (input accepted, output line, exit).
constexpr int kHelperSeconds = 30;

bool hasControl(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        if (*p < 32 || *p == 127) return true;
    return false;
}

}  // namespace

std::string LoginCheck::check(const char* name, const char* password, const std::string& address, std::string& hash) {
    // The identity is the account as stored, never the typed form that the
    // look-up folded into it: the typed ":x" would be the anonymous owner of x.
    std::string account = Accounts::clean(name);
    // Guesses from one address slow down after a few failures.
    if (theConfig == nullptr) throw new Exception("no configuration");
    LoginThrottle& throttle = LoginThrottle::logins();
    if (!throttle.waitTurn(address)) throw new ThrottledException("Too many failed logins; try again later.");
    try {
        if (theConfig->getActiveBoolean("PAM")) {
            // ":" leads only the anonymous owners' sessions.
            if (name[0] == ':') throw new Exception("Could not authenticate with PAM");
            pam(name, password);
            hash = PasswordHash::make(password);
            account = name;
        } else {
            hash = Accounts::get()->checkPassword(name, password);
        }
    } catch (...) {
        throttle.failedNow(address);
        throw;
    }
    return account;
}

bool LoginCheck::accountExists(const std::string& name) {
    if (theConfig == nullptr || name.empty()) return false;
    if (theConfig->getActiveBoolean("PAM")) {
        struct passwd entry, *found = nullptr;
        std::vector<char> buffer(16384);
        return name[0] != ':' && getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
               found != nullptr;
    }
    char hash[256], mail[256];
    bool exists = Accounts::get()->getByID(name.c_str(), hash, mail, sizeof hash) == 0;
    explicit_bzero(hash, sizeof hash);
    return exists;
}

void LoginCheck::pam(const char* name, const char* password) {
    Log* log = processLog();
    log->debug("PAM4Burnerd", String::tmp->append("<")->append(name)->append(">"));
    // The helper reads one line each: a line break inside either text would
    // shift what it takes as the user name and the password.
    if (hasControl(name) || hasControl(password) || name[0] == '\0')
        throw new Exception("Could not authenticate with PAM");
    std::string gate = theConfig->getActiveValue("rootGatePath")->str();
    std::string input = std::string(name) + "\n" + password + "\n";
    bool authenticated = false;
    ToolRun run({gate, "-pam"});
    int status = run.run(
        input,
        [&](const char* out) {
            log->log(3, out);
            if (strstr(out, "authenticated") != nullptr) authenticated = true;
        },
        kHelperSeconds);
    PasswordHash::wipe(input);
    if (status != 0 || !authenticated) throw new Exception("Could not authenticate with PAM");
}
