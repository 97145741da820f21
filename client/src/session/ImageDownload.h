#pragma once
// Receives the image that createImage streams: each sector line is
// followed by 2048 raw bytes; a file marker stands for a placeholder file
// whose data is taken from the local file instead.
#include "net/Connection.h"
#include "protocol/JobEvent.h"
#include "session/UploadPlan.h"

#include <map>
#include <string>

namespace discloom {

class ImageDownload {
public:
    static constexpr std::size_t kSector = 2048;

    // Writes into target + ".part" and renames it on commit().
    ImageDownload(Connection& conn, std::string target, Millis timeout);
    ~ImageDownload();  // removes the partial file unless committed

    // The files that went up as placeholders, by their marker names.
    void setPlaceholders(std::map<std::string, UploadEntry> p) { placeholders_ = std::move(p); }
    void onEvent(const JobEvent& ev);
    void commit();
    long long bytes() const { return bytes_; }
    long sectors() const { return expected_ - 1; }

private:
    void write(const char* data, std::size_t size);

    Connection& conn_;
    std::string target_, part_;
    std::map<std::string, UploadEntry> placeholders_;
    Millis timeout_;
    int fd_ = -1;
    long expected_ = 1;
    long long bytes_ = 0;
    bool committed_ = false;
};

}  // namespace discloom
