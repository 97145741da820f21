#pragma once
// Sends files, directories and tracks into the open session.
#include "session/ProtocolClient.h"
#include "session/UploadPlan.h"
#include "ui/Reporter.h"

#include <map>
#include <string>

namespace discloom {

// The server's per-project limit, counted the way the server counts it:
// each piece of at most 16384 bytes rounds the total up to whole KB.
class TransferBudget {
public:
    explicit TransferBudget(long maxMB = -1) : limitKB_(maxMB < 0 ? -1 : maxMB * 1024LL) {}
    bool limited() const { return limitKB_ >= 0; }
    // Whether size more bytes in one upload command stay within the limit.
    bool fits(long long size) const;
    void add(long long size);
    long long usedBytes() const { return used_; }
    // The bytes a whole plan will count, pieces as the uploader sends them.
    static long long countedBytes(long long fileSize, long long chunk);

private:
    long long limitKB_;
    long long used_ = 0;
};

class Uploader {
public:
    static constexpr long long kChunk = 1024 * 1024;

    Uploader(ProtocolClient& proto, Reporter& reporter, long maxMBPerProject);

    // Files larger than this go up as placeholders (createImage fills them
    // in from the local file); -1 uploads everything.
    void setPlaceholderThreshold(long long bytes) { placeholderFrom_ = bytes; }
    const std::map<std::string, UploadEntry>& placeholders() const { return placeholders_; }

    // Checks the plan against the server's limit before anything is sent.
    void checkLimit(long long extraBytes, const UploadPlan& plan) const;

    void upload(const UploadPlan& plan);
    // type: "wav", "mp3", "ogg" or "iso".
    void putTrack(const std::string& type, const std::string& localPath);

private:
    void putEntry(const UploadEntry& e);
    void putDirectory(const UploadEntry& e);
    void putFile(const UploadEntry& e);
    void putPlaceholder(const UploadEntry& e, const std::string& name);
    // Sends one data command followed by its bytes; on refusal the
    // connection is closed, since the server may take the bytes as commands.
    void dataCommand(const std::string& line, const char* data, std::size_t size, const std::string& what);
    void simple(const std::string& line, const std::string& what);
    void progress(long long add, const std::string& name);

    ProtocolClient& proto_;
    Reporter& reporter_;
    TransferBudget budget_;
    long long placeholderFrom_ = -1;
    long long done_ = 0;
    std::map<std::string, UploadEntry> placeholders_;
};

}  // namespace discloom
