// The SCSI command trace that cdrecord prints: with -V every command, without
// it only the commands that fail, each with its "CDB:" line, the sense data
// and a "cmd finished" line. The daemon reads the sense of each command from it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "SimRecords.h"

namespace sim {

struct Sense {
    int key;
    int asc;
    int ascq;
    const char* text;
};

namespace sense {
inline constexpr Sense notPresentClosed{0x2, 0x3A, 0x01, "medium not present - tray closed"};
inline constexpr Sense notPresentOpen{0x2, 0x3A, 0x02, "medium not present - tray open"};
inline constexpr Sense becomingReady{0x2, 0x04, 0x01, "logical unit is in process of becoming ready"};
inline constexpr Sense writeError{0x3, 0x0C, 0x00, "write error"};
inline constexpr Sense powerCalibration{0x3, 0x73, 0x03, "power calibration area error"};
inline constexpr Sense removalPrevented{0x5, 0x53, 0x02, "medium removal prevented"};
inline constexpr Sense incompatibleFormat{0x5, 0x30, 0x05, "cannot write medium - incompatible format"};
inline constexpr Sense invalidWriteAddress{0x5, 0x21, 0x02, "invalid address for write"};
inline constexpr Sense endOfMedium{0x3, 0x0C, 0x00, "write error - end of medium"};
}  // namespace sense

const char* senseKeyName(int key);

class ScsiTrace {
public:
    ScsiTrace(std::string program, bool verbose, const Drive& d, FILE* out);
    // A command that finished without sense data (shown only in verbose mode).
    void ok(const char* command, const std::vector<int>& cdb);
    // A command that failed with CHECK CONDITION.
    void fail(const char* command, const std::vector<int>& cdb, const Sense& s);

private:
    void header(const char* command, const std::vector<int>& cdb);
    std::string program_;
    bool verbose_;
    int bus_ = 0, target_ = 0, lun_ = 0;
    FILE* out_;
};

// The sense of TEST UNIT READY for the drive as it stands; nullptr when the drive is ready.
// Uses up "nomedium" and "becomingready" faults (the caller saves the drive).
const Sense* testUnitReady(Drive& d, const Medium* m, const std::string& tool);

}  // namespace sim
