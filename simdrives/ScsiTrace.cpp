/*
 * Prints simulated SCSI commands in the layout of a cdrecord trace and decides which sense data a
 * drive gives when asked whether it is ready. The address is parsed once at construction and
 * repeated in each command header.
 */
#include "ScsiTrace.h"

#include "SimTool.h"

namespace sim {

const char* senseKeyName(int key) {
    switch (key) {
    case 0x1: return "Recovered Error";
    case 0x2: return "Not Ready";
    case 0x3: return "Medium Error";
    case 0x4: return "Hardware Error";
    case 0x5: return "Illegal Request";
    case 0x6: return "Unit Attention";
    default: return "Unknown";
    }
}

ScsiTrace::ScsiTrace(std::string program, bool verbose, const Drive& d, FILE* out)
    : program_(std::move(program)), verbose_(verbose), out_(out) {
    // A short address such as "1,2" has already filled two of the numbers, so all three are reset.
    if (sscanf(d.address.c_str(), "%d,%d,%d", &bus_, &target_, &lun_) != 3) bus_ = target_ = lun_ = 0;
}

void ScsiTrace::header(const char* command, const std::vector<int>& cdb) {
    fprintf(out_, "Executing '%s' command on Bus %d Target %d Lun %d timeout 40s\n", command, bus_, target_, lun_);
    fprintf(out_, "CDB: ");
    for (int b : cdb) fprintf(out_, " %02X", b & 0xff);
    fprintf(out_, "\n");
}

void ScsiTrace::ok(const char* command, const std::vector<int>& cdb) {
    if (!verbose_) return;
    header(command, cdb);
    fprintf(out_, "cmd finished after 0.001s timeout 40s\n");
    fflush(out_);
}

void ScsiTrace::fail(const char* command, const std::vector<int>& cdb, const Sense& s) {
    // In verbose mode the CDB appears twice, here and again after the error line.
    if (verbose_) header(command, cdb);
    fprintf(out_, "%s: Input/output error. %s: scsi sendcmd: no error\n", program_.c_str(), command);
    fprintf(out_, "CDB: ");
    for (int b : cdb) fprintf(out_, " %02X", b & 0xff);
    fprintf(out_, "\n");
    fprintf(out_, "status: 0x2 (CHECK CONDITION)\n");
    // Fixed-format sense: the key is byte 2, the code and its qualifier are bytes 12 and 13.
    fprintf(out_, "Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", s.key, s.asc, s.ascq);
    fprintf(out_, "Sense Key: 0x%X %s, Segment 0\n", s.key, senseKeyName(s.key));
    fprintf(out_, "Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", s.asc, s.ascq, s.text);
    fprintf(out_, "Sense flags: Blk 0 (not valid) \n");
    fprintf(out_, "cmd finished after 0.001s timeout 40s\n");
    fflush(out_);
}

// The real state of the drive comes before the faults, so an open or empty drive does not use up a
// fault.
const Sense* testUnitReady(Drive& d, const Medium* m, const std::string& tool) {
    if (d.trayOpen) return &sense::notPresentOpen;
    if (!m) return &sense::notPresentClosed;
    if (takeFault(d, "nomedium", tool)) return &sense::notPresentClosed;
    if (takeFault(d, "becomingready", tool)) return &sense::becomingReady;
    return nullptr;
}

}  // namespace sim
