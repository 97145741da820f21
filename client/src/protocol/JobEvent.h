#pragma once
// The meaning of the message lines a job sends: steps, progress, queue
// rank, writer states, refused media and the image stream markers.
#include "protocol/ServerLine.h"

#include <string>

namespace discloom {

struct JobEvent {
    enum class Type {
        Step,           // a fixed step text ("making image", "fixating", ...)
        Percent,        // "percentDone" with a number
        Rank,           // jobs still ahead in the queue
        Track,          // "Track 01: w of t" (MB written of total)
        Capacity,       // "capacity" with three KB figures
        KBytes,         // "KByte n" written by mkisofs
        Msinfo,         // multisession positions in KB
        Counts,         // "files n" or "tracks n"
        Hint,           // any other HINT text
        Info,           // INFO text (e.g. the request to insert a medium)
        Tool,           // a tool output line
        WriterStatus,   // status 199
        CopyDone,       // status 101
        Cancelled,      // status 300
        CopyFailed,     // status 401
        Sector,         // status 701: one image sector follows
        FileMarker,     // status 702: a placeholder file in the image
        Md5,            // status 710
        Md5Progress,    // status 711
        MediumRefused,  // status 900, 901, 902, 904, 905
        DiscKey,        // status 903
        OtherStatus,    // any other status code
    };
    Type type = Type::Hint;
    int writer = 0;            // 1-based writer of a multi-writer burn, 0 when none
    int code = 0;              // status code
    double percent = 0;        // Percent; WriterStatus (-1 when none)
    long a = 0, b = 0, c = 0;  // numbers of Rank, Track, Capacity, KBytes, Msinfo, Counts, Sector, FileMarker
    std::string text;          // the line's text (Step, Hint, Info, Tool, statuses)
    std::string name;          // Counts: "files"/"tracks"; WriterStatus: writer name; FileMarker: encoded name
    std::string state;         // WriterStatus: "free", "reserved", "writing", ...
};

// Interprets a non-reply line. Throws ProtocolError when a line that should
// carry numbers carries none.
JobEvent interpretLine(const ServerLine& line);

// True for the fixed step texts of a burn.
bool isStepText(const std::string& text);

}  // namespace discloom
