#pragma once
// One logged-in connection to the server as the subcommands use it.
#include "cli/Options.h"
#include "net/Connection.h"
#include "protocol/Capabilities.h"
#include "session/ProtocolClient.h"
#include "ui/Prompt.h"
#include "ui/Reporter.h"

#include <memory>
#include <string>
#include <vector>

namespace discloom {

class ClientSession {
public:
    ClientSession(const Options& options, Reporter& reporter, Terminal& terminal);
    ~ClientSession();

    // Connects, greets, announces the protocol and logs in when a user is
    // given. requireAccount: the command needs a login (anonymous use is
    // not enough).
    void open(bool requireAccount);
    // Sends quit and waits for its answer.
    void quit();
    // Ends without quit (the server is offline for this connection).
    void drop();

    ProtocolClient& proto() { return *proto_; }
    const Capabilities& caps() const { return caps_; }
    bool loggedIn() const { return loggedIn_; }

    // Sends a command that must be answered with OK; ERR throws ServerError
    // with what + the server's text.
    std::string ok(const std::string& word, const std::vector<std::string>& args, const std::string& what);
    std::string ok(const std::string& word, const std::vector<std::string>& args, const std::vector<bool>& exact,
                   const std::string& what);
    // Sends a command line and gathers the HINT lines it sends before its OK.
    std::vector<std::string> listing(const std::string& line, const std::string& what);

    // The password for the user: --password-file, DISCLOOM_PASSWORD or the prompt.
    std::string password(const std::string& prompt);

private:
    const Options& o_;
    Reporter& reporter_;
    Terminal& terminal_;
    std::unique_ptr<Connection> conn_;
    std::unique_ptr<ProtocolClient> proto_;
    Capabilities caps_;
    bool loggedIn_ = false;
};

// Resolves the server address from the option, DISCLOOM_SERVER or the default.
Endpoint serverEndpoint(const Options& o);

}  // namespace discloom
