#include <openssl/crypto.h>

#include "daemon/Daemon.h"

int main(int argc, char** argv) {
    Daemon::Role role = Daemon::roleOf(argc > 0 ? argv[0] : "");
    if (role == Daemon::SERVER) {
        // Connection, webhook and hashing threads may still be inside OpenSSL
        // when a signal ends the daemon with exit(): OpenSSL's own clean-up
        // at exit would free what they use. The system frees it anyway.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        return Daemon::runDaemon(argc, argv);
    }
    return Daemon::runAccountTool(role, argc, argv, stdin, stdout);
}
