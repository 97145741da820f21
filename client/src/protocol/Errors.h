#pragma once
// Error kinds of the client. Each maps to its own exit status so that
// scripts can tell a refused request from a broken connection.
#include <stdexcept>
#include <string>

namespace discloom {

// Wrong use of the command line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server answered ERR (or a job failed); what() is the server's text.
struct ServerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server sent something that does not follow the protocol.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Connecting, TLS, reading or writing failed, or the server went silent.
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Trouble with local files, the terminal or the password source.
struct LocalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The user stopped the job (Ctrl-C).
struct Interrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum ExitCode {
    ExitOk = 0,
    ExitServer = 1,
    ExitUsage = 2,
    ExitConnection = 3,
    ExitLocal = 4,
    ExitInterrupted = 130,
};

// Shows a server line or name safely in an error message: control bytes
// escaped, long texts shortened.
std::string printable(const std::string& text, std::size_t max = 200);

}  // namespace discloom
