/*
 * Turns an Authorization header into an Outcome in two stages. parse sorts the text into a kind of
 * credentials without asking anything outside, and decide maps that kind, the peer address and the
 * TLS flag to a status and a caller. decide reaches accounts and tokens only through the functions
 * in Checks, which identify fills from the login check, the token store and the configuration. A
 * failed check arrives as a thrown Exception pointer, which decide catches and turns into a 401 or
 * 429.
 */
#include "web/ApiAuth.h"

#include "foundation/Text.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/LoginCheck.h"
#include "protocol/LoginThrottle.h"
#include "protocol/PasswordHash.h"
#include "protocol/TokenStore.h"

namespace {

// Far above any account name and password the daemon keeps.
constexpr size_t kMaxCredentials = 4096;

// Gives the six-bit value of a base64 digit, 0 to 63. The padding sign '=' yields -1 like any
// foreign character, so decodeBase64 has to deal with padding before it calls this.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with its padding; false for anything else.
bool decodeBase64(const std::string& in, std::string& out) {
    out.clear();
    // This test also makes the look at the last two characters below valid, as at least four exist
    // from here on.
    if (in.empty() || in.size() % 4 != 0) return false;
    // "QQ==" gives 2. "QQ=A" gives 1, but its '=' then stands outside the padding and is refused
    // as a digit.
    size_t pad = 0;
    if (in[in.size() - 1] == '=') pad++;
    if (in[in.size() - 2] == '=') pad++;
    unsigned int bits = 0;
    for (size_t i = 0; i < in.size(); i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        int v;
        if (i >= in.size() - pad) {
            if (c != '=') return false;
            v = 0;
        } else if ((v = base64Value(c)) < 0) {
            return false;
        }
        // Four digits fill 24 bits, which are taken out as three bytes: "YTpi" has the values 24,
        // 19, 41 and 34 and yields "a:b". Resetting bits afterwards keeps groups apart.
        bits = (bits << 6) | static_cast<unsigned int>(v);
        if (i % 4 == 3) {
            out += static_cast<char>((bits >> 16) & 0xff);
            out += static_cast<char>((bits >> 8) & 0xff);
            out += static_cast<char>(bits & 0xff);
            bits = 0;
        }
    }
    // Padding was decoded as zero bits, so it left one surplus byte per '='. "QQ==" decodes to 'A'
    // and two zero bytes, of which only the 'A' stays.
    out.resize(out.size() - pad);
    return true;
}

// The loop variable is unsigned so that UTF-8 bytes above 127 don't turn negative and count as
// control characters. A zero byte does count, which matters because the password check receives C
// strings and would see the text cut off there.
bool hasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

// RFC 7235's token68: what a Bearer token may be made of.
bool isToken68(const std::string& text) {
    if (text.empty()) return false;
    // '=' may stand only at the end: "abc==" is checked up to the 'c', "a=b" fails at its '=', and
    // a text of nothing but '=' is refused here.
    size_t end = text.find_last_not_of('=');
    if (end == std::string::npos) return false;
    for (size_t i = 0; i <= end; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!(isalnum(c) || strchr("-._~+/", c) != nullptr)) return false;
    }
    return true;
}

// Builds a fresh Outcome, so credentialsGiven is false and the caller is the default one, whatever
// the Outcome it is assigned to held before.
ApiAuth::Outcome refusal(int status, const char* code, const std::string& text, bool challenge) {
    ApiAuth::Outcome o;
    o.status = status;
    o.code = code;
    o.text = text;
    o.challenge = challenge;
    return o;
}

}  // namespace

// The declared destructor suppresses the implicit move operations, so handing Credentials on
// copies them, and each copy wipes its own strings.
ApiAuth::Credentials::~Credentials() {
    PasswordHash::wipe(password);
    PasswordHash::wipe(token);
}

ApiAuth::Credentials ApiAuth::parse(const std::string& header) {
    Credentials c;
    size_t first = header.find_first_not_of(" \t");
    // A header of blanks alone counts as no header and leads to the anonymous case, not to a
    // malformed one.
    if (first == std::string::npos) return c;
    size_t last = header.find_last_not_of(" \t");
    std::string value = header.substr(first, last - first + 1);
    size_t gap = value.find_first_of(" \t");
    std::string scheme = value.substr(0, gap);
    std::string rest;
    // The value was trimmed, so something other than a blank must follow the gap and substr gets a
    // valid position.
    if (gap != std::string::npos) rest = value.substr(value.find_first_not_of(" \t", gap));
    // Preset for the branches below: a failing one sets only the problem, a successful one
    // overwrites the kind.
    c.kind = Credentials::Kind::Malformed;
    if (value.size() > kMaxCredentials) {
        c.problem = "credentials too long";
    } else if (strcasecmp(scheme.c_str(), "Basic") == 0) {
        std::string decoded;
        size_t colon;
        if (!decodeBase64(rest, decoded)) {
            c.problem = "Basic credentials are no base64";
        } else if ((colon = decoded.find(':')) == std::string::npos) {
            c.problem = "Basic credentials without a colon";
        } else if (colon == 0) {
            c.problem = "Basic credentials without a user";
        } else if (hasControl(decoded)) {
            c.problem = "Basic credentials with control characters";
        } else {
            c.kind = Credentials::Kind::Basic;
            // Only the first colon separates, so "bob:a:b" is user "bob" with password "a:b". An
            // empty password passes here and is left to the check.
            c.user = decoded.substr(0, colon);
            c.password = decoded.substr(colon + 1);
        }
        PasswordHash::wipe(decoded);
    } else if (strcasecmp(scheme.c_str(), "Bearer") == 0) {
        if (!isToken68(rest)) {
            c.problem = "Bearer credentials are no token";
        } else {
            c.kind = Credentials::Kind::Bearer;
            c.token = rest;
        }
    } else {
        c.problem = "unknown authorization scheme (Basic or Bearer)";
    }
    PasswordHash::wipe(value);
    PasswordHash::wipe(rest);
    return c;
}

