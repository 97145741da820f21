#pragma once
// The command protocol over one connection: greeting, commands and their
// one OK or ERR reply, with the message lines that come before it.
#include "net/Connection.h"
#include "protocol/Capabilities.h"
#include "protocol/ServerLine.h"

#include <functional>
#include <string>

namespace discloom {

struct Reply {
    bool ok = false;
    std::string text;
};

using LineHandler = std::function<void(const ServerLine&)>;
using TraceSink = std::function<void(const std::string&)>;

class ProtocolClient {
public:
    ProtocolClient(Connection& conn, Millis commandTimeout);

    void setTrace(TraceSink sink) { trace_ = std::move(sink); }
    Millis commandTimeout() const { return timeout_; }

    // Sends the greeting token ("BrnP", or "BrnPS" and the TLS handshake),
    // reads the server's name, capabilities and greeting text and its
    // admission reply. Throws ServerError when the server refuses.
    Capabilities greet(const TlsOptions& tls, const std::string& host);

    // Sends one line (a line feed is added).
    void send(const std::string& line);
    // Reads the next line; false when none came within the time limit.
    bool next(ServerLine& line, Millis timeout);

    // Sends a command and waits for its reply; message lines before the
    // reply go to onMessage. Each line must come within the time limit.
    Reply call(const std::string& line, const LineHandler& onMessage = {});
    Reply call(const std::string& line, const LineHandler& onMessage, Millis timeout);
    // Like call, but an ERR reply throws ServerError with the server's text.
    std::string expectOk(const std::string& line, const LineHandler& onMessage = {});

    // Waits for the reply of a command already sent.
    Reply awaitReply(const LineHandler& onMessage, Millis timeout);

    Connection& connection() { return conn_; }

private:
    Connection& conn_;
    Millis timeout_;
    TraceSink trace_;
    bool firstReply_ = true;
};

}  // namespace discloom
