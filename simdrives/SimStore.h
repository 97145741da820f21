// The state directory of the virtual drives. Every simulated tool and the
// control command open it, take its lock for the short moments in which they
// read or change a record, and never hold the lock while they simulate time.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "SimRecords.h"

namespace sim {

class SimStore;

// Holds the directory's lock (flock on its ".lock" file) while it lives.
class StoreLock {
public:
    explicit StoreLock(const SimStore& store);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

class SimStore {
public:
    // BURNERD_SIMDIR, else "/var/Burnerd/simdrives".
    static std::string defaultDir();
    explicit SimStore(std::string dir = defaultDir());

    const std::string& dir() const { return dir_; }
    // Creates the directory tree (mode 0700) when it is missing.
    void ensure() const;
    StoreLock lock() const { return StoreLock(*this); }

    // All calls below expect the caller to hold the lock.
    std::vector<Drive> drives() const;  // ordered by index
    std::optional<Drive> drive(int index) const;
    void save(const Drive& d) const;
    void removeDrive(int index) const;

    std::optional<Medium> medium(const std::string& name) const;
    std::vector<std::string> shelf() const;  // names of all stored media
    void save(const Medium& m) const;
    void removeMedium(const std::string& name) const;  // record, image and audio files
    std::string newMediumName() const;
    // A fresh blank medium of that type, saved on the shelf.
    Medium createBlank(const std::string& type, long capacity = 0) const;

    std::string imagePath(const std::string& mediumName) const;
    std::string audioPath(const std::string& mediumName, int trackNo) const;

    // The drive that cdrecord's "dev=" text or a device file names: an address
    // such as 0,1,0 (an "ATA:" or "ATAPI:" prefix is allowed), the drive's own
    // device file, or /dev/scdN and /dev/srN for the N-th drive in bus order
    // (the names the daemon derives from "-scanbus").
    std::optional<Drive> resolve(const std::string& name) const;
    // The drive's device file: its own, or for a drive without one (the
    // default) /dev/scdN with N its place in bus order, the name the daemon
    // gives it after "-scanbus".
    std::string deviceFile(const Drive& d) const;

    // The autoloader's work, done when a tool touches the drive: a tray left
    // open long enough is closed, a written medium in it is taken out to the
    // output pile, and an empty tray gets the next blank medium of the stack.
    // A load command closes the tray at once (closingNow): then a medium in the
    // tray stays, and only an empty tray is filled. Returns true when it changed the drive.
    bool settle(Drive& d, bool closingNow) const;

    // Simulated seconds are multiplied by this: BURNERD_SIM_TIMESCALE, else the
    // "timescale" line of the settings file, else 1.
    double timeScale() const;
    void setTimeScale(double s) const;

private:
    std::string drivePath(int index) const;
    std::string mediumPath(const std::string& name) const;
    std::string dir_;
};

// Whole-file helpers with close-on-exec descriptors; writeFileAtomic renames a
// temporary file into place so readers never see half a record.
std::optional<std::string> readFile(const std::string& path);
// open() with O_CREAT for a file of the drive state. Run as root on a state
// directory that belongs to another account (the service's), a new file
// is that account's from the start: a file of root's with mode 0600 would
// be unreadable to the daemon's tools, which would see no medium.
int openInStore(const std::string& path, int flags, mode_t mode);
void writeFileAtomic(const std::string& path, const std::string& text);
double wallClock();
// Sort key of a drive's address in bus order (bus, target, lun).
long addressKey(const Drive& d);

}  // namespace sim
