// The comparison of a written disc with what should be on it: a data tree
// file by file, or an ISO image (file or other disc) block by block. Every
// difference is printed as an "error:" line; progress as "N MB, M" lines.
#pragma once

#include <cstdio>
#include <string>

#include "DiscSource.h"
#include "IsoVolume.h"

struct Iso_Node;

namespace didazedez {

struct VerifyResult {
    long errors = 0;
    bool cancelled = false;
};

class Verifier {
public:
    explicit Verifier(FILE* out) : out_(out) {}
    VerifyResult compareTree(const std::string& dir, IsoVolume& disc);
    // Compares the volume in image (from its block imageStart on) with the disc
    // from its block discStart on; the length is the image's volume size.
    VerifyResult compareImage(DiscSource& image, uint32_t imageStart, DiscSource& disc, uint32_t discStart);

private:
    void error(const std::string& text);
    void progress(long long bytes);
    void compareDir(const std::string& path, const std::string& shown, Iso_Dir* dir);
    void compareFile(const std::string& path, const std::string& shown, Iso_Node* node);
    // A file whose ISO 9660 size is shortened: the source's whole length
    // compared block by block from the file's first block on the disc.
    void compareWhole(int fd, long long size, const std::string& shown, Iso_Node* node);
    bool stop();

    FILE* out_;
    IsoVolume* disc_ = nullptr;
    VerifyResult r_;
    long long totalBytes_ = 0;
    long long doneBytes_ = 0;
    long lastMb_ = -1;
    long step_ = 1;
    long files_ = 0;
};

// Total size in bytes of the regular files below dir (links followed).
long long treeBytes(const std::string& dir);

}  // namespace didazedez
