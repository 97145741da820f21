#pragma once
// The mkisofs argument list of a data session. One list serves the image
// file of a CD, the size measurement before an on-the-fly write, the pipe
// into cdrecord, the options growisofs passes on, and the image a client
// downloads.
#include <ctime>
#include <string>
#include <vector>

#include "burn/BurnOptions.h"
#include "burn/MediumRecord.h"

class Process;
class BurnJob;

// What one argument list is made of besides the configuration.
struct MkisofsInput {
    const BurnOptions* options = nullptr;
    std::string rootDir;           // the data tree: image root and working directory
    std::string user = "unknown";  // the connection's user
    time_t jobStart = 0;           // the publisher's time
    time_t now = 0;                // the default volume ID's time
    std::string preparer;          // already decorated (the key of a protected disc)
    // Only with a writer: its medium record, image file and cdrecord device.
    const MediumRecord* medium = nullptr;
    std::string imageFile;
    std::string device;
    // A directory merged into the image root (the SHA256SUMS file), or "".
    std::string extraRoot;
};

namespace Mkisofs {

// Every argument after the tool path, in order. Prepares an isolinux
// directory of the tree (see isolinuxArguments) as a side effect.
std::vector<std::string> arguments(const MkisofsInput& in);

// Boot arguments for the client's boot image (relative to the image root).
std::vector<std::string> bootImageArguments(const std::string& rootDir, const std::string& bootImage);
// Boot arguments for an isolinux directory of the tree, or none.
std::vector<std::string> isolinuxArguments(const std::string& rootDir);
// The volume ID: the client's or the time, ':' made '_' for HFS, 32 characters at most.
std::string volumeId(const BurnOptions& options, time_t now);
// The publisher text, 128 characters at most.
std::string publisher(time_t jobStart, const std::string& user);
// The undecorated preparer text: the daemon's name, edition and version.
const char* preparerBase();
// Whether the image comes on standard output (mkisofs's messages then stay
// on standard error): always without a writer, and for a CD written on the fly.
bool imageOnStdout(const MediumRecord* medium);

// The input charset mkisofs is told when the configuration does not name one.
const char* defaultInputCharset();

}  // namespace Mkisofs

// Appends every argument to process (built with the mkisofs path), sets its
// output log, logs the arguments and starts it in the session's first track.
// Works with or without a writer owned by the calling thread.
void buildMkisofsArgs(BurnJob* job, Process* process);
