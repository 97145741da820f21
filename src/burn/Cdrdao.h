#pragma once
// cdrdao run for a disc copy: a Process whose lines are read for the
// source's track list (does it start with a data track?) and for the
// progress of the copy.
#include "burn/MediumRecord.h"
#include "sys/Process.h"

class Cdrdao : public Process {
public:
    // medium is the writer's record, where hasDataTrack is noted (may be null).
    Cdrdao(const char* toolPath, MediumRecord* medium);

    // Process::readLine, then parseLine on the line.
    char* readLine(int timeoutSeconds) override;
    void parseLine(const char* line);

    int lineKind = 0;  // 1 after a progress line, else 0
    MediumRecord* medium;
    int buffer = 100;  // cdrdao's buffer fill in percent
    int writtenMB = 0;
    int totalMB = 0;
};
