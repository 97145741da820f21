/*
 * Turns an ID from the command line and one typed line into a change of the accounts file. The
 * shorter run picks the role from the invocation name; the longer one prompts, reads the password
 * and calls addAccount or setPassword. Both of these install a new Accounts as the process-wide
 * store, replacing the one before, and pass it only the hash. Exceptions they throw end in run as
 * a message and status 1.
 */
#include "protocol/AccountTool.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/PasswordHash.h"

namespace {

bool endsWith(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    // The size test comes first because s.size() - n would wrap around for a shorter s.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Switches the terminal's echo off while the password is typed.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd(fd) {
        // When input is a pipe or file, active stays false and the destructor leaves the settings
        // alone.
        if (isatty(fd) && tcgetattr(fd, &saved) == 0) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~NoEcho() {
        if (active) tcsetattr(fd, TCSAFLUSH, &saved);
    }
    bool wasActive() const { return active; }

private:
    int fd;
    struct termios saved {};
    bool active = false;
};

// One line of any length (the line feed removed); false at end of input
// before a line.
bool readPassword(FILE* in, std::string& password) {
    password.clear();
    int c;
    bool any = false;
    // An empty line returns true with an empty password, as does a last line without its line
    // feed; only immediate end of input returns false.
    while ((c = fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        password += static_cast<char>(c);
    }
    return any;
}

}  // namespace

namespace AccountTool {

bool isAccountTool(const char* name) {
    std::string n(name ? name : "");
    return endsWith(n, "Brnpasswd") || endsWith(n, "Brnuseradd");
}

std::string accountsFile() {
    if (theConfig != nullptr && !theConfig->accountsFile.isEmpty()) return theConfig->accountsFile.str();
    std::string dir = getenv("CONFIGDIR") ? getenv("CONFIGDIR") : "/etc/Burnerd";
    // BurnerdConfig names a file and wins over CONFIGDIR: "/srv/b/conf" gives the directory
    // "/srv/b", so the result is "/srv/b/accounts".
    if (const char* file = getenv("BurnerdConfig")) {
        std::string f = file;
        while (f.size() > 1 && f.back() == '/') f.pop_back();
        size_t slash = f.rfind('/');
        dir = (slash == std::string::npos || slash == 0) ? "/" : f.substr(0, slash);
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir == "/" ? "/accounts" : dir + "/accounts";
}

std::string storedForm(const char* password) { return PasswordHash::make(password); }

void setPassword(const char* id, const char* password) {
    Accounts::install(new Accounts(accountsFile().c_str()));
    Accounts* accounts = Accounts::get();
    {
        // Saying nothing for an ID that is not in the file would look like success.
        char hash[256], mail[256];
        int found = accounts->getByID(id, hash, mail, sizeof hash);
        // Only the return value matters here, so the hash copy is wiped before the throw could
        // skip it.
        explicit_bzero(hash, sizeof hash);
        if (found != 0) throw new Exception("Unknown user.");
    }
    std::string hash = storedForm(password);
    accounts->setPassword(id, hash.c_str());
}

void addAccount(const char* id, const char* password) {
    Accounts::install(new Accounts(accountsFile().c_str()));
    std::string hash = storedForm(password);
    Accounts::get()->add(id, hash.c_str(), "");
}

int run(int argc, char** argv, FILE* in, FILE* out) {
    const char* name = argc > 0 && argv[0] ? argv[0] : "Brnpasswd";
    return run(endsWith(name, "Brnuseradd"), argc, argv, in, out);
}

int run(bool add, int argc, char** argv, FILE* in, FILE* out) {
    const char* name = argc > 0 && argv[0] ? argv[0] : (add ? "Brnuseradd" : "Brnpasswd");
    if (argc < 2 || argv[1] == nullptr) {
        fprintf(out, "Usage: %s <userid>\n", name);
        return 1;
    }
    const char* id = argv[1];
    fprintf(out, add ? "Enter password for %s: " : "Enter new password for %s: ", id);
    // The prompt has no line feed, so without the flush it could stay in the buffer while the user
    // waits.
    fflush(out);
    std::string password;
    bool got;
    {
        // The block ends the echo guard before any later message or return; the line feed stands
        // in for the user's unechoed Enter.
        NoEcho quiet(fileno(in));
        got = readPassword(in, password);
        if (quiet.wasActive()) fputc('\n', out);
    }
    if (!got) {
        fprintf(out, "No password given.\n");
        return 1;
    }
    try {
        if (add)
            addAccount(id, password.c_str());
        else
            setPassword(id, password.c_str());
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        PasswordHash::wipe(password);
        fprintf(out, "%s\n", e->getMessage());
        return 1;
    }
    PasswordHash::wipe(password);
    return 0;
}

}  // namespace AccountTool
