#include "store/Session.h"
#include "foundation/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "config/Config.h"
#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "store/AudioToWAV.h"
#include "store/Store.h"
#include "store/StoredSums.h"

namespace {

bool is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool isDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long long roundUpKB(long long bytes) { return (bytes + 1023) / 1024; }

// A path made only of "." and empty components names the data tree itself.
bool namesTreeRoot(const char* path) {
    for (const char* p = path; *p; p++)
        if (*p != '/' && !(*p == '.' && (p[1] == '/' || p[1] == '\0') && (p == path || p[-1] == '/'))) return false;
    return true;
}

void setTimes(const char* path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

void setTimes(int fd, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    futimens(fd, times);
}

}  // namespace

// Converted audio comes in blocks of 4096 bytes; they reach the track file
// in runs of up to kCopyPiece bytes. A run of whole-KB blocks is accounted
// exactly as its blocks one by one would be.
class Session::BlockRun {
public:
    BlockRun(Session& s, int fd) : session(s), fd(fd) { run.reserve(kCopyPiece); }
    void add(const char* data, int n) {
        if (n % 1024 != 0) {
            flush();
            session.copyFromMemory(data, n, fd);
            return;
        }
        run.insert(run.end(), data, data + n);
        if (run.size() >= static_cast<size_t>(kCopyPiece)) flush();
    }
    // What was gathered is written once: a failed run is not tried again.
    void flush() {
        if (run.empty()) return;
        std::vector<char> out;
        out.swap(run);
        run.reserve(kCopyPiece);
        int length = static_cast<int>(out.size());
        if (session.fitsLimit(length)) {
            session.copyFromMemory(out.data(), length, fd);
            return;
        }
        // The session limit refuses at the same block as block by block.
        for (int at = 0; at < length; at += AudioToWAV::kBlock)
            session.copyFromMemory(out.data() + at, std::min(AudioToWAV::kBlock, length - at), fd);
    }
    // After a failure elsewhere: keep what the decoder made so far.
    void flushQuietly() {
        try {
            flush();
        } catch (Exception* raw) {
            ExceptionPtr ignored(raw);
        }
    }

private:
    Session& session;
    int fd;
    std::vector<char> run;
};

void Session::OpenFd::reset(int next) {
    if (fd >= 0) close(fd);
    fd = next;
}

Session::Session(Store* st, SlotWaiter* waiter, const std::string& sessionId, const std::string& path)
    : store(st), slotKey(waiter ? waiter->slotKey() : 0), id(sessionId), dir(path) {
    struct stat sb;
    if (stat(dir.c_str(), &sb) != 0) {
        if (mkdir(dir.c_str(), 0700) != 0) throw new Exception("Cannot get session directory.");
    }
    std::string info = dir + "/" + Store::kInfoName;
    if (stat(info.c_str(), &sb) != 0) {
        int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw new Exception("internal error: Cannot create infofile.");
        close(fd);
    } else {
        int size = 0;
        readInfo(dir, files, tracks, size);
        // Called under the store's lock (createSession): what the store knows
        // of this session's last close wins over an info file that could not
        // be rewritten then.
        if (store) store->recallInfo(id, files, tracks, size);
        totalBytes = static_cast<long long>(size) * 1024;
        processLog()->logf(3, "read previous session: files=%d, tracks=%d, size_KB=%d", files, tracks, size);
    }
}

Session::~Session() {
    Log* log = processLog();
    if (converter) {
        try {
            closeAudioTrack();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            log->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
        }
    }
    openFile.reset();
    writeInfo();
    if (store == nullptr) return;
    store->unregister(this);
    if (theConfig != nullptr && theConfig->removeSessions) {
        try {
            store->removeInactiveSession(id);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            log->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
        }
    }
}

bool Session::readInfo(const std::string& sessionDir, int& filesOut, int& tracksOut, int& sizeKB) {
    filesOut = tracksOut = sizeKB = 0;
    std::string path = sessionDir + "/" + Store::kInfoName;
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "re"), fclose);
    if (!f) return false;
    char line[1024];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '#') continue;
        char* keyEnd = p + strcspn(p, " \t=\r\n");
        std::string key(p, static_cast<size_t>(keyEnd - p));
        char* v = keyEnd + strspn(keyEnd, " \t=");
        int value = 0;
        if (sscanf(v, "%d", &value) != 1) value = 0;
        if (is(key.c_str(), "sizeInKBytes"))
            sizeKB = value;
        else if (is(key.c_str(), "files"))
            filesOut = value;
        else if (is(key.c_str(), "tracks"))
            tracksOut = value;
    }
    return true;
}