// Takes numeric addresses only. A host name such as "localhost" parses as neither family and gives
// false.
bool ApiAuth::isLoopback(const std::string& address) {
    unsigned char bytes[16];
    // inet_pton stores network byte order, so bytes[0] is the first number of the dotted form and
    // the whole 127 block matches.
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return bytes[0] == 127;
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(bytes, loop6, 16) == 0) return true;
    return memcmp(bytes, mapped, 12) == 0 && bytes[12] == 127;
}

bool ApiAuth::isAdmin(const std::string& user, const std::string& list) { return Text::listHas(list, user); }

ApiAuth::Outcome ApiAuth::decide(const std::string& authorization, const std::string& peer, bool tls,
                                 const Checks& checks) {
    return decide(parse(authorization), peer, tls, checks);
}

ApiAuth::Outcome ApiAuth::decide(const Credentials& c, const std::string& peer, bool tls, const Checks& checks) {
    // This case comes before the transport test, so anonymous callers need neither TLS nor a
    // loopback address. The default Outcome carries status 200.
    if (c.kind == Credentials::Kind::None) {
        if (!checks.anonymousUse) return refusal(401, "unauthorized", "Anonymous use is not permitted.", true);
        Outcome o;
        return o;
    }
    Outcome o;
    // Credentials in the clear from another machine are refused before they
    // are looked at: a check would tell an eavesdropper whether they work.
    if (!tls && !isLoopback(peer)) {
        o = refusal(403, "insecure_credentials", "credentials are taken only over HTTPS or from a loopback address",
                    false);
    } else if (c.kind == Credentials::Kind::Malformed) {
        o = refusal(401, "unauthorized", c.problem, true);
    } else {
        try {
            std::string user;
            if (c.kind == Credentials::Kind::Basic) {
                user = checks.password(c.user, c.password);
            } else {
                user = checks.token(c.token);
                // A password check reports failure by throwing, a token check may return an empty
                // name. Throwing here brings both to the same handler.
                if (user.empty()) throw new Exception("unknown or revoked token");
            }
            o.caller.user = user;
            o.caller.anonymous = false;
            // The test uses the account name that the check returned, not the name the client
            // typed.
            o.caller.admin = isAdmin(user, checks.adminAccounts);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            if (dynamic_cast<ThrottledException*>(e.get()) != nullptr)
                o = refusal(429, "too_many_logins", e->getMessage(), false);
            else
                o = refusal(401, "unauthorized", e->getMessage(), true);
        }
    }
    // Set last because each refusal above replaces the whole Outcome and would reset the flag.
    o.credentialsGiven = true;
    return o;
}

ApiAuth::Outcome ApiAuth::identify(const std::string& authorization, const std::string& peer, bool tls) {
    return identify(parse(authorization), peer, tls);
}

ApiAuth::Outcome ApiAuth::identify(const Credentials& credentials, const std::string& peer, bool tls) {
    // The defaults are the strict ones: no anonymous use and an empty admin list.
    Checks checks;
    // Without a configuration nobody is anonymous and nobody an admin.
    if (theConfig != nullptr) {
        checks.anonymousUse = theConfig->getActiveBoolean("anonymousUse");
        checks.adminAccounts = theConfig->getActiveValue("adminAccounts")->str();
    }
    // Both functions hold peer by reference, which is sound because decide calls them only before
    // identify returns.
    checks.password = [&](const std::string& user, const std::string& password) {
        std::string hash;
        std::string account = LoginCheck::check(user.c_str(), password.c_str(), peer, hash);
        PasswordHash::wipe(hash);
        return account;
    };
    checks.token = [&](const std::string& token) {
        // Token guesses count as failed logins of their address, as passwords do.
        LoginThrottle& throttle = LoginThrottle::logins();
        // The turn is awaited before the lookup, so an address that is held off learns nothing
        // about its token.
        if (!throttle.waitTurn(peer)) throw new ThrottledException("Too many failed logins; try again later.");
        std::string user;
        if (!TokenStore::current().find(token, user)) {
            // The empty name returned next makes decide answer 401. A token whose account is gone
            // throws further down and isn't counted as a failed login.
            throttle.failedNow(peer);
            return user;
        }
        // The account may have gone since the token was made.
        if (!LoginCheck::accountExists(user)) throw new Exception("the token's account no longer exists");
        return user;
    };
    Outcome o = decide(credentials, peer, tls, checks);
    if (o.status != 200 && o.credentialsGiven)
        processLog()->log(2, String::tmp->append("API credentials from ")
                                 ->append(peer.c_str())
                                 ->append(" refused: ")
                                 ->append(o.text.c_str()));
    return o;
}
