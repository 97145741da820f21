#pragma once
// The DVD and Blu-ray media that at least one configured writer can write, as the
// comma-separated list the option commands and the capability lines use.
#include <string>

namespace SupportedMedia {

// Types in writer-table order without repeats, separated by ", ", e.g.
// "DVD-R, DVD-RW, DVD+R_DL"; "" when no writer writes DVDs.
std::string list();

// True when medium is one of the list's entries (exact comparison).
bool contains(const std::string& list, const std::string& medium);

}  // namespace SupportedMedia
