// The records of the virtual drive suite: a drive, the medium in it, and the
// faults a person or a test has armed. They live as small text files in the
// state directory (see SimStore) so that every simulated tool sees the same drives.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sim {

// One track on a virtual disc. Data tracks keep their sectors in the medium's
// image file at start * 2048; audio tracks keep their samples in a file of
// their own, because their sectors are 2352 bytes long.
struct Track {
    int session = 1;
    long start = 0;   // first block
    long blocks = 0;  // length in blocks, padding included
    bool audio = false;
    long bytes = 0;  // bytes of audio samples (audio tracks only)
    std::string title;
    std::string performer;
};

// Medium kinds the drives know. "CD-ROM" is a pressed disc: readable, never writable.
bool knownMediumType(const std::string& type);
bool isDVD(const std::string& type);
bool isBD(const std::string& type);  // Blu-ray: BD-ROM, BD-R, BD-RE, BD-R_DL
bool isDVDorBD(const std::string& type);
bool isRewritable(const std::string& type);
// Blocks of 2048 bytes that a fresh medium of this type holds.
long defaultCapacity(const std::string& type);

struct Medium {
    std::string name;  // key on the shelf (file names below media/)
    std::string type = "CD-R";
    long capacity = 0;             // blocks
    std::string status = "blank";  // blank, appendable, complete, damaged
    bool formatted = false;        // DVD+RW / DVD-RW after dvd+rw-format
    long nextWritable = 0;         // first block of the next session (appendable)
    std::vector<Track> tracks;

    bool blank() const { return status == "blank"; }
    int sessionCount() const;
    long lastSessionStart() const;  // first block of the last session, 0 when blank
    long usedBlocks() const;        // end of the last track
    long freeBlocks() const;        // blocks still writable
    // Overwritable media (DVD+RW, formatted DVD-RW, DVD-RAM) are grown in place
    // rather than given real sessions.
    bool overwritable() const;
};

struct Fault {
    std::string name;  // see faultNames()
    std::string tool;  // "" = every tool, else cdrecord, growisofs, cdrdao, dvd+rw-format, Didazedez, ...
    int count = 1;     // times it still fires; -1 = until cleared
    long param = 0;    // meaning depends on the fault (seconds, percent)
};

// name -> one-line description, for the control command's help.
const std::vector<std::pair<std::string, std::string>>& faultNames();

struct Drive {
    int index = 0;
    std::string address;  // bus,target,lun as cdrecord names it
    std::string device;   // device file the daemon passes to the DVD tools; "" = by bus order (SimStore::deviceFile)
    std::string vendor = "BURNERD";
    std::string product = "SIM DVD+-RW";
    std::string revision = "1.00";
    std::map<std::string, int> readSpeeds;   // "CD", "DVD", "BD"
    std::map<std::string, int> writeSpeeds;  // "CD-R", "CD-RW", "DVD-R", ...
    bool trayOpen = false;
    double trayOpenedAt = 0;  // wall clock seconds when the tray opened
    std::string medium;       // medium name, "" when the tray is empty
    bool autoloader = false;
    double autocloseSeconds = 2;      // simulated seconds an open tray waits for the loader
    std::vector<std::string> stack;   // types of the blank media waiting in the loader
    std::vector<std::string> output;  // names of the media the loader took out
    std::vector<Fault> faults;

    bool reads(const std::string& mediumType) const;
    bool writes(const std::string& mediumType) const;
    int maxWriteSpeed(const std::string& mediumType) const;
    int maxReadSpeed(const std::string& mediumType) const;
};

// Text form: one "key=value" a line; lists repeat their key.
std::string serialize(const Drive& d);
Drive parseDrive(const std::string& text);
std::string serialize(const Medium& m);
Medium parseMedium(const std::string& text);

// "CD-R:48 CD-RW:24" <-> map
std::map<std::string, int> parseSpeeds(const std::string& text);
std::string formatSpeeds(const std::map<std::string, int>& speeds);

}  // namespace sim
