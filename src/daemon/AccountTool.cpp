// Brnpasswd and Brnuseradd: set or add a password in the accounts file.
#include <cstring>
#include <memory>
#include <termios.h>
#include <unistd.h>

#include "config/Config.h"
#include "daemon/Daemon.h"
#include "foundation/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/PasswordHash.h"

namespace {

// Switches the terminal's echo off while the password is typed.
class EchoOff {
public:
    explicit EchoOff(FILE* in) : fd(fileno(in))
    {
        if (fd >= 0 && isatty(fd) && tcgetattr(fd, &saved) == 0) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~(tcflag_t)ECHO;
            active = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff()
    {
        if (active)
            tcsetattr(fd, TCSAFLUSH, &saved);
    }
    bool wasActive() const { return active; }
private:
    int fd;
    struct termios saved {};
    bool active = false;
};

}  // namespace

int Daemon::runAccountTool(Role role, int argc, char** argv, FILE* in, FILE* out)
{
    const char* self = argc > 0 ? argv[0] : "Brnpasswd";
    if (argc < 2) {
        fprintf(out, "Usage: %s <userid>\n", self);
        return 1;
    }
    const char* id = argv[1];
    try {
        fprintf(out, role == PASSWD_TOOL ? "Enter new password for %s: " : "Enter password for %s: ", id);
        fflush(out);
        char line[20];
        bool got;
        bool echoWasOff;
        {
            EchoOff quiet(in);
            got = fgets(line, sizeof line, in) != nullptr;
            echoWasOff = quiet.wasActive();
        }
        if (echoWasOff)
            fprintf(out, "\n");
        if (!got)
            throw new Exception("No password given.");
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n') {
            line[--n] = '\0';
        } else if (!feof(in)) {
            // More than fits: refuse rather than store a cut password.
            PasswordHash::wipe(line);
            throw new Exception("Password too long (at most 18 characters).");
        }

        if (!theConfig)
            theConfig = new Config();
        String none("");
        theConfig->load(&none);
        Accounts::install(new Accounts(theConfig->accountsFile.c_str()));
        std::string hash = PasswordHash::make(line);
        PasswordHash::wipe(line);
        if (role == PASSWD_TOOL) {
            // Setting the password of an account that does not exist would
            // change nothing; say so instead of reporting success.
            char oldHash[256], mail[256];
            if (Accounts::get()->getByID(id, oldHash, mail, (int)sizeof oldHash) != 0)
                throw new Exception("Unknown user.");
            Accounts::get()->setPassword(id, hash.c_str());
        }
        else
            Accounts::get()->add(id, hash.c_str(), "");
        return 0;
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        fprintf(out, "%s\n", e->getMessage());
        return 1;
    }
}
