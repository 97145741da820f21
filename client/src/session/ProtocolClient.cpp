/*
 * Runs a line-based command protocol over a Connection that it borrows. The exchange opens with
 * greet, which sends the opening token, switches to TLS if asked, and gathers the server's lines
 * into Capabilities. After that, call and expectOk send one command and leave the waiting to
 * awaitReply, which hands message lines to the handler until an OK or ERR line ends the exchange.
 * Replies carry no tag that ties them to a command, so each must be read before the next command
 * is sent.
 */
#include "session/ProtocolClient.h"

#include "protocol/Command.h"
#include "protocol/Errors.h"
#include "session/Interrupt.h"

#include <chrono>

namespace discloom {

ProtocolClient::ProtocolClient(Connection& conn, Millis commandTimeout) : conn_(conn), timeout_(commandTimeout) {}

void ProtocolClient::send(const std::string& line) {
    // Only the masked form of the line reaches the trace; the connection gets the line itself.
    if (trace_) trace_("-> " + printable(maskedForTrace(line), 400));
    conn_.writeLine(line, timeout_);
}

bool ProtocolClient::next(ServerLine& line, Millis timeout) {
    std::string raw;
    if (!conn_.readLine(raw, timeout)) return false;
    if (trace_) trace_("<- " + printable(raw, 400));
    line = parseServerLine(raw);
    return true;
}

Capabilities ProtocolClient::greet(const TlsOptions& tls, const std::string& host) {
    if (tls.enabled) {
        send("BrnPS");
        std::string answer;
        // Read directly instead of through next, because this answer is compared as raw text and
        // is not handed to parseServerLine.
        if (!conn_.readLine(answer, timeout_)) throw ConnectionError("timed out waiting for the server's TLS answer");
        if (trace_) trace_("<- " + printable(answer));
        if (answer == "SSL: not available")
            throw ConnectionError(
                "the server does not offer TLS; not continuing without encryption "
                "(leave out --ssl to connect in the clear)");
        if (answer != "SSL: JRE" && answer != "SSL: internal")
            throw ProtocolError("unexpected answer to the TLS request: \"" + printable(answer) + "\"");
        conn_.startTls(tls, host, timeout_);
        if (trace_) trace_("TLS: " + conn_.tlsDescription());
    } else {
        send("BrnP");
    }

    Capabilities caps;
    // While first is true, an Info line is taken as the server's name; later Info lines are
    // greeting text. An Ok or Hint line that arrives before the name is a protocol error.
    bool first = true;
    for (;;) {
        ServerLine line;
        if (!next(line, timeout_)) throw ConnectionError("timed out waiting for the server's greeting");
        if (line.kind == ServerLine::Kind::Ok) {
            if (first) throw ProtocolError("the server's greeting lacks its name");
            return caps;
        }
        if (line.kind == ServerLine::Kind::Err)
            throw ServerError(line.text.empty() ? "the server refused the connection" : line.text);
        if (line.kind == ServerLine::Kind::Info) {
            if (first)
                caps.serverName = line.text;
            else
                caps.greeting.push_back(line.text);
        } else if (line.kind == ServerLine::Kind::Hint) {
            if (first) throw ProtocolError("the server's greeting lacks its name");
            caps.apply(line.text);
        } else {
            throw ProtocolError("unexpected line in the server's greeting: \"" + printable(line.text) + "\"");
        }
        first = false;
    }
}

Reply ProtocolClient::awaitReply(const LineHandler& onMessage, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ServerLine line;
        // Short slices, so Ctrl-C is noticed while the server works.
        if (!next(line, Millis(250))) {
            // Checked only when a slice passes without a line. The reply is still outstanding when
            // this throws, so a further command on this connection could read the wrong answer.
            if (interruptCount() > 0) throw Interrupted("interrupted");
            if (std::chrono::steady_clock::now() >= deadline)
                throw ConnectionError("timed out waiting for the server's answer");
            continue;
        }
        // Every line restarts the limit: with 30 seconds allowed, a message after 20 seconds moves
        // the deadline to 50.
        deadline = std::chrono::steady_clock::now() + timeout;
        if (line.isReply()) {
            // The line feed after the greeting token may reach the command
            // loop as an empty command; its refusal is not ours.
            bool first = firstReply_;
            // Cleared by the first reply whatever it says, so a later "empty command" error does
            // reach the caller.
            firstReply_ = false;
            if (first && line.kind == ServerLine::Kind::Err && line.text == "empty command") continue;
            return Reply{line.kind == ServerLine::Kind::Ok, line.text};
        }
        if (onMessage) onMessage(line);
    }
}

Reply ProtocolClient::call(const std::string& line, const LineHandler& onMessage) {
    return call(line, onMessage, timeout_);
}

Reply ProtocolClient::call(const std::string& line, const LineHandler& onMessage, Millis timeout) {
    send(line);
    return awaitReply(onMessage, timeout);
}

std::string ProtocolClient::expectOk(const std::string& line, const LineHandler& onMessage) {
    Reply r = call(line, onMessage);
    // Without a text from the server, only the command word is quoted, which keeps the arguments
    // out of the message.
    if (!r.ok) throw ServerError(r.text.empty() ? "the server refused " + line.substr(0, line.find(' ')) : r.text);
    return r.text;
}

}  // namespace discloom
