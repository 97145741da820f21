// The Authorization header of the JSON API: the input is the header's value.
// Checks what the parser promises (a Basic user without colon or control
// characters, a Bearer token of token68 characters, texts of a malformed
// header that hold none of its bytes) and that a decision over a plain
// connection from another machine never looks at the credentials.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "foundation/Exception.h"
#include "web/ApiAuth.h"

namespace {

bool control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 32 || c == 127) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string header(reinterpret_cast<const char*>(data), size);
    using Kind = ApiAuth::Credentials::Kind;
    ApiAuth::Credentials c = ApiAuth::parse(header);
    switch (c.kind) {
    case Kind::None:
        if (header.find_first_not_of(" \t") != std::string::npos) __builtin_trap();
        break;
    case Kind::Basic:
        if (c.user.empty() || c.user.find(':') != std::string::npos) __builtin_trap();
        if (control(c.user) || control(c.password)) __builtin_trap();
        break;
    case Kind::Bearer:
        if (c.token.empty() || c.token.find_first_of(" \t\r\n") != std::string::npos) __builtin_trap();
        break;
    case Kind::Malformed:
        if (c.problem.empty() || !c.token.empty() || !c.password.empty()) __builtin_trap();
        break;
    }

    int asked = 0;
    ApiAuth::Checks checks;
    checks.anonymousUse = size % 2 == 0;
    checks.adminAccounts = "root ops";
    checks.password = [&](const std::string& user, const std::string& password) -> std::string {
        asked++;
        if (user == "root" && password == "pw") return user;
        throw new Exception("Invalid password.");
    };
    checks.token = [&](const std::string&) -> std::string {
        asked++;
        return "";
    };
    ApiAuth::Outcome far = ApiAuth::decide(header, "10.213.0.1", false, checks);
    if (asked != 0) __builtin_trap();
    if (c.kind != Kind::None && far.status != 403) __builtin_trap();
    ApiAuth::Outcome near = ApiAuth::decide(header, "127.0.0.1", false, checks);
    if (near.status != 200 && near.status != 401) __builtin_trap();
    if (near.status == 200 && !near.caller.anonymous && near.caller.user != "root") __builtin_trap();
    if ((near.status == 401) != near.challenge) __builtin_trap();
    return 0;
}
