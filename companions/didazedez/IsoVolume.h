// An ISO 9660 volume (with Rock Ridge and Joliet names when present) read
// through libisofs from a DiscSource, starting at the disc's last session.
#pragma once

#include <memory>
#include <string>

#include "DiscSource.h"

struct Iso_Image;
struct Iso_Dir;

namespace didazedez {

class IsoVolume {
public:
    // Throws OpenError when no volume can be read there.
    IsoVolume(DiscSource& disc, uint32_t startBlock);
    ~IsoVolume();
    IsoVolume(const IsoVolume&) = delete;
    IsoVolume& operator=(const IsoVolume&) = delete;

    std::string preparer() const;
    std::string volumeId() const;
    Iso_Image* image() const { return image_; }
    Iso_Dir* root() const;
    // The blocks the volume is read from.
    DiscSource& disc() const { return disc_; }

private:
    DiscSource& disc_;
    Iso_Image* image_ = nullptr;
};

// libisofs is started once per process.
void startIsoLibrary();

}  // namespace didazedez
