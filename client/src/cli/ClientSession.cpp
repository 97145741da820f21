/*
 * Sets up a conversation with the server and runs single commands on it. open() settles the
 * password, connects, greets and sends the setup commands in order; ok() and listing() need the
 * proto_ it creates. Both turn a refused reply into a ServerError and pass job output that arrives
 * meanwhile to the reporter. quit() says goodbye to the server, while drop() just releases the
 * objects.
 */
#include "cli/ClientSession.h"

#include "protocol/Command.h"
#include "protocol/Errors.h"
#include "protocol/JobEvent.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cstdlib>

namespace discloom {

namespace {

// The password database comes first and USER second; an empty name counts as missing, so the
// result is never empty.
std::string localUserName() {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    if (const char* u = std::getenv("USER"); u && *u) return u;
    return "unknown";
}

}  // namespace

Endpoint serverEndpoint(const Options& o) {
    // The option wins over DISCLOOM_SERVER, which wins over localhost.
    std::string text = o.server;
    if (text.empty())
        if (const char* env = std::getenv("DISCLOOM_SERVER"); env && *env) text = env;
    if (text.empty()) text = "localhost";
    return parseEndpoint(text);
}

ClientSession::ClientSession(const Options& o, Reporter& reporter, Terminal& terminal)
    : o_(o), reporter_(reporter), terminal_(terminal) {}

ClientSession::~ClientSession() = default;

// Tries the password file, then DISCLOOM_PASSWORD, then the terminal; the first source that is set
// decides.
std::string ClientSession::password(const std::string& prompt) {
    if (!o_.passwordFile.empty()) {
        std::string warning;
        std::string pw = readPasswordFile(o_.passwordFile, &warning);
        if (!warning.empty()) reporter_.warning(warning);
        return pw;
    }
    if (const char* env = std::getenv("DISCLOOM_PASSWORD"); env && *env) return env;
    if (!terminal_.available())
        throw LocalError("no password: there is no terminal to ask on; use DISCLOOM_PASSWORD or --password-file");
    reporter_.clearProgress();
    auto pw = terminal_.readSecret(prompt);
    // No value at all counts as an interruption, unlike an empty entry, which is a LocalError.
    if (!pw) throw Interrupted("no password given");
    if (pw->empty()) throw LocalError("empty password");
    return *pw;
}

void ClientSession::open(bool requireAccount) {
    if (requireAccount && o_.user.empty()) throw UsageError("this command needs an account: give --user NAME");
    Endpoint ep = serverEndpoint(o_);
    // Ask for the password before connecting, so the server does not wait.
    std::string pw;
    if (!o_.user.empty()) {
        pw = password("Password for " + o_.user + " on " + ep.host + ": ");
        if (!o_.ssl) reporter_.warning("the password goes to the server unencrypted; use --ssl to protect it");
    }
    if (o_.ssl && o_.insecure)
        reporter_.warning("the server's certificate is not checked (--insecure); anybody in between can read along");

    // Widened before multiplying: 3000000 seconds become 3000000000 ms, more than a 32-bit int
    // holds.
    Millis timeout(static_cast<long long>(o_.timeout) * 1000);
    conn_ = Connection::open(ep, timeout);
    proto_ = std::make_unique<ProtocolClient>(*conn_, timeout);
    // Set before greet() so that the trace can cover the greeting too.
    if (o_.verbose) proto_->setTrace([this](const std::string& t) { reporter_.trace(t); });
    TlsOptions tls;
    tls.enabled = o_.ssl;
    tls.caFile = o_.caFile;
    tls.insecure = o_.insecure;
    caps_ = proto_->greet(tls, ep.host);
    if (reporter_.mode() == OutputMode::Json) reporter_.event("connected", caps_.serverName);
    if (o_.verbose) {
        reporter_.message("connected to " + caps_.serverName + " at " + ep.display() +
                          (conn_->isTls() ? " (" + conn_->tlsDescription() + ")" : ""));
        for (const auto& g : caps_.greeting) reporter_.message(g);
    }

    ok("setProtocol", {std::to_string(kProtocolVersion)},
       "the server does not take protocol version " + std::to_string(kProtocolVersion));
    utsname un{};
    std::string system = "Linux", release = "unknown";
    // If uname() fails, the defaults stay, so the system command still gets both of its arguments.
    if (uname(&un) == 0) {
        system = un.sysname;
        release = un.release;
    }
    ok("system", {system, "discloom-" DISCLOOM_VERSION "-" + release}, "system");
    ok("user", {"noID", localUserName()}, "user");
    if (!o_.user.empty()) {
        ok("login", {o_.user, pw}, {true, true}, "login failed");
        // Reached only after a successful login, since ok() throws on refusal.
        loggedIn_ = true;
    } else if (!caps_.anonymousUse && requireAccount == false) {
        // Anything but the account commands would be refused one by one.
        if (o_.command != "account")
            throw UsageError("the server does not allow anonymous use: log in with --user NAME");
    }
    ok("resetOptions", {}, "resetOptions");
}

std::string ClientSession::ok(const std::string& word, const std::vector<std::string>& args, const std::string& what) {
    return ok(word, args, {}, what);
}

// The flags in exact go to buildCommand() along with the arguments; the shorter overload passes an
// empty list.
std::string ClientSession::ok(const std::string& word, const std::vector<std::string>& args,
                              const std::vector<bool>& exact, const std::string& what) {
    Reply r =
        proto_->call(buildCommand(word, args, exact), [this](const ServerLine& l) { reporter_.job(interpretLine(l)); });
    // A refusal without text still gives a readable message, such as "login failed: refused".
    if (!r.ok) throw ServerError(what + ": " + (r.text.empty() ? "refused" : r.text));
    return r.text;
}

// Takes a finished command line, not a word with arguments. Hint lines are the result, in order of
// arrival; other lines are treated as job output, as in ok().
std::vector<std::string> ClientSession::listing(const std::string& line, const std::string& what) {
    std::vector<std::string> out;
    Reply r = proto_->call(line, [&](const ServerLine& l) {
        if (l.kind == ServerLine::Kind::Hint)
            out.push_back(l.text);
        else
            reporter_.job(interpretLine(l));
    });
    if (!r.ok) throw ServerError(what + ": " + r.text);
    return out;
}

void ClientSession::quit() {
    // Nothing to say goodbye to before open() has created proto_ or after drop().
    if (!proto_) return;
    try {
        proto_->call("quit", {});
    } catch (const ConnectionError&) {
        // The server may close the connection right after its answer.
    }
}

void ClientSession::drop() {
    // proto_ was built on *conn_, so it has to go before the connection does.
    proto_.reset();
    conn_.reset();
}

}  // namespace discloom
