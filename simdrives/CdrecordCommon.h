// What cdrecord-dummy's commands share: the parsed command line, the drive it
// addresses, and the identification lines it prints before working on a drive.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ScsiTrace.h"
#include "SimStore.h"

namespace sim {

extern const char* const kCdrecordProgram;  // name used in messages

// One track named on the command line, with the options in force for it.
struct TrackArg {
    std::string path;  // "-" for standard input
    bool audio = false;
    bool pad = false;      // -pad
    long padBlocks = -1;   // padsize= in blocks, -1 when not given
    long tsizeBytes = -1;  // tsize=, -1 when not given
    bool isosize = false;
};

struct CdrecordArgs {
    std::string dev;
    int verbose = 0;      // -v
    int scsiVerbose = 0;  // -V
    bool version = false, help = false, scanbus = false, inq = false, prcap = false;
    bool atip = false, toc = false, msinfo = false, load = false, eject = false;
    std::string blank;
    bool dummy = false, multi = false, tao = false, dao = false, waiti = false;
    bool overburn = false, useinfo = false, text = false;
    int speed = 0;
    int gracetime = 9;
    std::vector<TrackArg> tracks;
};

// Throws std::invalid_argument with cdrecord's message for a bad option.
CdrecordArgs parseCdrecordArgs(int argc, char** argv);

// "scsidev:", the inquiry fields and the driver lines.
// identified, if given, prints what comes between the inquiry fields and
// the driver line (the profile list of wodim -v).
void printDriveHeader(FILE* out, const Drive& d, bool withDriver, const std::function<void()>& identified = {});
void printInquiryFields(FILE* out, const Drive& d);

// Writing and blanking; both return the exit status.
int cdrecordWrite(const SimStore& store, const CdrecordArgs& a, Drive d);
int cdrecordBlank(const SimStore& store, const CdrecordArgs& a, Drive d);

// Waits out the grace time with cdrecord's count-down line.
void graceCountdown(int seconds, double scale);

}  // namespace sim
