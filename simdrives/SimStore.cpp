/*
 * Turns drive and medium records into files below one directory and back, and guards them with
 * flock. A change starts with a StoreLock, reads a record through readFile and the parser, alters
 * the copy in memory and hands it to save, which replaces the whole file. Nothing is cached
 * between calls, so a Drive or Medium read before the lock was taken may be out of date. The locks
 * have two levels: the whole store exclusively, or the store shared plus one drive exclusively.
 * lockDrive chooses between them, and the store's lock comes before the drive's.
 */
#include "SimStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/time.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

std::runtime_error sysError(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// The owner of the directory that holds path, when that is not root and
// the caller is root; false otherwise.
bool foreignOwner(const std::string& path, uid_t& uid, gid_t& gid) {
    if (geteuid() != 0) return false;
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return false;
    uid = st.st_uid;
    gid = st.st_gid;
    return true;
}

// A directory that already exists is accepted, since another tool may create it between a check
// and this call. One newly made by root gets the owner of its parent, so ownership passes down
// level by level as ensure() builds the tree.
void makeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) {
        uid_t uid;
        gid_t gid;
        if (foreignOwner(path, uid, gid) && chown(path.c_str(), uid, gid) != 0) throw sysError("cannot own " + path);
    } else if (errno != EEXIST) {
        throw sysError("cannot create " + path);
    }
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Returns the file names without the suffix, sorted as text, so "10" comes before "2". A directory
// that can't be opened gives an empty list. Temporary files of writeFileAtomic end in ".tmp" and a
// process number, so they don't match a record's suffix.
std::vector<std::string> listDir(const std::string& path, const std::string& suffix) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, DirCloser> d(opendir(path.c_str()));
    if (!d) return out;
    while (dirent* e = readdir(d.get())) {
        std::string n = e->d_name;
        // The strict comparison leaves out a file whose name is nothing but the suffix, so no
        // empty name is returned.
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(n.substr(0, n.size() - suffix.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Removes at most one prefix: "ATAPI:0,1,0" becomes "0,1,0", and text without a prefix comes back
// unchanged.
std::string stripAddressPrefix(std::string s) {
    for (const char* p : {"ATAPI:", "ATA:", "SCSI:"}) {
        size_t n = std::strlen(p);
        if (s.compare(0, n, p) == 0) return s.substr(n);
    }
    return s;
}

// A name must not climb out of the state directory.
void checkName(const std::string& name) {
    if (name.empty() || name.size() > 64) throw std::runtime_error("bad medium name");
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            throw std::runtime_error("bad medium name '" + name + "': use letters, digits, - and _");
}

}  // namespace

// Packs the address into one number: "0,1,0" gives 8 and "1,0,0" gives 64. This keeps bus order as
// long as target and lun stay below 8. An address that doesn't parse gets a large key, which puts
// the drive behind those with ordinary addresses.
long addressKey(const Drive& d) {
    int b = 0, t = 0, l = 0;
    if (sscanf(d.address.c_str(), "%d,%d,%d", &b, &t, &l) != 3) return 1L << 30;
    return (static_cast<long>(b) * 8 + t) * 8 + l;
}

double wallClock() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Gives nullopt when the file can't be opened; an empty file gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Run as root, the owner is set on each open, also for a file that existed before. If that fails
// the descriptor is closed and -1 returned, with errno kept from fchown because close could
// overwrite it and callers build their message from it.
int openInStore(const std::string& path, int flags, mode_t mode) {
    int fd = open(path.c_str(), flags | O_CREAT, mode);
    uid_t uid;
    gid_t gid;
    if (fd >= 0 && foreignOwner(path, uid, gid) && fchown(fd, uid, gid) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void writeFileAtomic(const std::string& path, const std::string& text) {
    // The temporary file lies in the same directory, since rename can't cross file systems. The
    // process number keeps two tools from writing into the same one.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = openInStore(tmp, O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw sysError("cannot write " + tmp);
    size_t done = 0;
    // write may take only part of the text, so done counts what has gone out and the loop goes on
    // from there.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            errno = e;
            throw sysError("cannot write " + tmp);
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw sysError("cannot replace " + path);
    }
}

namespace {

// Holders keep a lock for milliseconds; 30 seconds means something is stuck.
// The looks start 100 microseconds apart and grow to 10 ms, so the tools of
// many drives at once do not wait in 10 ms steps.
bool flockWithin(int fd, int operation) {
    useconds_t pause = 100;
    for (long waited = 0; waited < 30000000L; waited += pause) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 10000);
    }
    return false;
}

}  // namespace

StoreLock::StoreLock(const SimStore& store) : StoreLock(store, kWhole) {}

StoreLock::StoreLock(const SimStore& store, Mode mode) {
    store.ensure();
    std::string path = store.dir() + "/.lock";
    fd_ = openInStore(path, O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) throw sysError("cannot open " + path);
    // The exclusive lock waits for all shared holders to leave, while shared holders don't hold
    // each other up.
    if (flockWithin(fd_, mode == kWhole ? LOCK_EX : LOCK_SH)) return;
    // The destructor doesn't run for an object whose constructor throws, so the descriptor must be
    // closed here.
    close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot lock the drive state in " + store.dir());
}

// Call this with the store's lock already held. On failure driveFd_ goes back to -1, so the
// destructor, which does run for this finished object, won't close the descriptor a second time.
void StoreLock::takeDrive(const SimStore& store, int index) {
    std::string path = store.dir() + "/drives/" + std::to_string(index) + ".lock";
    // Read-only is enough for flock; made by root, the file is the drives'
    // own account's anyway (openInStore).
    driveFd_ = openInStore(path, O_RDONLY | O_CLOEXEC, 0644);
    if (driveFd_ < 0) throw sysError("cannot open " + path);
    if (flockWithin(driveFd_, LOCK_EX)) return;
    close(driveFd_);
    driveFd_ = -1;
    throw std::runtime_error("cannot lock drive " + std::to_string(index) + " in " + store.dir());
}

// Lets lockDrive hand its local lock to the caller. The source must give up its descriptors, or
// its destructor would close them and release the locks the new object relies on.
StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(other.fd_), driveFd_(other.driveFd_) {
    other.fd_ = -1;
    other.driveFd_ = -1;
}

StoreLock::~StoreLock() {
    // Closing releases the flock; the drive's first, as it was taken last.
    if (driveFd_ >= 0) close(driveFd_);
    if (fd_ >= 0) close(fd_);
}

// An ordinary drive is locked alone, so tools on different drives can work side by side. An
// autoloader needs the whole store, because settle() may create a medium and newMediumName()
// doesn't reserve the name it finds. A name that matches no drive also ends with the whole store
// locked and found empty, so callers must check found.
StoreLock SimStore::lockDrive(const std::string& name, std::optional<Drive>& found) const {
    {
        StoreLock shared(*this, StoreLock::kShared);
        // Names and addresses change only under the whole store's lock, so
        // the drive found now stays the one the name means.
        found = resolve(name);
        if (found && !found->autoloader) {
            shared.takeDrive(*this, found->index);
            // Read again: another tool of this drive may have changed it meanwhile.
            found = drive(found->index);
            if (found && !found->autoloader) return shared;
        }
    }
    // The shared lock has to be gone by now, which the inner block ensures. flock treats two opens
    // of one file as rivals even within a process, so this call would otherwise wait for its own
    // lock until the time limit. The drive is looked up again because it may have changed in the
    // gap.
    StoreLock whole(*this);
    found = resolve(name);
    return whole;
}

StoreLock SimStore::lockDrive(int index, std::optional<Drive>& found) const {
    {
        StoreLock shared(*this, StoreLock::kShared);
        found = drive(index);
        if (found && !found->autoloader) {
            shared.takeDrive(*this, index);
            found = drive(index);
            if (found && !found->autoloader) return shared;
        }
    }
    StoreLock whole(*this);
    found = drive(index);
    return whole;
}

std::string SimStore::defaultDir() {
    // A variable that is set but empty counts as not set.
    const char* e = getenv("BURNERD_SIMDIR");
    if (e && *e) return e;
    return "/var/Burnerd/simdrives";
}

SimStore::SimStore(std::string dir) : dir_(std::move(dir)) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

void SimStore::ensure() const {
    // Parents first, so a fresh scratch directory works.
    std::string p;
    // Starting at 1 skips the leading slash, so no empty path is tried. For "/var/x" the prefixes
    // are "/var" and then "/var/x".
    for (size_t i = 1; i <= dir_.size(); ++i) {
        if (i == dir_.size() || dir_[i] == '/') {
            p = dir_.substr(0, i);
            struct stat st {};
            if (stat(p.c_str(), &st) != 0) makeDir(p);
        }
    }
    makeDir(dir_ + "/drives");
    makeDir(dir_ + "/media");
}

std::string SimStore::drivePath(int index) const { return dir_ + "/drives/" + std::to_string(index) + ".drive"; }

std::string SimStore::mediumPath(const std::string& name) const {
    checkName(name);
    return dir_ + "/media/" + name + ".medium";
}

std::string SimStore::imagePath(const std::string& name) const {
    checkName(name);
    return dir_ + "/media/" + name + ".img";
}

std::string SimStore::audioPath(const std::string& name, int trackNo) const {
    checkName(name);
    char buf[16];
    // Track 3 of medium m1 is kept in "m1.track03.pcm".
    snprintf(buf, sizeof buf, "%02d", trackNo);
    return dir_ + "/media/" + name + ".track" + buf + ".pcm";
}

std::vector<Drive> SimStore::drives() const {
    std::vector<Drive> out;
    for (const auto& n : listDir(dir_ + "/drives", ".drive")) {
        char* end = nullptr;
        long i = strtol(n.c_str(), &end, 10);
        // Files whose name isn't a plain number are passed over.
        if (*end != '\0') continue;
        if (auto d = drive(static_cast<int>(i))) out.push_back(*d);
    }
    // listDir sorts as text, which would put drive 10 before drive 2.
    std::sort(out.begin(), out.end(), [](const Drive& a, const Drive& b) { return a.index < b.index; });
    return out;
}

std::optional<Drive> SimStore::drive(int index) const {
    auto text = readFile(drivePath(index));
    if (!text) return std::nullopt;
    Drive d = parseDrive(*text);
    // The file name decides the index, whatever the record's text says; medium() treats the name
    // the same way.
    d.index = index;
    return d;
}

void SimStore::save(const Drive& d) const { writeFileAtomic(drivePath(d.index), serialize(d)); }

void SimStore::removeDrive(int index) const {
    if (unlink(drivePath(index).c_str()) != 0 && errno != ENOENT) throw sysError("cannot remove drive");
}

std::optional<Medium> SimStore::medium(const std::string& name) const {
    // An empty tray has "" as its medium, so this is an ordinary answer and must come before
    // mediumPath, which throws on an empty name.
    if (name.empty()) return std::nullopt;
    auto text = readFile(mediumPath(name));
    if (!text) return std::nullopt;
    Medium m = parseMedium(*text);
    m.name = name;
    return m;
}

std::vector<std::string> SimStore::shelf() const { return listDir(dir_ + "/media", ".medium"); }

void SimStore::save(const Medium& m) const { writeFileAtomic(mediumPath(m.name), serialize(m)); }

void SimStore::removeMedium(const std::string& name) const {
    // The record is read first because its track count tells which audio files to delete. With 3
    // tracks, files 1 to 4 are tried; without a record, only file 1. Files that don't exist are
    // passed over. The record goes last, so a removal cut short can be repeated with the count
    // still known.
    Medium m = medium(name).value_or(Medium{});
    unlink(imagePath(name).c_str());
    for (size_t i = 1; i <= m.tracks.size() + 1 && i < 100; ++i) unlink(audioPath(name, static_cast<int>(i)).c_str());
    unlink(mediumPath(name).c_str());
}

// Finds the lowest free number: with m1 and m3 on the shelf it returns m2. The name is taken only
// once a record is saved under it, so the lock must be held from here until then.
std::string SimStore::newMediumName() const {
    auto names = shelf();
    for (long i = 1;; ++i) {
        std::string n = "m" + std::to_string(i);
        if (std::find(names.begin(), names.end(), n) == names.end()) return n;
    }
}

Medium SimStore::createBlank(const std::string& type, long capacity) const {
    if (!knownMediumType(type)) throw std::runtime_error("unknown medium type " + type);
    Medium m;
    m.name = newMediumName();
    m.type = type;
    // Zero or a negative capacity selects the default for the type.
    m.capacity = capacity > 0 ? capacity : defaultCapacity(type);
    // A pressed disc is never blank; it is made from an image by the control command.
    m.status = "blank";
    m.formatted = (type == "DVD-RAM");
    save(m);
    // The image starts empty; sectors never written read as zeros.
    int fd = openInStore(imagePath(m.name), O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw sysError("cannot create image of " + m.name);
    close(fd);
    return m;
}

// Tries the drive's own device file first, then the address, then the position in bus order, so a
// drive that claims "/dev/sr0" as its device wins over the drive at position 0.
std::optional<Drive> SimStore::resolve(const std::string& nameIn) const {
    std::string name = nameIn;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    auto all = drives();
    for (const auto& d : all)
        if (!d.device.empty() && d.device == name) return d;
    std::string addr = stripAddressPrefix(name);
    // An address taken one character late (",0,0") still names the target and lun.
    if (!addr.empty() && addr[0] == ',') addr = "0" + addr;
    for (const auto& d : all)
        if (!d.address.empty() && d.address == addr) return d;
    for (const char* prefix : {"/dev/scd", "/dev/sr"}) {
        size_t n = std::strlen(prefix);
        if (name.compare(0, n, prefix) == 0 && name.size() > n) {
            char* end = nullptr;
            long i = strtol(name.c_str() + n, &end, 10);
            if (*end == '\0' && i >= 0 && static_cast<size_t>(i) < all.size()) {
                // The daemon numbers drives in the order of "-scanbus": by bus, target and lun.
                std::sort(all.begin(), all.end(),
                          [](const Drive& a, const Drive& b) { return addressKey(a) < addressKey(b); });
                // The number is a place in the sorted list, not Drive::index. With drive 5 at
                // 0,0,0 and drive 2 at 1,0,0, "/dev/sr0" means drive 5.
                return all[static_cast<size_t>(i)];
            }
        }
    }
    return std::nullopt;
}

// The reverse of the last step in resolve(), so both must sort by the same key. Drives with a
// device file of their own still take up a place in the count. A drive that isn't stored gives "".
std::string SimStore::deviceFile(const Drive& d) const {
    if (!d.device.empty()) return d.device;
    auto all = drives();
    std::sort(all.begin(), all.end(), [](const Drive& a, const Drive& b) { return addressKey(a) < addressKey(b); });
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].index == d.index) return "/dev/scd" + std::to_string(i);
    return "";
}

