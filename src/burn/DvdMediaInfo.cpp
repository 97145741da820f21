// The DVD media information of the inserted medium (dvd+rw-mediainfo): its
// type and, for DVD media, whether it is blank. Medium inspection needs it
// to tell CD and DVD media apart; DVD writing (DvdWriting.cpp) decides by it
// between formatting, a new disc and an appended session.
#include <string>

#include "burn/MediumInspection.h"
#include "sys/Process.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "burn/BurnJob.h"

namespace {

constexpr int kMediaInfoSeconds = 120;

int ownIndex(BurnJob* job) { return MediumInspection::writerIndex(*job); }

}  // namespace

void BurnJob::run_DVDplusRW_mediainfo()
{
    WriterSlot& slot = currentWriterSlot();
    MediumRecord& m = slot.medium;
    // In simulation mode the drive is asked as well (dvd+rw-mediainfoPath
    // then names dvd+rw-mediainfo-dummy), so DVD jobs take the same path
    // (format, "-Z" or "-M") as on real hardware. For a disc it does not
    // call a DVD the client's medium stands, as before.
    const bool simulation = theConfig->getActiveBoolean("simulation");
    int writer = ownIndex(this);
    processLog()->log(3, "ServerPro::run_DVDplusRW_mediainfo");
    Process info(theConfig->getToolPath("dvd+rw-mediainfo"));
    info.addArg(theConfig->writers[writer].deviceFile.c_str());
    info.setOutputLog(nextToolLogName().c_str());
    info.logArgs();
    bool blank = false;
    int trackStates = 0;
    int result = 0;
    try {
        result = MediumInspection::runTool(info, kMediaInfoSeconds, [&](const char* text) {
            std::string line(text);
            auto has = [&line](const char* s) { return line.find(s) != std::string::npos; };
            if (has("non-DVD media mounted")) {
                m.mediumType.set("CD-R");
            } else if (has("Mounted Media:")) {
                if (has("1Ah, DVD+RW"))
                    m.mediumType.set("DVD+RW");
                else if (has("1Bh, DVD+R"))
                    m.mediumType.set("DVD+R");
                else if (has("2Bh, DVD+R D"))
                    m.mediumType.set("DVD+R_DL");
                else if (has("DVD-RAM"))
                    m.mediumType.set("DVD-RAM");
                else if (has("DVD-RW"))
                    m.mediumType.set("DVD-RW");
                else if (has("DVD-R"))
                    m.mediumType.set("DVD-R");
            } else if (has("Disc status:")) {
                if (has("blank"))
                    blank = true;
            } else if (has("Track State:")) {
                if (++trackStates == 1 && has("blank"))
                    blank = true;
            }
        });
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        throw new Exception("run_DVDplusRW_mediainfo timeout");
    }
    if (simulation && !m.mediumType.startsWith("DVD")) {
        if (!options.medium.isEmpty())
            m.mediumType.assign(&options.medium);
        return;
    }
    m.isBlank = blank ? 1 : 0;
    if (result != 0)
        processLog()->log(1, String::tmp->append("result of dvd+rw-mediainfo = ")->append(result));
}
