#pragma once
// Scratch files and directories in /tmp, a directory every local user may
// write: an entry someone else put there (a link, a file, a directory open
// to others) is never followed or trusted.
#include <string>

namespace ScratchFiles {

// Makes path and its missing parents (below an existing sticky or private
// directory) as directories of the calling user with mode 0700. An entry
// that exists must be a real directory of that user, not open to others;
// otherwise throws "unsafe scratch directory " + the entry.
void privateDirectory(const std::string& path);

// Creates path as a new, empty regular file with mode 0600 that no link
// leads to. A file of the calling user left there by an earlier run is
// replaced; any other entry throws "unsafe scratch file " + path.
void freshFile(const std::string& path);

}  // namespace ScratchFiles