void Session::writeInfo() {
    std::string path = dir + "/" + Store::kInfoName;
    char text[128];
    int n =
        snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n", roundUpKB(totalBytes), files, tracks);
    // Replaced whole, so that a crash or a full disk leaves the old figures
    // rather than an emptied or mixed file.
    AtomicFile::Options options;
    options.mode = 0600;
    std::string reason;
    if (!AtomicFile::write(path, std::string(text, static_cast<size_t>(n)), options, &reason))
        processLog()->log(1, String::tmp->append("Session::writeInfo: write failed: ")->append(reason.c_str()));
}

// ---------------------------------------------------------------- data tree

std::string Session::prepareTarget(const char* path) {
    if (!currentTrack || !isDirectory(currentTrack->c_str())) {
        newTrack("dir", false);
        mkdir(currentTrack->c_str(), 0700);
    }
    checkLinks(path);
    return std::string(currentTrack->c_str()) + "/" + path;
}

void Session::continueLastTree() {
    std::lock_guard<std::recursive_mutex> guard(trackWalk);
    if (tracks <= 0 || converter) return;
    char name[32];
    snprintf(name, sizeof name, "track%03d", tracks);
    std::string path = dir + "/" + name;
    if (!isDirectory(path)) return;
    currentTrack = std::make_unique<FilePath>(path.c_str());
    currentTrackNumber = tracks;
    // The links of earlier connections are not counted: every path is
    // checked for them.
    links = std::max(links, 1);
}

