// Where Didazedez reads 2048-byte blocks from: a disc in a real drive, an
// image file, or (in the simulated build) a virtual drive's medium.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace didazedez {

class DiscSource {
public:
    virtual ~DiscSource() = default;
    // Fills 2048 bytes; false when the block cannot be read.
    virtual bool readBlock(uint32_t lba, unsigned char* buf) = 0;
    // First block of the last session (0 for an image file or a single session).
    virtual uint32_t lastSessionStart() const = 0;
    virtual std::string name() const = 0;
};

// Thrown when a source cannot be opened; the text is the message to print.
struct OpenError {
    std::string text;
};

// A device file or image file read with pread. A block device is asked for its
// last session and, when maxSpeed is above 0, set to that reading speed.
std::unique_ptr<DiscSource> openFileSource(const std::string& path, int maxSpeed);

// Checks the cancel marker ("Brncancel-" and this process id, in the directory
// $BURNERD_RUNTIME_DIR or else /tmp); true once it exists.
bool cancelRequested();

}  // namespace didazedez
