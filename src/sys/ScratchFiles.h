#pragma once
// Scratch files and directories in /tmp, a directory every local user may
// write, or in the daemon's own runtime directory: an entry someone else put
// there (a link, a file, a directory open to others) is never followed or
// trusted.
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

// The daemon's own directory for its scratch files and the cancel markers
// of its tools, so that two daemons on one machine never share a name. Made
// on first use (after the root drop, so it belongs to the service user) with
// mode 0700: the directory named by $BURNERD_RUNTIME_DIR when that is set and
// safe, else a new "Burnerd-XXXXXX" in $TMPDIR or /tmp, which is removed with
// its contents when the process ends. Throws when no directory can be made.
const std::string& runtimeDirectory();

// The choice runtimeDirectory makes, once per call: the directory named by
// $BURNERD_RUNTIME_DIR (made when missing) when it is ours and not open to
// others, else a new one (made is then true).
std::string chooseRuntimeDirectory(bool& made);

// runtimeDirectory() + "/" + name.
std::string runtimePath(const std::string& name);

// Makes path and its missing parents below the directory base, which must be
// a directory of the calling user not open to others, as directories of that
// user with mode 0700; same checks and errors as privateDirectory.
void privateDirectoryBelow(const std::string& base, const std::string& path);

}  // namespace ScratchFiles
