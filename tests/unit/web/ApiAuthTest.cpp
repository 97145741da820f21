/*
 * Checks how a request's credentials lead to a known caller or a refusal. The decision takes the
 * header, the peer's address, whether the channel is encrypted, and a set of callbacks that here
 * answer from a fixed table and can record what they were asked. Further tests take the parser,
 * the admin list and the loopback check on their own. The last one goes through the router with no
 * configuration set, which means changing a global pointer and putting it back.
 */
#include "web/ApiAuth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"

namespace {

using Kind = ApiAuth::Credentials::Kind;

// "alice:secret" and friends in base64.
const std::string kAlice = "Basic YWxpY2U6c2VjcmV0";       // alice:secret
const std::string kAliceWrong = "Basic YWxpY2U6d3Jvbmc=";  // alice:wrong
const std::string kRoot = "Basic cm9vdDpyb290cHc=";        // root:rootpw
const std::string kBlocked = "Basic YmxvY2tlZDp4";         // blocked:x
const std::string kColonPassword = "Basic Ym9iOmE6YiBj";   // bob:a:b c
const std::string kToken = "brn_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The daemon's side as a fixed table: two accounts, one token, one address
// that has guessed too often.
ApiAuth::Checks checks(bool anonymousUse, std::vector<std::string>* asked = nullptr) {
    ApiAuth::Checks c;
    c.anonymousUse = anonymousUse;
    c.adminAccounts = "root, operator";
    // Returns the account's name or throws. Exceptions are thrown as pointers, so the code under
    // test has to catch them as pointers. The throttled kind must end as 429 and the plain one as
    // 401. The question is recorded before anything is thrown, so refused logins show up in the
    // list too.
    c.password = [asked](const std::string& user, const std::string& password) -> std::string {
        if (asked) asked->push_back(user + ":" + password);
        if (user == "blocked") throw new ThrottledException("Too many failed logins; try again later.");
        if (user == "alice" && password == "secret") return "alice";
        if (user == "root" && password == "rootpw") return "root";
        if (user == "bob" && password == "a:b c") return "bob";
        throw new Exception(user == "alice" || user == "root" ? "Invalid password." : "Unknown user.");
    };
    // Unlike the password check, an unknown token is reported by an empty name and not by an
    // exception.
    c.token = [asked](const std::string& token) -> std::string {
        if (asked) asked->push_back(token);
        return token == kToken ? "carol" : "";
    };
    return c;
}

// One request and the whole outcome expected for it. In the refused rows the caller stays
// anonymous, without a name or admin rights.
struct Case {
    const char* what;
    std::string header;
    const char* peer;
    bool tls;
    bool anonymousUse;
    int status;
    const char* code;  // "" for a known caller
    const char* user;
    bool anonymous;
    bool admin;
};

TEST(ApiAuth, DecidesByHeaderChannelAndSettings) {
    // The channel is judged before the header is understood: "Basic !!!" in the clear from afar is
    // 403, while unreadable base64 from loopback is 401. Credentials that fail are refused even
    // where anonymous use is allowed; they never fall back to an anonymous caller. An empty peer
    // address counts as remote, and so does a name that merely begins like a loopback address.
    const Case cases[] = {
        {"no header, anonymous allowed", "", "10.0.0.5", false, true, 200, "", "", true, false},
        {"no header, anonymous off", "", "127.0.0.1", false, false, 401, "unauthorized", "", true, false},
        {"blank header is none", "  \t ", "10.0.0.5", false, true, 200, "", "", true, false},
        {"Basic from loopback", kAlice, "127.0.0.1", false, false, 200, "", "alice", false, false},
        {"Basic from 127.x", kAlice, "127.8.9.10", false, false, 200, "", "alice", false, false},
        {"Basic over TLS from afar", kAlice, "10.0.0.5", true, false, 200, "", "alice", false, false},
        {"Basic in the clear from afar", kAlice, "10.0.0.5", false, true, 403, "insecure_credentials", "", true, false},
        {"Bearer in the clear from afar", "Bearer " + kToken, "192.168.1.2", false, true, 403, "insecure_credentials",
         "", true, false},
        {"malformed in the clear from afar", "Basic !!!", "10.0.0.5", false, true, 403, "insecure_credentials", "",
         true, false},
        {"scheme in any case", "bAsIc   YWxpY2U6c2VjcmV0  ", "127.0.0.1", false, false, 200, "", "alice", false, false},
        {"password with colons and blanks", kColonPassword, "::1", false, false, 200, "", "bob", false, false},
        {"admin account", kRoot, "127.0.0.1", false, false, 200, "", "root", false, true},
        {"admin over TLS", kRoot, "10.1.1.1", true, true, 200, "", "root", false, true},
        {"wrong password", kAliceWrong, "127.0.0.1", false, true, 401, "unauthorized", "", true, false},
        {"address throttled", kBlocked, "127.0.0.1", false, true, 429, "too_many_logins", "", true, false},
        {"Bearer token", "Bearer " + kToken, "127.0.0.1", false, false, 200, "", "carol", false, false},
        {"Bearer over TLS", "Bearer " + kToken, "10.9.9.9", true, false, 200, "", "carol", false, false},
        {"unknown token", "Bearer brn_ffff", "127.0.0.1", false, true, 401, "unauthorized", "", true, false},
        {"Bearer without token", "Bearer", "127.0.0.1", false, true, 401, "unauthorized", "", true, false},
        {"Bearer with blanks", "Bearer a b", "127.0.0.1", false, true, 401, "unauthorized", "", true, false},
        {"unknown scheme", "Digest username=\"alice\"", "127.0.0.1", false, true, 401, "unauthorized", "", true, false},
        {"no base64", "Basic ###", "127.0.0.1", false, true, 401, "unauthorized", "", true, false},
        {"base64 without padding", "Basic YWxpY2U6c2VjcmV0cw", "127.0.0.1", false, true, 401, "unauthorized", "", true,
         false},
        {"no colon", "Basic YWxpY2U=", "127.0.0.1", false, true, 401, "unauthorized", "", true, false},
        {"empty user", "Basic OnNlY3JldA==", "127.0.0.1", false, true, 401, "unauthorized", "", true, false},
        {"NUL inside", "Basic YWxpY2UAOnNlY3JldA==", "127.0.0.1", false, true, 401, "unauthorized", "", true, false},
        {"mapped loopback", kAlice, "::ffff:127.0.0.1", false, false, 200, "", "alice", false, false},
        {"address that only looks like loopback", kAlice, "127.0.0.1.example", false, true, 403, "insecure_credentials",
         "", true, false},
        {"empty peer", kAlice, "", false, true, 403, "insecure_credentials", "", true, false},
    };
    for (const Case& t : cases) {
        // The callbacks are built anew for each row, since the anonymous setting travels with
        // them.
        ApiAuth::Outcome o = ApiAuth::decide(t.header, t.peer, t.tls, checks(t.anonymousUse));
        SCOPED_TRACE(t.what);
        EXPECT_EQ(o.status, t.status);
        EXPECT_EQ(o.code, t.code);
        EXPECT_EQ(o.caller.user, t.user);
        EXPECT_EQ(o.caller.anonymous, t.anonymous);
        EXPECT_EQ(o.caller.admin, t.admin);
        // Only 401 answers name the scheme to use.
        EXPECT_EQ(o.challenge, t.status == 401);
        // Tells whether the header held anything but blanks and tabs, whether or not it was
        // accepted.
        EXPECT_EQ(o.credentialsGiven, t.header.find_first_not_of(" \t") != std::string::npos);
        if (t.status != 200) {
            EXPECT_FALSE(o.text.empty());
        }
    }
}

// A password or token sent in the clear from afar must be refused without asking the callbacks, so
// the answer cannot reveal whether it was right.
TEST(ApiAuth, InsecureCredentialsAreNeverChecked) {
    std::vector<std::string> asked;
    for (const std::string& header : {kAlice, kAliceWrong, "Bearer " + kToken}) {
        ApiAuth::Outcome o = ApiAuth::decide(header, "10.213.0.1", false, checks(true, &asked));
        EXPECT_EQ(o.status, 403);
    }
    EXPECT_TRUE(asked.empty());
    // The same recorder, now asked from loopback, does receive the password. Without this step the
    // empty list above could also come from a recorder that does not work.
    ApiAuth::decide(kAliceWrong, "127.0.0.1", false, checks(true, &asked));
    EXPECT_EQ(asked, std::vector<std::string>{"alice:wrong"});
}

// The problem text may be shown or logged, so it must not repeat parts of the header, which can
// hold markup or a secret typed under the wrong scheme. An empty password is still well formed,
// and the padding signs of a token belong to it.
TEST(ApiAuth, ParsesWithoutLettingHeaderBytesIntoTexts) {
    ApiAuth::Credentials c = ApiAuth::parse("Basic " + std::string("dTpw"));  // u:p
    EXPECT_EQ(c.kind, Kind::Basic);
    EXPECT_EQ(c.user, "u");
    EXPECT_EQ(c.password, "p");
    c = ApiAuth::parse("Basic dTo=");  // u: (empty password)
    EXPECT_EQ(c.kind, Kind::Basic);
    EXPECT_EQ(c.password, "");
    c = ApiAuth::parse("Bearer abc.DEF-_~+/==");
    EXPECT_EQ(c.kind, Kind::Bearer);
    EXPECT_EQ(c.token, "abc.DEF-_~+/==");
    // Padding alone is no token, "<script>" is no base64, "Secret" is no known scheme, and 5000
    // characters are too long for a token.
    for (const std::string& bad : {std::string("Bearer ==="), std::string("Basic <script>"),
                                   std::string("Secret my-password-here"), "Bearer " + std::string(5000, 'a')}) {
        c = ApiAuth::parse(bad);
        EXPECT_EQ(c.kind, Kind::Malformed) << bad;
        EXPECT_EQ(c.problem.find("script"), std::string::npos);
        EXPECT_EQ(c.problem.find("password-here"), std::string::npos);
        // A refused header leaves no half-parsed secret behind in the result.
        EXPECT_TRUE(c.token.empty() && c.password.empty());
    }
}

// Names in the list are separated by commas, blanks or tabs and compared whole, so "ro" does not
// match "root". For that reason a name with a blank in it, "a b", can never match, and an empty
// name is no admin even when the list is empty.
TEST(ApiAuth, AdminListAndLoopbackAddresses) {
    struct {
        const char* user;
        const char* list;
        bool admin;
    } admins[] = {
        {"root", "root", true}, {"root", " ops,root ", true}, {"ro", "root", false}, {"root", "roots", false},
        {"", "", false},        {"", " , ", false},           {"a b", "a b", false}, {"ops", "root\tops", true}};
    for (const auto& a : admins) EXPECT_EQ(ApiAuth::isAdmin(a.user, a.list), a.admin) << a.user << "|" << a.list;
    for (const char* yes : {"127.0.0.1", "127.255.255.254", "::1", "::ffff:127.0.0.2"})
        EXPECT_TRUE(ApiAuth::isLoopback(yes)) << yes;
    for (const char* no : {"128.0.0.1", "10.213.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1", "localhost", "", "127"})
        EXPECT_FALSE(ApiAuth::isLoopback(no)) << no;
}

TEST(ApiAuth, RoutesThatNeedACallerAskItFirst) {
    // Without a configuration nobody may be anonymous: whoami is refused
    // with the scheme to use, the description is open to everyone.
    Config* saved = theConfig;
    // The pointer is global to the test program. The checks below are EXPECTs, which carry on
    // after a failure, so the line that restores it is still reached.
    theConfig = nullptr;
    ApiAnswer a = ApiRouter::route("GET", "/api/v1/whoami");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(nlohmann::json::parse(a.body)["code"], "unauthorized");
    // The list is compared whole: the challenge is the one extra header of this answer.
    EXPECT_EQ(a.headers, std::vector<std::string>{ApiAuth::kChallenge});
    EXPECT_EQ(ApiRouter::route("GET", "/api/v1/openapi.json").status, 200);
    // A wrong method is answered with 405 although the same path asks for a caller on GET, so the
    // method is checked first.
    EXPECT_EQ(ApiRouter::route("POST", "/api/v1/whoami").status, 405);
    theConfig = saved;
}

}  // namespace
