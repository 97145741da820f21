#pragma once
// Who the caller of the JSON API is, from the Authorization header, the
// peer address and whether the connection is TLS: HTTP Basic with the
// command protocol's accounts (and PAM as its login allows it) or Bearer
// with an API token. Credentials are taken only over TLS or from a loopback
// address; without any, the caller is anonymous where anonymousUse allows.
#include <functional>
#include <string>

#include "web/ApiRouter.h"

namespace ApiAuth {

// What an Authorization header holds.
struct Credentials {
    enum class Kind { None, Basic, Bearer, Malformed };
    Kind kind = Kind::None;
    std::string user;      // Basic
    std::string password;  // Basic
    std::string token;     // Bearer
    std::string problem;   // Malformed: what is wrong, without the header's bytes
    ~Credentials();
};

// The decision for one request.
struct Outcome {
    int status = 200;  // 200: caller is known; else 401, 403 or 429
    std::string code;  // "unauthorized", "insecure_credentials", "too_many_logins"
    std::string text;
    // A 401 answer names the scheme: WWW-Authenticate: Basic realm="Burnerd".
    bool challenge = false;
    // Whether the request carried an Authorization header at all (a route
    // open to everyone may then still take a 401 without credentials).
    bool credentialsGiven = false;
    ApiCaller caller;
};

// What a decision asks of the daemon; the unit tests give their own.
struct Checks {
    // The account of user with password, or throws Exception* (a
    // ThrottledException when the address has guessed too often).
    std::function<std::string(const std::string& user, const std::string& password)> password;
    // The user of token, or "" when it is nobody's; may throw a
    // ThrottledException too.
    std::function<std::string(const std::string& token)> token;
    bool anonymousUse = false;
    std::string adminAccounts;
};

inline constexpr const char* kChallenge = "WWW-Authenticate: Basic realm=\"Burnerd\"";

// The header's value parsed (scheme case-insensitive, standard base64 for
// Basic, the user up to the first colon). An empty value is Kind::None.
Credentials parse(const std::string& authorization);

// The decision for a header value (empty: no header) from peer over tls.
Outcome decide(const std::string& authorization, const std::string& peer, bool tls, const Checks& checks);
// The same for credentials given otherwise (the burn page's form post).
Outcome decide(const Credentials& c, const std::string& peer, bool tls, const Checks& checks);

// The same with the daemon's checks: LoginCheck for Basic, the token store
// for Bearer, both slowed down per address by the login throttle; the items
// anonymousUse and adminAccounts.
Outcome identify(const std::string& authorization, const std::string& peer, bool tls);
Outcome identify(const Credentials& c, const std::string& peer, bool tls);

// Whether address is 127.0.0.0/8, ::1 or an IPv4-mapped loopback address.
bool isLoopback(const std::string& address);
// Whether user is one of the names of list, separated by blanks or commas.
bool isAdmin(const std::string& user, const std::string& list);

}  // namespace ApiAuth