void Session::checkLinks(const char* path) {
    if (links == 0 || !currentTrack || !isDirectory(currentTrack->c_str())) return;
    std::string walk = currentTrack->c_str();
    const char* p = path;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        const char* end = p + strcspn(p, "/");
        walk += "/";
        walk.append(p, static_cast<size_t>(end - p));
        struct stat st;
        if (lstat(walk.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw new Exception("file name contains link");
        p = end;
    }
}

void Session::skipInput(InputStream* in, long long size) {
    if (in != nullptr && size > 0) in->skip(static_cast<long>(size));
}

void Session::putFileStart(const char* path) {
    openFile.reset();
    std::string target = prepareTarget(path);
    // The file would replace what is there: never the data tree itself, and
    // never a directory with everything in it.
    if (namesTreeRoot(path) || isDirectory(target)) throw new Exception("cannot open file");
    openFilePath = target;
    makeParentDirs(target.c_str());
    if (store) store->removeTree(target);
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        processLog()->log(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    openFile.reset(fd);
    openFileStart = totalBytes;
    files++;
}

void Session::dropOpenFile() {
    if (openFile.fd < 0) return;
    openFile.reset();
    // A cut-off file must not reach a disc as if it were whole, nor keep
    // its room in the spool.
    unlink(openFilePath.c_str());
    long long kb = (totalBytes - openFileStart) / 1024;
    if (kb > 0) {
        totalBytes -= kb * 1024;
        if (store) store->giveBack(kb);
    }
    if (files > 0) files--;
    processLog()->log(3, String::tmp->append("Session: incomplete file removed: ")->append(openFilePath.c_str()));
}

void Session::putFileContinue(InputStream* in, long long size) {
    if (openFile.fd < 0) {
        skipInput(in, size);
        processLog()->log(3, "Session::putFileContinue: no open file");
        throw new Exception("no open file");
    }
    try {
        copyFromStream(in, openFile.fd, size);
    } catch (...) {
        dropOpenFile();
        throw;
    }
}

void Session::closeFile(int mode, time_t time) {
    if (openFile.fd < 0) return;
    if (mode >= 0) {
        fchmod(openFile.fd, static_cast<mode_t>(mode & 07777));
        setTimes(openFile.fd, time);
    }
    openFile.reset();
    // Its sum for a checksum report, taken while its bytes are at hand.
    StoredSums::submit(openFilePath);
}

void Session::putFile(InputStream* in, const char* path, long long size, int mode, time_t time) {
    try {
        putFileStart(path);
    } catch (...) {
        skipInput(in, size);
        throw;
    }
    try {
        putFileContinue(in, size);
    } catch (...) {
        closeFile(mode, time);
        throw;
    }
    closeFile(mode, time);
}

void Session::putDummy(const char* path, long long size, int mode, time_t time, const char* marker) {
    putFileStart(path);
    try {
        long long markerLen = static_cast<long long>(strlen(marker));
        copyFromMemory(marker, static_cast<int>(markerLen), openFile.fd);
        std::vector<char> zeros(kZeroPiece, 0);
        for (long long left = size - markerLen; left > 0;) {
            int piece = static_cast<int>(std::min<long long>(left, kZeroPiece));
            copyFromMemory(zeros.data(), piece, openFile.fd);
            left -= piece;
        }
    } catch (...) {
        // A placeholder of the wrong size would give the image a wrong file.
        dropOpenFile();
        throw;
    }
    closeFile(mode, time);
}

void Session::makeDirectory(const char* path, time_t time) {
    std::string target = prepareTarget(path);
    makeParentDirs((target + "/").c_str());
    // A file in the way must not pass for a directory created.
    if (!isDirectory(target)) throw new Exception("cannot create directory");
    setTimes(target.c_str(), time);
}

void Session::removePath(const char* path) {
    std::string target = prepareTarget(path);
    makeParentDirs(target.c_str());
    if (store) store->removeTree(target);
}

void Session::linkFile(const char* source, const char* path) {
    std::string target = prepareTarget(path);
    if (namesTreeRoot(path)) throw new Exception("cannot link file");
    makeParentDirs(target.c_str());
    if (store) store->removeTree(target);
    if (symlink(source, target.c_str()) != 0) throw new Exception("cannot link file");
    links++;
}

// ---------------------------------------------------------------- tracks

int Session::newTrack(const char* type, bool fromLink) {
    if (converter) closeAudioTrack();
    const char* ext = "";
    if (is(type, "image") || is(type, "iso"))
        ext = ".iso";
    else if (is(type, "wav") || is(type, "mp3") || is(type, "ogg"))
        ext = ".wav";
    if (is(type, "inf") && currentTrack) {
        const String* name = currentTrack->getName();
        if (name->length() >= 4) {
            std::string n = name->c_str();
            n = n.substr(0, n.size() - 4) + ".inf";
            currentTrack = std::make_unique<FilePath>((dir + "/" + n).c_str());
            return currentTrackNumber;
        }
    }
    if (!fromLink) {
        if (is(type, "wav"))
            converter = std::make_unique<WAVToWAV>();
        else if (is(type, "mp3"))
            converter = std::make_unique<MP3ToWAV>();
        else if (is(type, "ogg"))
            converter = std::make_unique<OggToWAV>();
    }
    tracks++;
    trackStartBytes = totalBytes;
    char name[32];
    snprintf(name, sizeof name, "track%03d%s", tracks, ext);
    currentTrack = std::make_unique<FilePath>((dir + "/" + name).c_str());
    currentTrackNumber = tracks;
    return tracks;
}

void Session::putTrackData(InputStream* in, long long size) {
    int fd =
        currentTrack ? open(currentTrack->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
    if (fd < 0) {
        skipInput(in, size);
        throw new Exception("cannot store track");
    }
    OpenFd file;
    file.reset(fd);
    if (!converter) {
        copyFromStream(in, fd, size);
        return;
    }
    if (!converterFailure.empty()) {
        // A continued upload of a track whose decoder was stopped.
        skipInput(in, size);
        throw new Exception(converterFailure.c_str());
    }
    converter->setInput(in);
    converter->addInput(size);
    const char* data = nullptr;
    BlockRun out(*this, fd);
    try {
        while (int n = converter->nextBlock(&data)) out.add(data, n);
        out.flush();
        // A decoder that ended on this upload's bytes has its answer now.
        if (converter->getState() == 3) converter->checkResult();
    } catch (Exception* raw) {
        out.flushQuietly();
        stopConverter(raw->getMessage());
        throw;
    } catch (...) {
        out.flushQuietly();
        stopConverter("audio conversion failed");
        throw;
    }
}

void Session::stopConverter(const char* why) {
    // The decoder is stopped at once: audio that grows past a limit (a tiny
    // file resampled a thousandfold) must not keep it busy, nor fill the
    // spool. The rest of the announced bytes leave the stream; the track can
    // no longer be whole and goes when it is finished.
    converter->stop();
    converterFailure = why ? why : "audio conversion failed";
}

void Session::dropAudioTrack(const std::string& track) {
    if (!track.empty()) unlink(track.c_str());
    long long kb = (totalBytes - trackStartBytes) / 1024;
    if (kb > 0) {
        totalBytes -= kb * 1024;
        if (store) store->giveBack(kb);
    }
    if (currentTrackNumber == tracks && tracks > 0) tracks--;
    currentTrackNumber = tracks;
    currentTrack.reset();
}

void Session::closeAudioTrack() {
    Log* log = processLog();
    log->debug("audioToWAV", "Session::closeAudioTrack()");
    if (!converter) {
        log->log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    std::unique_ptr<AudioToWAV> conv = std::move(converter);
    std::string track = currentTrack ? currentTrack->c_str() : "";
    if (!converterFailure.empty()) {
        // Its upload was answered with the failure already: the track just
        // goes, and the command that finished it does its own work.
        log->log(3, String::tmp->append("Session: failed audio track removed: ")->append(converterFailure.c_str()));
        converterFailure.clear();
        dropAudioTrack(track);
        return;
    }
    try {
        conv->finishInput();
        OpenFd file;
        file.reset(open(track.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (file.fd < 0) throw new Exception("cannot store track");
        lseek(file.fd, 0, SEEK_END);
        const char* data = nullptr;
        {
            BlockRun out(*this, file.fd);
            try {
                while (int n = conv->nextBlock(&data)) out.add(data, n);
                out.flush();
            } catch (...) {
                out.flushQuietly();
                throw;
            }
        }
        conv->checkResult();
        struct stat st;
        long long length = fstat(file.fd, &st) == 0 ? static_cast<long long>(st.st_size) - AudioToWAV::kHeaderSize : 0;
        unsigned char header[AudioToWAV::kHeaderSize];
        AudioToWAV::fillHeader(header, std::max(0LL, length));
        if (pwrite(file.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
            throw new Exception("cannot store track");
    } catch (...) {
        // A track without usable audio must not reach a disc: it is taken
        // out again, and the next track gets its number.
        dropAudioTrack(track);
        throw;
    }
    log->debug("audioToWAV", "Session::closeAudioTrack() end");
}

const FilePath* Session::firstTrack() {
    std::lock_guard<std::recursive_mutex> guard(trackWalk);
    if (converter) closeAudioTrack();
    currentTrackNumber = 0;
    return nextTrack();
}

const FilePath* Session::nextTrack() {
    std::lock_guard<std::recursive_mutex> guard(trackWalk);
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    // A directory that cannot be read (no descriptor left, say) is that
    // error, not a session without tracks.
    if (!d) throw new Exception(String::tmp->append("cannot read the session: ")->append(strerror(errno)));
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d.get());
        if (e == nullptr) {
            if (errno != 0)
                throw new Exception(String::tmp->append("cannot read the session: ")->append(strerror(errno)));
            break;
        }
        size_t len = strlen(e->d_name);
        if (len >= 4 && strcmp(e->d_name + len - 4, ".inf") == 0) continue;
        int number = 0;
        if (strncmp(e->d_name, "track", 5) != 0 || sscanf(e->d_name, "track%d", &number) != 1) continue;
        if (number != currentTrackNumber + 1) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        currentTrack = std::make_unique<FilePath>(path.c_str());
        currentTrackNumber++;
        return currentTrack.get();
    }
    return nullptr;
}

void Session::linkTrack(const char* source, const char* type) {
    bool link = !is(type, "mp3") && !is(type, "ogg") && !is(type, "wav");
    if (is(type, "wav")) link = AudioToWAV::readWAVHeader(source).isCDAudio();
    if (link) {
        newTrack(type, true);
        if (symlink(source, currentTrack->c_str()) != 0) throw new Exception("cannot store track");
        return;
    }
    int fd = open(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw new Exception(String::tmp->append("Cannot open track ")->append(source)->append(" on the server"));
    OpenFd file;
    file.reset(fd);
    struct stat st;
    long long size = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    newTrack(type, false);
    InputStream stream(fd, kCopyPiece);
    putTrackData(&stream, size);
}

// ---------------------------------------------------------------- copying

bool Session::fitsLimit(long long size) const {
    long long limitKB = static_cast<long long>(theConfig ? theConfig->maxMBytesPerSession : 800) * 1024;
    return roundUpKB(totalBytes + size) <= limitKB;
}

void Session::checkLimit(long long size) {
    if (!fitsLimit(size)) throw new Exception("session too big");
}

void Session::addBytes(long long size) {
    totalBytes += size;
    if (size % 1024 != 0) totalBytes = roundUpKB(totalBytes) * 1024;
}

void Session::copyFromStream(InputStream* in, int fd, long long size) {
    long long left = size;
    try {
        checkLimit(size);
        if (fd < 0) throw new Exception("Session::copy2: fd == -1");
        // The bytes are read in as large runs as the connection has ready and
        // stored in whole pieces whenever it has nothing more for the moment
        // (or the run is full), so what arrived is on disk as soon as it
        // would have been piece by piece; each piece is accounted as if it
        // had been written on its own.
        int capacity = static_cast<int>(std::min<long long>(size, kUploadRun));
        std::unique_ptr<char[]> buffer(new char[std::max(1, capacity)]);
        int pending = 0;  // read, not stored yet
        while (left > 0) {
            int ask = static_cast<int>(std::min<long long>(left, capacity - pending));
            int n = in->read(buffer.get(), pending, ask);
            if (n <= 0) {
                left = 0;
                // The whole pieces that arrived are kept, as they were
                // stored on arrival.
                storeRun(buffer.get(), pending / kCopyPiece * kCopyPiece, fd);
                throw new Exception("unexpected end of inStream");
            }
            pending += n;
            left -= n;
            bool drained = n < ask && in->available() == 0;
            if (left > 0 && !drained && pending < capacity) continue;
            int whole = left == 0 ? pending : pending / kCopyPiece * kCopyPiece;
            if (whole == 0) continue;
            storeRun(buffer.get(), whole, fd);
            pending -= whole;
            if (pending > 0) memmove(buffer.get(), buffer.get() + whole, static_cast<size_t>(pending));
        }
    } catch (...) {
        // Whatever the failure, the announced bytes leave the stream, so the
        // next command line is read at the right place.
        skipInput(in, left);
        throw;
    }
}

void Session::storeRun(const char* data, int length, int fd) {
    int stored = 0;
    try {
        store->writeRun(data, length, fd, kCopyPiece, stored, isAnonymous());
    } catch (...) {
        addPieces(stored);
        throw;
    }
    addPieces(stored);
}

void Session::addPieces(long long bytes) {
    for (; bytes > 0; bytes -= kCopyPiece) addBytes(std::min<long long>(bytes, kCopyPiece));
}

void Session::copyFromMemory(const char* data, int length, int fd) {
    checkLimit(length);
    if (fd < 0) throw new Exception("Session::copy: fd == -1");
    store->write(data, length, fd, isAnonymous());
    addBytes(length);
}