// Changes only d in memory, apart from the new medium that createBlank saves; the caller must save
// d when the result is true.
bool SimStore::settle(Drive& d, bool closingNow) const {
    if (!d.autoloader || !d.trayOpen) return false;
    // The waiting time is scaled: 2 simulated seconds at a scale of 0.5 are over after 1 real
    // second.
    if (!closingNow && wallClock() - d.trayOpenedAt < d.autocloseSeconds * timeScale()) return false;
    bool changed = false;
    if (!d.medium.empty() && !closingNow) {
        auto m = medium(d.medium);
        // A blank medium stays in to be used. One whose record is gone goes to the output like a
        // written one, which frees the tray.
        if (!m || !m->blank()) {
            d.output.push_back(d.medium);
            d.medium.clear();
            changed = true;
        }
    }
    // Checked after the removal above, so one call can take out a written disc and put in the next
    // blank.
    if (d.medium.empty() && !d.stack.empty()) {
        Medium m = createBlank(d.stack.front());
        d.stack.erase(d.stack.begin());
        d.medium = m.name;
        changed = true;
    }
    // With no medium and an empty stack the tray stays open, unless a load command closes it.
    if (!d.medium.empty() || closingNow) {
        d.trayOpen = false;
        changed = true;
    }
    return changed;
}

double SimStore::timeScale() const {
    if (const char* e = getenv("BURNERD_SIM_TIMESCALE")) {
        char* end = nullptr;
        double v = strtod(e, &end);
        // Text that isn't a number, or a negative one, falls through to the settings file. Zero is
        // valid and makes simulated time pass without waiting.
        if (end != e && v >= 0) return v;
    }
    if (auto text = readFile(dir_ + "/settings")) {
        auto p = text->find("timescale=");
        if (p != std::string::npos) {
            double v = strtod(text->c_str() + p + 10, nullptr);
            if (v >= 0) return v;
        }
    }
    return 1.0;
}

void SimStore::setTimeScale(double s) const {
    if (s < 0) throw std::runtime_error("the time scale must not be negative");
    char buf[64];
    snprintf(buf, sizeof buf, "timescale=%g\n", s);
    // This replaces the whole settings file, so other lines in it are lost. A valid
    // BURNERD_SIM_TIMESCALE still takes precedence over the saved value.
    writeFileAtomic(dir_ + "/settings", buf);
}

}  // namespace sim
