// Brnpasswd and Brnuseradd: set or add a password in the accounts file.
#include "protocol/AccountTool.h"
#include "daemon/Daemon.h"

int Daemon::runAccountTool(Role role, int argc, char** argv, FILE* in, FILE* out) {
    // Passwords of any length are read; the stored hash has no length limit.
    return AccountTool::run(role == USERADD_TOOL, argc, argv, in, out);
}
