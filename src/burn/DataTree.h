#pragma once
// What a session's data tree holds, as mkisofs will see it (links followed):
// its bytes, for the room check before a write, and its largest file, which
// decides whether ISO 9660 alone can describe it.
#include <string>

namespace DataTree {

// The largest file one ISO 9660 directory record can describe.
constexpr long long kIsoFileLimit = 4294967295LL;

struct Facts {
    long long bytes = 0;    // sum of the regular files' sizes
    long long largest = 0;  // size of the largest regular file
};

// Walks root (a directory; anything else counts as one file). Entries that
// cannot be examined and directories met again through links are skipped.
Facts survey(const std::string& root);

}  // namespace DataTree
