// The DVD media information of the inserted medium (dvd+rw-mediainfo): its
// type and, for DVD and Blu-ray media, whether it is blank and its size.
// Medium inspection needs it to tell CD and DVD media apart; DVD writing
// (DvdWriting.cpp) decides by it between formatting, a new disc and an
// appended session, and takes the disc's size from it.
#include <string>

#include "burn/BurnJob.h"
#include "burn/MediumInspection.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "config/MediaTypes.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "sys/Process.h"
#include "sys/ToolOutputLines.h"

namespace {

constexpr int kMediaInfoSeconds = 120;
constexpr long long kMaxBlocks = 0x3fffffff;  // kilobyte figures (twice the blocks) stay in an int

int ownIndex(BurnJob* job) { return MediumInspection::writerIndex(*job); }

}  // namespace

void BurnJob::run_DVDplusRW_mediainfo() {
    WriterSlot& slot = currentWriterSlot();
    MediumRecord& m = slot.medium;
    // In simulation mode the drive is asked as well (through
    // dvd+rw-mediainfoSimulationPath), so DVD jobs take the same path
    // (format, "-Z" or "-M") as on real hardware. For a disc it does not
    // call a DVD the client's medium stands, as before.
    const bool simulation = theConfig->getActiveBoolean("simulation");
    int writer = ownIndex(this);
    processLog()->log(3, "ServerPro::run_DVDplusRW_mediainfo");
    Process info(theConfig->getToolPath("dvd+rw-mediainfo"));
    info.addArg(theConfig->writers[writer].deviceFile.c_str());
    info.setOutputLog(nextToolLogName().c_str());
    info.logArgs();
    MediaInfoLines lines;
    m.reportedBlocks = 0;
    m.reportedFree = -1;
    int result = 0;
    try {
        result = MediumInspection::runTool(info, kMediaInfoSeconds, [&](const char* text) {
            lines.take(text);
            if (lines.type != nullptr) m.mediumType.set(lines.type);
        });
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        throw new Exception("run_DVDplusRW_mediainfo timeout");
    }
    if (simulation && !MediaTypes::writtenByGrowisofs(m.mediumType.c_str())) {
        if (!options.medium.isEmpty()) m.mediumType.assign(&options.medium);
        return;
    }
    m.isBlank = lines.blank ? 1 : 0;
    long long size = lines.sizeBlocks();
    if (size > 0 && size <= kMaxBlocks) {
        m.reportedBlocks = static_cast<int>(size);
        if (lines.freeBlocks >= 0) m.reportedFree = static_cast<int>(lines.freeBlocks);
    }
    // More than one layer's worth on a BD-R is a multi-layer disc.
    if (m.mediumType.equals("BD-R") && m.reportedBlocks > MediaTypes::tableBlocks("BD-R")) m.mediumType.set("BD-R_DL");
    if (result != 0) processLog()->log(1, String::tmp->append("result of dvd+rw-mediainfo = ")->append(result));
}
