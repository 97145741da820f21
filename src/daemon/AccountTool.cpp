// Brnpasswd and Brnuseradd: set or add a password in the accounts file.
#include <cstring>
#include <memory>
#include <termios.h>
#include <unistd.h>

#include "daemon/Daemon.h"
#include "foundation/Exception.h"
#include "protocol/AccountTool.h"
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
    char line[20] = {};
    try {
        fprintf(out, role == PASSWD_TOOL ? "Enter new password for %s: " : "Enter password for %s: ", id);
        fflush(out);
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

        // The accounts file itself is the command protocol's (its seam).
        if (role == PASSWD_TOOL)
            AccountTool::setPassword(id, line);
        else
            AccountTool::addAccount(id, line);
        PasswordHash::wipe(line);
        return 0;
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        PasswordHash::wipe(line);
        fprintf(out, "%s\n", e->getMessage());
        return 1;
    }
}
