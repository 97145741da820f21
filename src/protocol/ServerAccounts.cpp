// The account commands of the command loop: login, changePassword and
// newAccount, with the mail of a new account's password.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Accounts.h"
#include "protocol/Connections.h"
#include "protocol/LoginCheck.h"
#include "protocol/PasswordHash.h"
#include "protocol/Server.h"
#include "store/Store.h"
#include "sys/ToolRun.h"

namespace {

// Each wait for the mail program (input accepted, output line, exit).
constexpr int kHelperSeconds = 30;

// An optional String item; fallback when the configuration has none.
std::string optionalText(const char* item, const char* fallback) {
    if (theConfig == nullptr) return fallback;
    try {
        String* v = theConfig->getActiveValue(item);
        if (v != nullptr && !v->isEmpty()) return v->str();
    } catch (Exception* e) {
        delete e;
    }
    return fallback;
}

// Eight capital letters from the system's secure random source.
std::string newPassword() {
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw new Exception("Cannot make a password.");
        }
        got += static_cast<size_t>(n);
    }
    std::string pw;
    for (unsigned char b : bytes) {
        // Rejection-free mapping would favour some letters; 256 = 9*26 + 22, so
        // redraw the few values above the last full range.
        unsigned char v = b;
        while (v >= 234) {
            if (getrandom(&v, 1, 0) != 1) throw new Exception("Cannot make a password.");
        }
        pw += static_cast<char>('A' + v % 26);
    }
    explicit_bzero(bytes, sizeof bytes);
    return pw;
}

bool isReservedName(const char* name) {
    static const char* const reserved[] = {"CDinfos", "archive",  "bin",  "config",   "connects", "lineStr",
                                           "log",     "projects", "root", "sessions", "vlog"};
    for (const char* r : reserved)
        if (strcmp(name, r) == 0) return true;
    return strstr(name, ".log") != nullptr || strstr(name, ".vlog") != nullptr;
}

bool isInvalidName(const char* name) { return strpbrk(name, "-:/\\") != nullptr || strstr(name, "..") != nullptr; }

// An address that starts with "-" would be read as an option.
bool mailAddressUsable(const char* mail) { return mail[0] != '-' && mail[0] != '\0'; }

}  // namespace

void Server::cmdLogin() {
    if (argCount != 2) throw new Exception("error in command");
    if (options.protocol <= 2) {
        replyOk("LOGIN completed");
        return;
    }
    std::string hash;
    std::string account = LoginCheck::check(args[0], args[1], peerName.str(), hash);
    setText(user, account.c_str());
    if (passwordHash != unknownText) explicit_bzero(passwordHash, strlen(passwordHash));
    setText(passwordHash, hash.c_str());
    PasswordHash::wipe(hash);
    replyOk("LOGIN completed");
}

void Server::startAs(const std::string& peer, const std::string& account) {
    if (constructionFailed) return;
    continuesTrees = true;
    // The place among the connections is the caller's address's, as if the
    // caller had connected itself.
    Connections::part(peerName.str());
    peerName.set(peer.c_str());
    Connections::join(peerName.str());
    if (account.empty()) return;
    setText(user, account.c_str());
    // What a login leaves: the account and a password hash; the caller's
    // credentials were checked before this session existed, so there is none.
    setText(passwordHash, "-");
    processLog()->log(3, String::tmp->append("session of ")->append(account.c_str())->append(" started by the API"));
}

void Server::cmdChangePassword() {
    if (argCount != 1) throw new Exception("error in command");
    requireLogin();
    Accounts* accounts = Accounts::get();
    {
        // An account that is not in the file (a PAM login) cannot change its
        // password here; saying OK would claim a change that never happened.
        char hashOut[256], mailOut[256];
        if (accounts->getByID(user, hashOut, mailOut, sizeof hashOut) != 0) {
            explicit_bzero(hashOut, sizeof hashOut);
            throw new Exception("Unknown user.");
        }
        explicit_bzero(hashOut, sizeof hashOut);
    }
    std::string hash = PasswordHash::make(args[0]);
    accounts->setPassword(user, hash.c_str());
    PasswordHash::wipe(hash);
    replyOk("%s", "");
}

void Server::cmdNewAccount() {
    if (argCount != 2) throw new Exception("error in command");
    if (theConfig->getActiveBoolean("managedAccounts")) throw new Exception("Ask the admin for an account!");
    const char* name = args[0];
    const char* mail = args[1];
    if (isReservedName(name)) throw new Exception("reserved user name");
    if (isInvalidName(name)) throw new Exception("invalid user name");
    // Sessions left by an owner whose name folds into the same spool name
    // (a PAM user, an account removed since) must not pass to the new one.
    if (Store* store = Store::get(); store != nullptr && store->hasOwnerPart(Store::ownerPart(name)))
        throw new Exception("ID already in use.");
    // An address the mail would refuse is refused before the account exists,
    // so nothing is added (and rewritten away again) for it.
    if (!mailAddressUsable(mail)) {
        // A name in use is still told first, as when the account was added.
        char hashOut[256] = "", mailOut[256] = "";
        bool taken = false;
        try {
            taken = Accounts::get()->getByID(name, hashOut, mailOut, sizeof hashOut) == 0;
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
        }
        explicit_bzero(hashOut, sizeof hashOut);
        if (taken) throw new Exception("ID already in use.");
        throw new Exception(String::tmp->append("Sending an eMail to ")->append(mail)->append(" failed."));
    }
    std::string password = newPassword();
    std::string hash = PasswordHash::make(password.c_str());
    Accounts* accounts = Accounts::get();
    accounts->add(name, hash.c_str(), mail);
    try {
        mailPassword(name, mail, password.c_str());
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        PasswordHash::wipe(password);
        accounts->remove(name);
        throw new Exception(String::tmp->append("Sending an eMail to ")->append(mail)->append(" failed."));
    }
    PasswordHash::wipe(password);
    replyOk("added");
}

void Server::mailPassword(const char* name, const char* mail, const char* password) {
    if (!mailAddressUsable(mail)) throw new Exception("bad address");
    std::string program = optionalText("mailPath", "mail");
    std::string input = std::string("User: ") + Accounts::clean(name) + ", Password: " + password + "\n";
    ToolRun run({program, "-s", "Discweaver Account", mail});
    int status = run.run(
        input, [](const char* out) { processLog()->log(3, String::tmp->append("mail: ")->append(out)); },
        kHelperSeconds);
    PasswordHash::wipe(input);
    if (status != 0) throw new Exception("mail failed");
}
