#pragma once
// The password check of a login, shared by the command protocol's "login"
// and the JSON API's HTTP Basic credentials, so both take the same accounts,
// the same PAM rules and the same slow-down of guesses.
#include <string>

namespace LoginCheck {

// Checks name and password from address: PAM through BrnrootGate when the
// item PAM is on, else the accounts file; guesses from one address slow down
// (LoginThrottle::logins()). Returns the account as it is stored, never the
// typed form; hash gets the account's stored hash (PAM: a fresh hash of the
// password). Throws Exception* with the login's message ("Unknown user.",
// "Invalid password.", "Could not authenticate with PAM", "Too many failed
// logins; try again later.").
std::string check(const char* name, const char* password, const std::string& address, std::string& hash);

// Whether name is still an account a login could reach: with PAM on a user
// of the system, else a line of the accounts file (a token outlives neither).
bool accountExists(const std::string& name);

// The PAM check through BrnrootGate -pam; throws "Could not authenticate
// with PAM".
void pam(const char* name, const char* password);

}  // namespace LoginCheck
