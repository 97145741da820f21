#pragma once
// Names of the spool sessions the daemon makes for a caller (the API's,
// the burn page's form post): a prefix and random hex digits from the
// system's secure source, so that nobody guesses another caller's.
#include <cstddef>
#include <string>

std::string freshSessionName(const char* prefix, size_t randomBytes);

// The sessions the API keeps for anonymous callers: their fresh name is the
// caller's only key to one.
std::string freshAnonymousSessionName();
bool isAnonymousSessionName(const std::string& name);
