/*
 * Passes each line the base class delivers through a parser that keeps the latest copy progress
 * and marks a leading data track in the medium record; the caller still gets the line itself.
 */
#include "burn/Cdrdao.h"

#include <cstdio>

Cdrdao::Cdrdao(const char* toolPath, MediumRecord* medium) : Process(toolPath), medium(medium) {}

char* Cdrdao::readLine(int timeoutSeconds) {
    char* line = Process::readLine(timeoutSeconds);
    if (line != nullptr) parseLine(line);
    return line;
}

void Cdrdao::parseLine(const char* line) {
    lineKind = 0;
    int first = 0, flags = 0;
    if (sscanf(line, "%d DATA %d", &first, &flags) == 2) {
        // The track list: the source's first track is a data track.
        if (first == 1 && medium != nullptr) medium->hasDataTrack = true;
        return;
    }
    int written = 0, total = 0, fill = 0;
    int n = sscanf(line, "Wrote %d of %d MB (Buffer %d", &written, &total, &fill);
    if (n >= 2) {
        writtenMB = written;
        totalMB = total;
        // The buffer figure may be missing: "Wrote 10 of 650 MB" yields two numbers, and the fill
        // then counts as 100.
        buffer = n >= 3 ? fill : 100;
        lineKind = 1;
    }
}
