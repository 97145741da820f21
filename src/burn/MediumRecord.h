#pragma once
// The figures the daemon keeps about the disc in one writer. Part of every
// writer table entry; the fields keep the values of the last inspection
// until the operations that own them set them again.

#include "foundation/String.h"

struct MediumRecord {
    bool burnFree = true;     // the drive's driver flags name BURNFREE
    int isBlank = -1;         // 1 blank, 0 not blank, -1 unknown
    int blocksTotal = 0;      // capacity of the medium in blocks
    int blocksFree = 0;       // blocks still free before this write
    int blocksRemaining = 0;  // blocks that stay free after this write
    int reportedBlocks = 0;   // size the drive reports for the medium (dvd+rw-mediainfo), 0 unknown
    int reportedFree = -1;    // free blocks the drive reports, -1 unknown
    int sectorSize = 2048;
    bool singleSession = false;  // the last write was announced as single session
    bool erasable = false;       // rewritable medium
    int imageBlocks = 0;         // image size in 2048-byte blocks (mkisofs)
    int imageKBWritten = 0;      // kilobytes of the image written so far
    int lastSessionStart = -1;   // start block of the last session or track
    int nextWritable = -1;       // first block where the next session may start
    int manufacturerIndex = -2;  // disc manufacturer's index, -2 unknown
    String mediumType{"CD-R"};   // "CD-R", "DVD+R", ...
    String preparerId{""};       // preparer ID of the ISO 9660 volume
    int writeSpeed = 1;          // speed of the current write, never 0
    bool hasDataTrack = false;   // the copied disc's first track is a data track
};
