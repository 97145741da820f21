#pragma once
// cdrecord run in its verbose SCSI mode: a Process that names the writer's
// device as its first argument and reads cdrecord's output line by line,
// recording the sense data of every traced command and the medium figures
// cdrecord prints into the writer's medium record.

#include <memory>
#include <utility>

#include "burn/MediumRecord.h"
#include "sys/Process.h"

class Cdrecord : public Process {
public:
    // Sense data of one SCSI operation code.
    struct SenseRecord {
        int senseKey = -1;  // 0 once the command has been traced
        int asc = 0;
        int ascq = 0;
        std::unique_ptr<String> text;  // sense text last reported, null until needed
        int okCount = 0;               // how often it finished without sense data
    };

    // The tool path is the configuration's cdrecord; the first argument is
    // "dev=" + the writer's device. medium may be null for queries that must
    // not change the writer's record.
    Cdrecord(int writer, MediumRecord* medium);
    // For callers (and tests) that name the tool and device themselves.
    Cdrecord(const char* toolPath, const char* device, MediumRecord* medium);

    // Process::readLine, then the line parser; throws what the parser throws.
    char* readLine(int timeoutSeconds) override;

    // The sense text of the first command that failed (empty when it had
    // none), "may not fit" when cdrecord warned so, else null.
    const char* firstErrorText() const;
    // Megabytes written so far and in all announced tracks.
    std::pair<int, int> mbWritten() const { return {doneMB + currentMB, totalMB}; }

    bool unitReady() const;
    bool becomingReady() const;
    bool noMedium() const;
    bool trayClosed() const;
    bool trayOpen() const;
    bool noSuchDevice() const { return noSuchDeviceSeen; }

    // The parser on one line, without a tool (exposed for the parser's
    // own checks and for callers that already hold a line).
    void parseLine(const char* line);

    SenseRecord senseTable[256];
    int firstErrorOpcode = -1;
    int lastOpcode = -1;
    int lastErrorOpcode = -1;
    int senseKey = 0, asc = 0, ascq = 0;
    bool mayNotFit = false;
    bool noMediumSeen = false;
    int trayState = -1;  // -1 unknown, 0 closed, 1 open
    int lineKind = 0;    // 0 other, 1 the "Blocks total" line, 2 a track progress line
    MediumRecord* medium;
    int fifo = 0;
    int doneMB = 0;
    int currentMB = 0;
    int totalMB = 0;
    bool overburnAllowed = false;
    int fixateSeconds = 150;
    bool noSuchDeviceSeen = false;

private:
    // cdrecord redraws the last figure of a track several times; a track
    // counts once towards doneMB.
    int lastFinishedTrack = -1;
    bool validOpcode() const { return lastOpcode >= 0 && lastOpcode <= 255; }
    void senseLine(const char* line, int code, int qualifier);
    void startOfWriting(const char* line, int speed);
};
