#pragma once
// The stored form of account passwords.
//
// New hashes use the system's strongest crypt method with a random salt per
// account. Lines written by older installations hold the 11-character form
// (traditional crypt with the installation's salt, salt removed); those are
// still accepted when a password is checked.
#include <string>

namespace PasswordHash {

// A fresh hash of password with a random salt; throws Exception* when the
// system's crypt cannot make one.
std::string make(const char* password);

// True when password matches the stored form (new or old).
bool matches(const char* password, const char* stored);

// The old 11-character form of password with the given two-character salt.
std::string legacy(const char* password, const char* salt);

// The installation's salt of the old form: the configuration item
// "accountSalt" when it exists, else "q7".
std::string legacySalt();

// Overwrites a text that held a password.
void wipe(char* text);
void wipe(std::string& text);

}  // namespace PasswordHash
