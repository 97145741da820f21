/*
 * Presents the medium of a simulated drive as a DiscSource. openVirtualSource looks up the drive,
 * plays out a pending fault, checks that there is something to read and works out the reading
 * rate, all under the store's lock. The resulting VirtualSource then serves blocks from the image
 * file and waits after each one, to keep to that rate.
 */
#include "VirtualSource.h"

#include "SimStore.h"
#include "SimTool.h"

namespace didazedez {

namespace {

class VirtualSource : public DiscSource {
public:
    VirtualSource(const std::string& image, std::string name, uint32_t start, double rate, double scale)
        : image_(image, false), name_(std::move(name)), start_(start), pacer_(rate, scale) {}
    bool readBlock(uint32_t lba, unsigned char* buf) override {
        image_.read(static_cast<long>(lba), buf, 2048);
        // The pacer gets the number of blocks read so far, not the block address, so jumping about
        // on the disc does not change the pace.
        pacer_.wait(static_cast<double>(++blocks_));
        return true;
    }
    uint32_t lastSessionStart() const override { return start_; }
    std::string name() const override { return name_; }

private:
    sim::ImageFile image_;
    std::string name_;
    uint32_t start_;
    sim::Pacer pacer_;
    long blocks_ = 0;
};

}  // namespace

std::unique_ptr<DiscSource> openVirtualSource(const std::string& device, int maxSpeed) {
    sim::SimStore store;
    std::string image;
    uint32_t start = 0;
    double rate = 0;
    {
        // Held to the end of this scope; the image path, start and rate are copied out for use
        // after it.
        auto lk = store.lock();
        auto d = store.resolve(device);
        if (!d) return nullptr;
        store.settle(*d, false);
        if (sim::takeFault(*d, "vanish", "Didazedez")) {
            // Saved before the throw, which would otherwise skip the save below and lose the
            // change made by taking the fault.
            store.save(*d);
            throw OpenError{"Cannot open " + device + ": No such device or address"};
        }
        if (auto f = sim::takeFault(*d, "hang", "Didazedez")) {
            store.save(*d);
            sim::hangFor(f->param > 0 ? f->param : 3600);
            throw OpenError{"Cannot open " + device + ": timed out"};
        }
        store.save(*d);
        auto m = store.medium(d->medium);
        if (d->trayOpen || !m) throw OpenError{"Cannot open " + device + ": No medium found"};
        if (m->tracks.empty()) throw OpenError{"Cannot read " + device + ": the medium is blank"};
        image = store.imagePath(m->name);
        start = static_cast<uint32_t>(m->lastSessionStart());
        int speed = d->maxReadSpeed(m->type);
        // A maxSpeed of 0 sets no limit. A drive speed of 48 with a limit of 16 gives 16; an
        // unknown drive speed with a limit of 8 gives 8; with neither, the next line falls back to
        // 1.
        if (maxSpeed > 0 && (speed <= 0 || maxSpeed < speed)) speed = maxSpeed;
        if (speed <= 0) speed = 1;
        rate = speed * (sim::isDVD(m->type) ? sim::kDvdBlocksPerSecond : sim::kCdBlocksPerSecond);
    }
    return std::make_unique<VirtualSource>(image, device, start, rate, store.timeScale());
}

}  // namespace didazedez
