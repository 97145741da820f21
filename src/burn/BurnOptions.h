#pragma once
// The per-connection burn options, filled by the set* commands and read by
// the burn jobs.
#include "foundation/String.h"

class BurnOptions {
public:
    // Texts of these options keep at most this many characters.
    static constexpr int kMaxKeyLength = 32;

    BurnOptions();
    // Back to the defaults; protocol and haveTrackInfo stay. Clients that never
    // announced a protocol get closeCD, Joliet and RockRidge switched on.
    void reset();

    int protocol;
    String acceptKey;
    int blankTOC;
    String bootImage;
    int burnOffline;
    int haveTrackInfo;
    int closeCD;
    int copies;
    int DAO;
    int DVDVideo;
    int format;
    int HFS;
    int hideContents;
    int Joliet;
    int laserOff;
    String medium;
    int overburn;
    int rejectEmptyCD;
    int rejectWithoutUserID;
    int RockRidge;
    int speed;
    int UDF;           // a UDF bridge beside ISO 9660 (setUDF)
    int checksumFile;  // SHA256SUMS of the files at the disc's root (setChecksumFile)
    int verify;
    String volumeID;
    int waitForEmptyCD;
    String writeProtection;
    String writer;
    String projectFrom;
    String projectTo;
    String projectLabel;
    String projectContents;
    // The job's place among the waiting jobs of a writer: 0 .. 9, higher
    // first (setPriority; the default from the item defaultPriority).
    int priority;

    // The item defaultPriority held to 0 .. 9 (0 without a configuration).
    static int defaultPriority();

    // Sets a text option, keeping at most kMaxKeyLength characters.
    static void setCut(String& field, const char* text);
};
