#pragma once
// One open spool session of a connection: its directory with the numbered
// tracks (data trees, audio tracks, track info files, images) and the info
// file "Burnerd.info" with the size, file and track counts.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/FilePath.h"

class AudioToWAV;
class InputStream;
class SlotWaiter;
class Store;

class Session {
public:
    static constexpr int kCopyPiece = 16384;
    static constexpr int kZeroPiece = 65536;
    // Uploads are read and written in runs of this many bytes; the pieces
    // of kCopyPiece bytes remain the unit of the accounting.
    static constexpr int kUploadRun = 1 << 20;

    // Creates the directory and an empty info file, or reads the info file
    // of an existing session.
    Session(Store* store, SlotWaiter* waiter, const std::string& id, const std::string& path);
    // Finishes a conversion, closes an open file, writes the info file and
    // unregisters from the store (and removes the session with removeSessions).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void putFileStart(const char* path);
    // Appends size bytes of the stream to the open file; when that fails the
    // file is removed again (it would be incomplete).
    void putFileContinue(InputStream* in, long long size);
    void closeFile(int mode, time_t time);
    void putFile(InputStream* in, const char* path, long long size, int mode, time_t time);
    void putDummy(const char* path, long long size, int mode, time_t time, const char* marker);
    void makeDirectory(const char* path, time_t time);
    void removePath(const char* path);
    void linkFile(const char* source, const char* path);
    void linkTrack(const char* source, const char* type);
    int newTrack(const char* type, bool fromLink);
    void putTrackData(InputStream* in, long long size);
    // Finishes the running conversion; throws when the decoder gave no
    // usable audio (the failed track is then taken out again).
    void closeAudioTrack();
    const FilePath* firstTrack();
    const FilePath* nextTrack();
    // The workers of a burn over several writers walk the tracks at once:
    // each call holds this lock, and a caller that uses the returned path
    // holds it for its whole walk.
    std::recursive_mutex& trackLock() { return trackWalk; }
    void writeInfo();

    // Reads an info file; false when it cannot be opened.
    static bool readInfo(const std::string& dir, int& files, int& tracks, int& sizeKB);

    const std::string& getID() const { return id; }
    // Sessions of anonymous connections have IDs that start with ":".
    bool isAnonymous() const { return !id.empty() && id[0] == ':'; }
    const std::string& getDir() const { return dir; }
    // The key its opener waited under in the session queue.
    int getSlotKey() const { return slotKey; }
    int getFiles() const { return files; }
    int getTracks() const { return tracks; }
    long long getTotalBytes() const { return totalBytes; }
    bool hasConverter() const { return converter != nullptr; }
    const FilePath* getCurrentTrack() const { return currentTrack.get(); }
    // Files stored from now on go into the session's last track when that is
    // a data tree, instead of a new one. For sessions filled piece by piece
    // over several connections (the API's): a disc gets the first data tree.
    void continueLastTree();

    // Bytes already in memory (one piece) into an open file.
    void copyFromMemory(const char* data, int length, int fd);

private:
    // The descriptor of a piecewise upload, closed with the session.
    struct OpenFd {
        int fd = -1;
        OpenFd() = default;
        OpenFd(const OpenFd&) = delete;
        OpenFd& operator=(const OpenFd&) = delete;
        ~OpenFd() { reset(); }
        void reset(int next = -1);
    };
    // Makes sure the current track is a data tree, checks path for links
    // and returns the target below it.
    std::string prepareTarget(const char* path);
    void checkLinks(const char* path);
    void copyFromStream(InputStream* in, int fd, long long size);
    bool fitsLimit(long long size) const;
    void checkLimit(long long size);
    class BlockRun;
    void addBytes(long long size);
    // A run of upload pieces into the store, and the bytes of those stored
    // added piece by piece.
    void storeRun(const char* data, int length, int fd);
    void addPieces(long long bytes);
    void skipInput(InputStream* in, long long size);
    // Closes and deletes the file being uploaded after a failure, and takes
    // its bytes out of the session's and the store's figures.
    void dropOpenFile();
    void finishConverter(bool rethrow);
    // Stops the decoders after a failed upload of the current track; the
    // track's close reports why.
    void stopConverter(const char* why);
    std::string converterFailure;
    // Deletes a failed audio track and gives its bytes back.
    void dropAudioTrack(const std::string& track);

    Store* store;
    int slotKey;
    std::string id;
    std::string dir;
    OpenFd openFile;
    std::string openFilePath;
    // totalBytes when the open file was started: what it added since.
    long long openFileStart = 0;
    std::unique_ptr<FilePath> currentTrack;
    int currentTrackNumber = 0;
    // totalBytes when the current track was started.
    long long trackStartBytes = 0;
    std::recursive_mutex trackWalk;
    int files = 0;
    int tracks = 0;
    long long totalBytes = 0;
    int links = 0;
    std::unique_ptr<AudioToWAV> converter;
};
