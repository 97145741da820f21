#include "daemon/Daemon.h"

int main(int argc, char** argv) {
    Daemon::Role role = Daemon::roleOf(argc > 0 ? argv[0] : "");
    if (role == Daemon::SERVER) return Daemon::runDaemon(argc, argv);
    return Daemon::runAccountTool(role, argc, argv, stdin, stdout);
}
